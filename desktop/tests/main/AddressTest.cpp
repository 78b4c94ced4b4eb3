// The primary address and the ten known-address slots.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/AdapterTable.h"

#include <QHostAddress>

TEST(PrimaryAddress, LastUsableLookupAddressElseFirstAdapter)
{
    struct Case {
        QStringList Resolved, Adapters;
        const char* Expected;
    } const cases[] = {
        {{"192.168.1.5", "10.0.0.7"}, {"172.16.0.2"}, "10.0.0.7"},
        {{"192.168.1.5"}, {}, "192.168.1.5"},
        {{"10.0.0.7", "127.0.1.1"}, {"172.16.0.2"}, "10.0.0.7"},
        // Only loopback (a usual Linux host name) or nothing: an adapter's address.
        {{"127.0.1.1"}, {"192.168.1.5", "10.0.0.2"}, "192.168.1.5"},
        {{}, {"192.168.1.5"}, "192.168.1.5"},
        {{"127.0.1.1"}, {}, ""},
        {{}, {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMainForm::ChoosePrimaryAddress(c.Resolved, c.Adapters), c.Expected)
            << c.Resolved.join(',').toStdString() << " / " << c.Adapters.join(',').toStdString();
}

namespace {

// Twelve Ethernet interfaces 10.20.0.1 .. 10.20.0.12, all up, plus loopback.
bool TwelveInterfaces(AdapterTable::InterfaceTable& Interfaces, AdapterTable::AddressTable& Addresses)
{
    AdapterTable::InterfaceRow loopback;
    loopback.Index = 1;
    loopback.Type = 24;
    loopback.OperStatus = 5;
    Interfaces.push_back(loopback);
    Addresses.push_back({QHostAddress("127.0.0.1").toIPv4Address(), 0xFF000000u, 1});
    // Rows for i = 1..12 get interface indexes 2..13, and each address row names that same index,
    // e.g. i = 3 gives index 4 with 10.20.0.3.
    for (uint32_t i = 1; i <= 12; ++i) {
        AdapterTable::InterfaceRow row;
        row.Index = i + 1;
        row.Type = 6;
        row.OperStatus = 5;
        Interfaces.push_back(row);
        Addresses.push_back({QHostAddress(QString("10.20.0.%1").arg(i)).toIPv4Address(), 0xFFFFFF00u, i + 1});
    }
    return true;
}

}  // namespace

TEST(KnownAddresses, TwelveInterfacesFillSlotsTwoToTen)
{
    RunFolders run;
    ModalDriver modal;
    // The form reads the adapter table while it is built, so the fake source is set only around
    // its construction and cleared before other tests run.
    AdapterTable::SetTableSource(TwelveInterfaces);
    TMainForm form;
    AdapterTable::SetTableSource({});

    ASSERT_EQ(form.FAdapterIPs->size(), 12);
    // Twelve adapters but only ten slots: slot 1 holds the primary address, and slots 2 to 10 take
    // nine of the remaining eleven.
    EXPECT_EQ(form.FIPCount, 10);
    EXPECT_EQ(form.FIPSlots[0], form.FLocalIP);
    // The primary address is skipped among the adapters; the others fill in order.
    QStringList expected;
    for (const QString& address : *form.FAdapterIPs)
        if (address != form.FLocalIP)
            expected << address;
    // Slot N maps to expected[N - 2], so slot 2 gets the first adapter that is not the primary.
    for (int slot = 2; slot <= 10; ++slot)
        EXPECT_EQ(form.FIPSlots[slot - 1], expected[slot - 2]) << "slot " << slot;
    EXPECT_FALSE(form.FLocalIP.startsWith("127.")) << "a loopback address reaches no phone";
}
