/*
 * Tests the adapter routines that turn an interface table and an address table into adapter
 * records and a list of local IPv4 addresses. It also tests the helpers that name interface types
 * and statuses and that map Linux hardware types and interface flags to those numbers. The fixture
 * installs a table source through AdapterTable::SetTableSource, so ReadAdapterTable and
 * GetLocalIPList see fixed rows, and TearDown removes the source again. The rules checked for
 * listing are: only status 4 or 5, no loopback type, the numerically lowest address of each
 * interface, and output sorted by interface index. A last test without the fixture reads the
 * machine's own tables.
 */
#include "GetMIPsUnit.h"
#include "platform/AdapterTable.h"

#include <QHostAddress>

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>

namespace {

using AdapterTable::AddressRow;
using AdapterTable::InterfaceRow;

// Interface type numbers as InterfaceTypeName names them in the test below: 6 is "Ethernet", 24
// "Local loopback" and 71 "IEEE 802.11".
constexpr uint32_t kEthernet = 6, kLoopback = 24, kWireless = 71;

// Packs dotted text into the host-order integer that QHostAddress gives, which is the form
// AddressRow stores; text that is not an IPv4 address yields 0.
uint32_t V4(const char* dotted)
{
    return QHostAddress(QString::fromLatin1(dotted)).toIPv4Address();
}

// Fills only the fields these tests look at; the rest keep InterfaceRow's defaults. The name goes
// into Description, which RecordFields shows is cut at its first NUL.
InterfaceRow Interface(uint32_t index, uint32_t type, uint32_t status, const char* name = "if")
{
    InterfaceRow row;
    row.Index = index;
    row.Type = type;
    row.OperStatus = status;
    row.Description = QByteArray(name);
    return row;
}

// Rows take the address, the mask and the owning interface index in that order. The /24 mask is
// the default because most cases do not check it.
AddressRow Address(uint32_t index, const char* address, const char* mask = "255.255.255.0")
{
    return AddressRow{V4(address), V4(mask), index};
}

// Feeds fixed tables to the adapter routines for the life of the fixture.
class AdapterFixture : public ::testing::Test {
protected:
    // Captures both vectors by copy, so the rows outlive the caller's temporaries and each call of
    // the source hands out the same tables. readable is what the source returns, and false stands
    // for tables that could not be read.
    void Feed(std::vector<InterfaceRow> interfaces, std::vector<AddressRow> addresses, bool readable = true)
    {
        AdapterTable::SetTableSource([=](AdapterTable::InterfaceTable& i, AdapterTable::AddressTable& a) {
            i = interfaces;
            a = addresses;
            return readable;
        });
    }
    // Without this reset the fixed rows would stay installed for later tests, including the one
    // that reads the machine's own tables.
    void TearDown() override { AdapterTable::SetTableSource(nullptr); }

