#pragma once
// Stand-in for the IP Helper interface and IPv4 address tables, read from
// Linux's getifaddrs, the interface flags and the ARPHRD hardware types.
// Types and states are given in the numbering those tables use (IANA interface
// types, operational status 0..5), so the adapter routines read them unchanged.

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <vector>

namespace AdapterTable {

// One row of the interface table.
struct InterfaceRow {
    uint32_t Index = 0;
    uint32_t Type = 1;          // IANA ifType: 6 Ethernet, 24 loopback, 71 wireless...
    uint32_t Mtu = 0;
    uint32_t Speed = 0;         // bits per second
    QByteArray PhysAddr;        // hardware address bytes; empty when there is none
    uint32_t AdminStatus = 2;   // 1 up, 2 down
    uint32_t OperStatus = 0;    // 0 non-operational .. 5 operational
    uint32_t InUcastPkts = 0, InNUcastPkts = 0, InDiscards = 0, InErrors = 0, InUnknownProtos = 0;
    uint32_t OutUcastPkts = 0, OutNUcastPkts = 0, OutDiscards = 0, OutErrors = 0, OutQLen = 0;
    QByteArray Description;     // the interface name, e.g. "eth0"
};

// One row of the IPv4 address table; addresses in host byte order.
struct AddressRow {
    uint32_t Address = 0;
    uint32_t Mask = 0;
    uint32_t Index = 0;         // interface index the address belongs to
};

using InterfaceTable = std::vector<InterfaceRow>;
using AddressTable = std::vector<AddressRow>;

// Reads both tables: interfaces sorted by index, addresses sorted ascending.
// False when the system tables cannot be read.
bool ReadTables(InterfaceTable& Interfaces, AddressTable& Addresses);

// Replaces the system tables with another source (tests feed fixtures here);
// an empty function restores the system's.
using TableSource = std::function<bool(InterfaceTable&, AddressTable&)>;
void SetTableSource(TableSource Source);

// Linux hardware type (ARPHRD_*) to IANA interface type; Wireless marks an
// Ethernet-framed interface that is a wireless device.
uint32_t IanaTypeFromHardware(unsigned short HardwareType, bool Wireless);

// Interface flags (IFF_*) to the operational status numbering.
uint32_t OperStatusFromFlags(unsigned int Flags);

}  // namespace AdapterTable
