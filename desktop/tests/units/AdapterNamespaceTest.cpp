// Runs inside a network namespace made by in_test_netns.sh.
#include "GetMIPsUnit.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace {

// Matches on Description, which holds the interface name here; returns null when none matches, so
// callers check the pointers before using them.
const TAdapterRecord* Find(const TAdapterInfo& adapters, const char* name)
{
    for (const TAdapterRecord& r : adapters)
        if (r.Description == QLatin1String(name)) return &r;
    return nullptr;
}

TEST(AdapterNamespace, RealInterfaces)
{
    TAdapterInfo adapters;
    // Reads the adapters that actually exist inside the namespace.
    ASSERT_TRUE(ReadAdapterTable(adapters));
    ASSERT_EQ(adapters.size(), 5);  // lo and two veth pairs

    const TAdapterRecord* lo = Find(adapters, "lo");
    const TAdapterRecord* vu0 = Find(adapters, "vu0");
    const TAdapterRecord* vu2 = Find(adapters, "vu2");
    const TAdapterRecord* vu3 = Find(adapters, "vu3");
    ASSERT_TRUE(lo && vu0 && vu2 && vu3);
    // The numeric type and status fields are compared with the values the namespace's setup
    // produces.
    EXPECT_EQ(lo->IfType, 24);
    EXPECT_EQ(lo->OperStatus, 5);
    EXPECT_EQ(vu0->IfType, 6);
    EXPECT_EQ(vu0->OperStatus, 5);
    EXPECT_EQ(vu0->AdminStatus, 1);
    EXPECT_EQ(vu0->Mtu, 1500);
    EXPECT_EQ(vu0->IPAddress, QStringLiteral("192.168.77.3"));  // lower of its two
    EXPECT_EQ(vu0->SubnetMask, QStringLiteral("255.255.255.0"));
    // 17 characters: six two-digit hex groups joined by five separators, checked to be in upper
    // case.
    EXPECT_EQ(vu0->MacAddress.size(), 17);
    EXPECT_EQ(vu0->MacAddress, vu0->MacAddress.toUpper());
    EXPECT_EQ(vu2->OperStatus, 2);  // up, but its peer is down: no carrier
    EXPECT_EQ(vu3->OperStatus, 0);  // administratively down
    EXPECT_EQ(vu3->AdminStatus, 2);
    EXPECT_TRUE(vu3->IPAddress.isEmpty());

    // The expected order follows the kernel's interface indexes for vu0 and vu1, which depend on
    // how the namespace created them, so it is worked out at run time.
    QStringList expected;
    if (if_nametoindex("vu0") < if_nametoindex("vu1"))
        expected << QStringLiteral("192.168.77.3") << QStringLiteral("10.9.0.1");
    else
        expected << QStringLiteral("10.9.0.1") << QStringLiteral("192.168.77.3");
    QStringList list;
    GetLocalIPList(list);
    EXPECT_EQ(list, expected);
}

}  // namespace