    // Starts from a non-empty list, so each test also checks that GetLocalIPList replaces the list
    // instead of appending to it. With no qualifying address the result must be empty, not the
    // stale entry.
    static QStringList LocalIPs()
    {
        QStringList list{QStringLiteral("stale entry")};
        GetLocalIPList(list);
        return list;
    }
};

TEST(IsIPv4Text, Shapes)
{
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"1.2.3.4", true},          {"192.168.100.200", true},  {"999.999.999.999", true},
        {"1..3.4567", true},        {"...1234", true},          {"1.2.3", false},
        {"1.2.3.4.5", false},       {"10.0.0.1a", false},       {"", false},
        {"1.2.3.", false},          {" 1.2.3.4", false},        {"1.2.3.4 ", false},
        {"1,2.3.4.5", false},       {"-1.2.3.4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsIPv4Text(QString::fromLatin1(c.text)), c.accepted) << '"' << c.text << '"';
}

TEST(AdapterNames, InterfaceTypesAndStatuses)
{
    const struct {
        int32_t type;
        const char* name;
    } types[] = {
        {1, "Other"}, {6, "Ethernet"}, {9, "Tokenring"}, {15, "FDDI"}, {23, "PPP"},
        {24, "Local loopback"}, {28, "SLIP"}, {37, "ATM"}, {71, "IEEE 802.11"}, {131, "Tunnel"},
        {144, "IEEE 1394 (Firewire)"}, {0, "UNKNOWN"}, {2, "UNKNOWN"}, {-24, "UNKNOWN"}, {243, "UNKNOWN"},
    };
    // Known numbers map to fixed names; 0, 2, negative numbers and unlisted ones such as 243 all
    // fall back to UNKNOWN.
    for (const auto& t : types) EXPECT_EQ(InterfaceTypeName(t.type), QLatin1String(t.name)) << t.type;

    const char* const statuses[] = {"NON_OPERATIONAL", "UNREACHABLE", "DISCONNECTED",
                                    "CONNECTING", "CONNECTED", "OPERATIONAL", "UNKNOWN"};
    // Status names are positional, from 0 NON_OPERATIONAL up to 6 UNKNOWN, and any larger value,
    // such as the all-ones one checked next, also gives UNKNOWN.
    for (uint32_t s = 0; s < 7; ++s) EXPECT_EQ(OperStatusName(s), QLatin1String(statuses[s])) << s;
    EXPECT_EQ(OperStatusName(0xFFFFFFFFu), QStringLiteral("UNKNOWN"));
}

TEST(AdapterPlatform, HardwareTypesAndFlags)
{
    const struct {
        unsigned short hardware;
        bool wireless;
        uint32_t iana;
    } types[] = {
        {ARPHRD_ETHER, false, kEthernet}, {ARPHRD_ETHER, true, kWireless},
        {ARPHRD_LOOPBACK, false, kLoopback}, {ARPHRD_PPP, false, 23}, {ARPHRD_NONE, false, 131},
        {ARPHRD_IEEE1394, false, 144}, {ARPHRD_IEEE80211, false, kWireless}, {ARPHRD_CAN, false, 1},
    };
    // ARPHRD_ETHER splits on the wireless flag into 6 or 71, ARPHRD_IEEE80211 is 71 on its own,
    // ARPHRD_NONE maps to 131 ("Tunnel"), and an unlisted type such as ARPHRD_CAN maps to 1
    // ("Other").
    for (const auto& t : types)
        EXPECT_EQ(AdapterTable::IanaTypeFromHardware(t.hardware, t.wireless), t.iana) << t.hardware;

    // The bit this test treats as dormant: with IFF_UP and IFF_RUNNING also set, it lowers the
    // status from 5 to 3, which is CONNECTING in OperStatusName's table.
    const unsigned int dormant = 1u << 17;
    const struct {
        unsigned int flags;
        uint32_t status;
    } flags[] = {
        {0, 0}, {IFF_RUNNING, 0}, {IFF_UP, 2}, {IFF_UP | IFF_RUNNING, 5},
        {IFF_UP | IFF_RUNNING | IFF_LOOPBACK, 5}, {IFF_UP | IFF_RUNNING | dormant, 3},
    };
    // Traced: no flags or IFF_RUNNING alone gives 0, IFF_UP alone gives 2 (DISCONNECTED), both
    // together give 5 (OPERATIONAL), and IFF_LOOPBACK does not change that.
    for (const auto& f : flags) EXPECT_EQ(AdapterTable::OperStatusFromFlags(f.flags), f.status) << f.flags;
}

TEST_F(AdapterFixture, OnlyUpNonLoopbackAddressesAreListed)
{
    // lo is dropped by its type and wlan0 by its status 2, so only eth0's address remains.
    Feed({Interface(1, kLoopback, 5, "lo"), Interface(2, kEthernet, 5, "eth0"), Interface(3, kWireless, 2, "wlan0")},
         {Address(1, "127.0.0.1", "255.0.0.0"), Address(2, "192.168.1.5"), Address(3, "10.1.1.1")});
    EXPECT_EQ(LocalIPs(), QStringList{QStringLiteral("192.168.1.5")});
}

TEST_F(AdapterFixture, ConnectedAndOperationalQualifyOtherStatusesDoNot)
{
    // Each pass installs the tables again, so statuses are checked one at a time; 100 shows that
    // an out-of-range value is refused as well.
    for (uint32_t status : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 100u}) {
        Feed({Interface(7, kEthernet, status)}, {Address(7, "192.168.3.4")});
        const bool qualifies = status == 4 || status == 5;
        EXPECT_EQ(LocalIPs(), qualifies ? QStringList{QStringLiteral("192.168.3.4")} : QStringList{}) << status;
    }
}

