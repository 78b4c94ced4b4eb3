/*
 * Reads the platform's interface and address tables into one TAdapterRecord per interface, pairing
 * each with the first address row of its index, and GetLocalIPList filters those records down to
 * usable IPv4 texts. ReadAdapterTable reports a failed read or a throwing fill as false, while
 * GetLocalIPList prints an escaping exception's demangled class name and message to stdout instead
 * of passing it on.
 */
#include "GetMIPsUnit.h"

#include "platform/AdapterTable.h"

#include <QHash>
#include <QHostAddress>

#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {

QString DottedIPv4(uint32_t address)
{
    return QHostAddress(address).toString();
}

QString HardwareAddressText(const QByteArray& bytes)
{
    QStringList pairs;
    // Each byte becomes two upper-case hex digits, joined by '-': bytes 0x00, 0x1A give "00-1A";
    // an empty array gives an empty text.
    for (const char byte : bytes) pairs << QStringLiteral("%1").arg(uint8_t(byte), 2, 16, QLatin1Char('0')).toUpper();
    return pairs.join(QLatin1Char('-'));
}

QString ExceptionClassName(const std::exception& error)
{
    int status = 0;
    // The demangled name is a malloc'd buffer, so std::free releases it; on a nonzero status or
    // null result the raw type name is shown instead.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
    return QString::fromLatin1(status == 0 && name ? name.get() : typeid(error).name());
}

}  // namespace

QString InterfaceTypeName(int32_t IfType)
{
    switch (IfType) {
    case 1: return QStringLiteral("Other");
    case 6: return QStringLiteral("Ethernet");
    case 9: return QStringLiteral("Tokenring");
    case 15: return QStringLiteral("FDDI");
    case 23: return QStringLiteral("PPP");
    case 24: return QStringLiteral("Local loopback");
    case 28: return QStringLiteral("SLIP");
    case 37: return QStringLiteral("ATM");
    case 71: return QStringLiteral("IEEE 802.11");
    case 131: return QStringLiteral("Tunnel");
    case 144: return QStringLiteral("IEEE 1394 (Firewire)");
    default: return QStringLiteral("UNKNOWN");
    }
}

QString OperStatusName(uint32_t OperStatus)
{
    static const char* const names[] = {"NON_OPERATIONAL", "UNREACHABLE", "DISCONNECTED",
                                        "CONNECTING", "CONNECTED", "OPERATIONAL"};
    // Only codes 0 to 5 have names, so 4 gives "CONNECTED" and 6 or more gives "UNKNOWN".
    return QString::fromLatin1(OperStatus < std::size(names) ? names[OperStatus] : "UNKNOWN");
}

bool IsIPv4Text(const QString& Text)
{
    if (Text.size() < 7) return false;
    int dots = 0;
    for (const QChar c : Text) {
        if (c == QLatin1Char('.')) ++dots;
        else if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return dots == 3;
}

bool ReadAdapterTable(TAdapterInfo& Adapters)
{
    AdapterTable::InterfaceTable interfaces;
    AdapterTable::AddressTable addresses;
    if (!AdapterTable::ReadTables(interfaces, addresses)) return false;
    // An empty table counts as failure, and Adapters is then left as it was.
    if (interfaces.empty() || addresses.empty()) return false;

    // The address table is sorted ascending, so the first row of an interface
    // is the address it is known by.
    QHash<uint32_t, AdapterTable::AddressRow> firstAddress;
    for (const auto& row : addresses)
        if (!firstAddress.contains(row.Index)) firstAddress.insert(row.Index, row);

    // Sized before the loop, so a throw part way leaves earlier records filled and the rest
    // default.
    Adapters.resize(qsizetype(interfaces.size()));
    try {
        for (size_t i = 0; i < interfaces.size(); ++i) {
            const auto& row = interfaces[i];
            TAdapterRecord& record = Adapters[qsizetype(i)];
            record.Index = int32_t(row.Index);
            record.IfType = int32_t(row.Type);
            record.Mtu = int32_t(row.Mtu);
            record.Speed = int32_t(row.Speed);
            record.MacAddress = HardwareAddressText(row.PhysAddr);
            record.AdminStatus = int32_t(row.AdminStatus);
            record.OperStatus = int32_t(row.OperStatus);
            record.InUnicastPackets = int32_t(row.InUcastPkts);
            record.InNonUnicastPackets = int32_t(row.InNUcastPkts);
            record.InDiscards = int32_t(row.InDiscards);
            record.InErrors = int32_t(row.InErrors);
            record.InUnknownProtocols = int32_t(row.InUnknownProtos);
            record.OutUnicastPackets = int32_t(row.OutUcastPkts);
            record.OutNonUnicastPackets = int32_t(row.OutNUcastPkts);
            record.OutDiscards = int32_t(row.OutDiscards);
            record.OutErrors = int32_t(row.OutErrors);
            record.OutQueueLength = int32_t(row.OutQLen);
            // At most 256 bytes, cut at the first NUL, decoded in the local 8-bit encoding.
            QByteArray description = row.Description.left(256);
            if (const auto end = description.indexOf('\0'); end >= 0) description.truncate(end);
            record.Description = QString::fromLocal8Bit(description);
            const auto found = firstAddress.constFind(row.Index);
            // Without an address row both texts stay empty, which IsIPv4Text later rejects.
            record.IPAddress = found != firstAddress.cend() ? DottedIPv4(found->Address) : QString();
            record.SubnetMask = found != firstAddress.cend() ? DottedIPv4(found->Mask) : QString();
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void GetLocalIPList(QStringList& List)
{
    // Cleared first, so an unreadable table leaves the list empty.
    List.clear();
    try {
        TAdapterInfo adapters;
        if (!ReadAdapterTable(adapters)) return;
        for (const TAdapterRecord& adapter : adapters) {
            // Only the names of codes 4 and 5 pass this comparison.
            const QString status = OperStatusName(uint32_t(adapter.OperStatus)).toUpper().trimmed();
            if (status != QLatin1String("OPERATIONAL") && status != QLatin1String("CONNECTED")) continue;
            const QString address = adapter.IPAddress.trimmed();
            // Loopback is told by type name, and only code 24 maps to one containing "loop".
            if (InterfaceTypeName(adapter.IfType).contains(QLatin1String("loop"))) continue;
            if (IsIPv4Text(address)) List.append(address);
        }
    } catch (const std::exception& error) {
        // Addresses appended before the throw stay in List.
        std::printf("%s: %s\n", qPrintable(ExceptionClassName(error)), error.what());
        std::fflush(stdout);
    }
}
