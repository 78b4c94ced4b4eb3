/*
 * Builds the interface and IPv4 address tables from one getifaddrs list. Link-layer (AF_PACKET)
 * entries become interface rows: MTU and queue length come from ioctls on one datagram socket, and
 * speed and the wireless test come from /sys/class/net. IPv4 entries become address rows, each
 * tied to the index of the interface that owns it. ReadTables clears both tables, reads them from
 * the installed TableSource or from the system, and then sorts them. The two public mapping
 * helpers turn Linux hardware types and flags into the IANA numbering.
 */
#include "platform/AdapterTable.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
// <net/if.h> before any kernel header, which then leaves its flags alone.
#include <net/if.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace AdapterTable {

namespace {

TableSource& CurrentSource()
{
    // The source is created on first use and shared by ReadTables and SetTableSource; while it
    // stays empty, the system is read.
    static TableSource source;
    return source;
}

// IFF_DORMANT is only in <linux/if.h>, which clashes with <net/if.h>.
constexpr unsigned int kFlagDormant = 1u << 17;

// IANA interface types (the numbering of the interface table).
enum IanaType : uint32_t {
    // Only the values the mapping functions return are listed; every unmatched hardware type maps
    // to kOther.
    kOther = 1, kEthernet = 6, kTokenRing = 9, kFddi = 15, kPpp = 23, kLoopback = 24,
    kSlip = 28, kAtm = 37, kWireless = 71, kTunnel = 131, kFirewire = 144,
};

enum OperStatus : uint32_t {
    kNonOperational = 0, kDisconnected = 2, kConnecting = 3, kOperational = 5,
};

class ControlSocket {
public:
    // One socket serves every interface of a read; if the socket cannot be made, fd_ stays
    // negative and every Query gives 0.
    ControlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~ControlSocket() { if (fd_ >= 0) ::close(fd_); }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // An integer ioctl on the named interface; 0 when it fails.
    uint32_t Query(unsigned long request, const char* name) const
    {
        // Any request other than SIOCGIFMTU is read back as the queue length, so only these two
        // requests fit this method.
        if (fd_ < 0) return 0;
        ifreq req{};
        // snprintf cuts the name to fit ifr_name and always ends it with a terminator.
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
        if (::ioctl(fd_, request, &req) != 0) return 0;
        return request == SIOCGIFMTU ? uint32_t(req.ifr_mtu) : uint32_t(req.ifr_qlen);
    }

private:
    int fd_;
};

QString SysNetPath(const char* name, const char* entry)
{
    // For example, ("eth0", "speed") gives /sys/class/net/eth0/speed.
    return QStringLiteral("/sys/class/net/%1/%2").arg(QString::fromLocal8Bit(name), QLatin1String(entry));
}

// Link speed in bits per second; the kernel gives Mbit/s, or an error or -1
// when it does not know.
uint32_t LinkSpeed(const char* name)
{
    QFile file(SysNetPath(name, "speed"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    bool ok = false;
    const qint64 mbits = file.readAll().trimmed().toLongLong(&ok);
    // For example, 1000 Mbit/s gives 1,000,000,000; 10000 Mbit/s would be 10^10, so it is capped
    // at 4,294,967,295; -1 or unreadable text gives 0.
    if (!ok || mbits <= 0) return 0;
    return uint32_t(std::min<qint64>(mbits * 1000000, UINT32_MAX));
}

bool IsWirelessDevice(const char* name)
{
    return QFile::exists(SysNetPath(name, "wireless")) || QFile::exists(SysNetPath(name, "phy80211"));
}

InterfaceRow InterfaceFromLink(const ifaddrs& entry, const ControlSocket& control)
{
    // The caller passes only AF_PACKET entries, so the address is a sockaddr_ll.
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
    InterfaceRow row;
    row.Index = uint32_t(link->sll_ifindex);
    row.Type = IanaTypeFromHardware(link->sll_hatype, IsWirelessDevice(entry.ifa_name));
    row.Mtu = control.Query(SIOCGIFMTU, entry.ifa_name);
    row.Speed = LinkSpeed(entry.ifa_name);
    // The clamp keeps the length reported by the kernel within the address array.
    const int hwLength = std::clamp<int>(link->sll_halen, 0, sizeof link->sll_addr);
    // An all-zero address, as on loopback, or a length of 0 leaves PhysAddr empty.
    const bool allZero = std::all_of(link->sll_addr, link->sll_addr + hwLength, [](unsigned char b) { return b == 0; });
    if (!allZero) row.PhysAddr = QByteArray(reinterpret_cast<const char*>(link->sll_addr), hwLength);
    row.AdminStatus = (entry.ifa_flags & IFF_UP) ? 1 : 2;
    row.OperStatus = OperStatusFromFlags(entry.ifa_flags);
    // When the entry carries no statistics, every counter stays 0; OutNUcastPkts is never filled.
    if (const auto* stats = static_cast<const rtnl_link_stats*>(entry.ifa_data)) {
        // The kernel counts multicast inside rx_packets. For example, 100 packets with 30
        // multicast give 70 unicast; min() keeps the result at 0 rather than wrapping if multicast
        // were larger.
        row.InUcastPkts = stats->rx_packets - std::min(stats->multicast, stats->rx_packets);
        row.InNUcastPkts = stats->multicast;
        row.InDiscards = stats->rx_dropped;
        row.InErrors = stats->rx_errors;
        row.InUnknownProtos = stats->rx_nohandler;
        row.OutUcastPkts = stats->tx_packets;
        row.OutDiscards = stats->tx_dropped;
        row.OutErrors = stats->tx_errors;
    }
    row.OutQLen = control.Query(SIOCGIFTXQLEN, entry.ifa_name);
    row.Description = QByteArray(entry.ifa_name);
    return row;
}

// "eth0:1" is an address alias of "eth0".
uint32_t IndexOfAddressOwner(const char* name)
{
    QByteArray base(name);
    // For example, "eth0:1" is looked up as "eth0".
    if (const int colon = base.indexOf(':'); colon >= 0) base.truncate(colon);
    // if_nametoindex gives 0 when no interface has that name.
    return ::if_nametoindex(base.constData());
}

bool ReadSystemTables(InterfaceTable& interfaces, AddressTable& addresses)
{
    ifaddrs* list = nullptr;
    // On failure the tables stay as ReadTables cleared them.
    if (::getifaddrs(&list) != 0) return false;
    const ControlSocket control;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            interfaces.push_back(InterfaceFromLink(*entry, control));
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            AddressRow row;
            row.Address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
            // Without a netmask, Mask stays 0.
            if (entry->ifa_netmask)
                row.Mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            row.Index = IndexOfAddressOwner(entry->ifa_name);
            addresses.push_back(row);
        }
    }
    ::freeifaddrs(list);
    return true;
}

}  // namespace