TEST_F(AdapterFixture, LoopbackTypeIsLeftOutUnknownTypeQualifies)
{
    // Type 999 has no name but is not loopback, so it qualifies, and 131 qualifies with status 4.
    // The result follows interface index 2, then 3.
    Feed({Interface(1, kLoopback, 5), Interface(2, 999, 5), Interface(3, 131, 4)},
         {Address(1, "203.0.113.9"), Address(2, "198.51.100.7"), Address(3, "10.8.0.2")});
    EXPECT_EQ(LocalIPs(), (QStringList{QStringLiteral("198.51.100.7"), QStringLiteral("10.8.0.2")}));
}

TEST_F(AdapterFixture, InterfaceWithSeveralAddressesGivesItsLowest)
{
    Feed({Interface(4, kEthernet, 5)},
         {Address(4, "192.168.1.9"), Address(4, "192.168.1.10"), Address(4, "10.0.0.3", "255.0.0.0")});
    TAdapterInfo adapters;
    ASSERT_TRUE(ReadAdapterTable(adapters));
    ASSERT_EQ(adapters.size(), 1);
    EXPECT_EQ(adapters[0].IPAddress, QStringLiteral("10.0.0.3"));
    EXPECT_EQ(adapters[0].SubnetMask, QStringLiteral("255.0.0.0"));
    EXPECT_EQ(LocalIPs(), QStringList{QStringLiteral("10.0.0.3")});
}

TEST_F(AdapterFixture, RecordsFollowInterfaceIndexOrder)
{
    std::vector<InterfaceRow> interfaces;
    std::vector<AddressRow> addresses;
    QStringList expected;
    // Twelve qualifying interfaces, handed over out of order.
    for (uint32_t index = 12; index >= 1; --index) {
        interfaces.push_back(Interface(index, kEthernet, 5));
        const QByteArray address = QByteArray("10.0.") + QByteArray::number(index) + ".1";
        addresses.push_back(Address(index, address.constData()));
    }
    // Ascending index order, the reverse of the order in which the rows were fed.
    for (uint32_t index = 1; index <= 12; ++index) expected << QStringLiteral("10.0.%1.1").arg(index);
    Feed(interfaces, addresses);
    EXPECT_EQ(LocalIPs(), expected);
}

