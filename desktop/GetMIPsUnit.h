#pragma once
// The PC's network adapters and their IPv4 addresses.
// (GetLocalIP, the host-name lookup of the primary address, lives in MainUnit.)

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// One interface of the adapter table, with the first IPv4 address it holds.
struct TAdapterRecord {
    int32_t Index = 0;
    int32_t IfType = 0;
    int32_t Mtu = 0;
    double Speed = 0;            // bits per second, read as a signed 32-bit number
    QString MacAddress;          // "00-1A-2B-..." upper case; empty without one
    int32_t AdminStatus = 0;
    int32_t OperStatus = 0;
    int32_t InUnicastPackets = 0, InNonUnicastPackets = 0, InDiscards = 0, InErrors = 0,
            InUnknownProtocols = 0;
    int32_t OutUnicastPackets = 0, OutNonUnicastPackets = 0, OutDiscards = 0, OutErrors = 0,
            OutQueueLength = 0;
    QString Description;
    QString IPAddress;           // dotted; empty when the interface has no IPv4 address
    QString SubnetMask;
};

// The adapter table: one record per interface, ascending interface index.
using TAdapterInfo = QList<TAdapterRecord>;

QString InterfaceTypeName(int32_t IfType);
QString OperStatusName(uint32_t OperStatus);

// True for texts shaped like a dotted IPv4 address: at least 7 characters,
// only digits and dots, exactly three dots (numbers themselves are not checked).
bool IsIPv4Text(const QString& Text);

// Fills Adapters from the interface and address tables; false when a table
// cannot be read or a record cannot be filled (records filled so far stay).
bool ReadAdapterTable(TAdapterInfo& Adapters);

// Empties List and fills it with the IPv4 addresses of interfaces that are
// operational or connected and not loopback, in adapter-table order.
void GetLocalIPList(QStringList& List);