uint32_t IanaTypeFromHardware(unsigned short HardwareType, bool Wireless)
{
    switch (HardwareType) {
    case ARPHRD_ETHER:
    // Wireless drivers also report Ethernet framing, so only the sysfs test tells the two apart.
    case ARPHRD_EETHER: return Wireless ? kWireless : kEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return kWireless;
    case ARPHRD_LOOPBACK: return kLoopback;
    case ARPHRD_PPP: return kPpp;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP: return kSlip;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR: return kTokenRing;
    case ARPHRD_FDDI: return kFddi;
    case ARPHRD_ATM: return kAtm;
    case ARPHRD_IEEE1394: return kFirewire;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return kTunnel;  // tun devices and VPNs
    default: return kOther;
    }
}

uint32_t OperStatusFromFlags(unsigned int Flags)
{
    // The order of the tests matters: a down interface is 0 whatever its other flags, and one that
    // is up but has no carrier is 2 even when it is dormant; UP, RUNNING and dormant together give
    // 3.
    if (!(Flags & IFF_UP)) return kNonOperational;
    if (!(Flags & IFF_RUNNING)) return kDisconnected;  // no carrier
    if (Flags & kFlagDormant) return kConnecting;       // e.g. wireless still authenticating
    return kOperational;
}

bool ReadTables(InterfaceTable& Interfaces, AddressTable& Addresses)
{
    // Clearing first stops rows from an earlier read from mixing into this one.
    Interfaces.clear();
    Addresses.clear();
    // A non-empty source replaces the system read completely.
    const bool read = CurrentSource() ? CurrentSource()(Interfaces, Addresses)
                                      : ReadSystemTables(Interfaces, Addresses);
    if (!read) return false;
    // A stable sort keeps rows with an equal index, or an equal address, in the order they were
    // read.
    std::stable_sort(Interfaces.begin(), Interfaces.end(),
                     [](const InterfaceRow& a, const InterfaceRow& b) { return a.Index < b.Index; });
    std::stable_sort(Addresses.begin(), Addresses.end(),
                     [](const AddressRow& a, const AddressRow& b) { return a.Address < b.Address; });
    return true;
}

void SetTableSource(TableSource Source)
{
    // Moving in an empty function makes the next ReadTables read the system again.
    CurrentSource() = std::move(Source);
}

}  // namespace AdapterTable