TEST_F(AdapterFixture, RecordFields)
{
    // eth has index 2 but is fed after bare (index 5), so index order, not input order, puts it
    // first among the records.
    InterfaceRow eth = Interface(2, kEthernet, 5);
    eth.PhysAddr = QByteArray::fromHex("001a2b3c4d5e");
    // Twelve bytes with a NUL in the middle; the record keeps only the text before the NUL.
    eth.Description = QByteArray("eth0\0garbage", 12);
    eth.Mtu = 1500;
    eth.Speed = 3000000000u;  // read as a signed 32-bit number
    eth.AdminStatus = 1;
    eth.InErrors = 7;
    eth.OutQLen = 1000;
    InterfaceRow bare = Interface(5, 1, 0, "tun0");
    Feed({bare, eth}, {Address(2, "192.168.1.5", "255.255.255.0")});

    TAdapterInfo adapters;
    ASSERT_TRUE(ReadAdapterTable(adapters));
    ASSERT_EQ(adapters.size(), 2);
    const TAdapterRecord& a = adapters[0];
    EXPECT_EQ(a.Index, 2);
    EXPECT_EQ(a.IfType, 6);
    // The physical address bytes become upper-case hex pairs joined by hyphens.
    EXPECT_EQ(a.MacAddress, QStringLiteral("00-1A-2B-3C-4D-5E"));
    EXPECT_EQ(a.Description, QStringLiteral("eth0"));
    EXPECT_EQ(a.Mtu, 1500);
    // 3000000000 read as int32 is -1294967296, which is then widened to double.
    EXPECT_EQ(a.Speed, double(int32_t(3000000000u)));
    EXPECT_EQ(a.AdminStatus, 1);
    EXPECT_EQ(a.OperStatus, 5);
    EXPECT_EQ(a.InErrors, 7);
    EXPECT_EQ(a.OutQueueLength, 1000);
    EXPECT_EQ(a.IPAddress, QStringLiteral("192.168.1.5"));
    EXPECT_EQ(a.SubnetMask, QStringLiteral("255.255.255.0"));
    const TAdapterRecord& b = adapters[1];
    // An interface with no physical address and no address row still gets a record, with an empty
    // MAC, address and mask.
    EXPECT_EQ(b.Index, 5);
    EXPECT_TRUE(b.MacAddress.isEmpty());
    EXPECT_TRUE(b.IPAddress.isEmpty());
    EXPECT_TRUE(b.SubnetMask.isEmpty());
}

TEST_F(AdapterFixture, MissingOrUnreadableTablesGiveNothing)
{
    // Any one missing part makes ReadAdapterTable fail and leaves the IP list empty: an empty
    // interface table, an empty address table, or a source that reports its tables unreadable.
    const struct {
        const char* what;
        std::vector<InterfaceRow> interfaces;
        std::vector<AddressRow> addresses;
        bool readable;
    } cases[] = {
        {"no interfaces", {}, {Address(1, "192.168.1.5")}, true},
        {"no addresses", {Interface(1, kEthernet, 5)}, {}, true},
        {"unreadable", {Interface(1, kEthernet, 5)}, {Address(1, "192.168.1.5")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Feed(c.interfaces, c.addresses, c.readable);
        TAdapterInfo adapters;
        EXPECT_FALSE(ReadAdapterTable(adapters));
        EXPECT_TRUE(LocalIPs().isEmpty());
    }
}

// The machine's own tables always hold the loopback interface.
TEST(AdapterSystemTables, LoopbackIsReadAndNeverListed)
{
    TAdapterInfo adapters;
    ASSERT_TRUE(ReadAdapterTable(adapters));
    const auto lo = std::find_if(adapters.cbegin(), adapters.cend(),
                                 [](const TAdapterRecord& r) { return r.IfType == int32_t(kLoopback); });
    ASSERT_NE(lo, adapters.cend());
    EXPECT_EQ(lo->IPAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(lo->SubnetMask, QStringLiteral("255.0.0.0"));
    // Here Description holds the kernel interface name, because the index must match what
    // if_nametoindex returns for it.
    EXPECT_EQ(lo->Index, int32_t(if_nametoindex(qPrintable(lo->Description))));
    EXPECT_TRUE(lo->MacAddress.isEmpty());
    // The records rise strictly by index, which also rules out duplicate indexes.
    for (qsizetype i = 1; i < adapters.size(); ++i) EXPECT_LT(adapters[i - 1].Index, adapters[i].Index);

    QStringList list;
    GetLocalIPList(list);
    for (const QString& address : list) {
        EXPECT_TRUE(IsIPv4Text(address)) << qPrintable(address);
        EXPECT_FALSE(address.startsWith(QStringLiteral("127."))) << qPrintable(address);
    }
}

}  // namespace
