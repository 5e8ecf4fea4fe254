/*
 * Reads the network state from the kernel and turns it into the Path values that PathMonitor
 * emits. readInterfaces folds the getifaddrs entries into one Interface per name. evaluate keeps
 * the usable interfaces and sets the status. readRoute asks the kernel, over a one-shot rtnetlink
 * socket, which device, gateway and source it would use for a destination. While its NetlinkWatch
 * is open, deliver runs on each announcement, once on the loop turn after start, and whenever the
 * followed destinations change; it reads everything afresh and emits the result.
 */
#include "PathMonitor.h"

#include <Logger.h>

#include <QMap>
#include <QTimer>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace quelmo {

namespace {

bool isRoutable(const sockaddr* address)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (ip >> 24) != 127 && (ip >> 16) != 0xA9FE && ip != 0;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip) && !IN6_IS_ADDR_UNSPECIFIED(&ip);
    }
    // Any other family counts as not routable, including the link entry that getifaddrs lists
    // without an IP address.
    return false;
}

QString addressText(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    // INET6_ADDRSTRLEN is long enough for either family's text; a failed conversion gives an empty
    // string.
    return ::inet_ntop(family, address, text, sizeof text) ? QString::fromLatin1(text) : QString();
}

} // namespace

PathMonitor::Route PathMonitor::readRoute(const QString& destination)
{
    // The destination is always echoed back, so even an unreadable route keeps its place and order
    // in Path::routes.
    Route route{destination, {}, {}, {}};
    const QByteArray text = destination.toLatin1();
    unsigned char address[16];
    int family = AF_INET;
    int length = 4;
    // IPv4 is tried first; text such as "::1" fails there and is parsed as IPv6 with 16 bytes, and
    // text that is neither returns the empty route.
    if (::inet_pton(AF_INET, text.constData(), address) != 1) {
        family = AF_INET6;
        length = 16;
        if (::inet_pton(AF_INET6, text.constData(), address) != 1)
            return route;
    }
    // What `ip route get` asks: the kernel's own choice, rules and all, without sending anything.
    struct {
        nlmsghdr header;
        rtmsg message;
        alignas(RTA_ALIGNTO) unsigned char attributes[RTA_SPACE(16)];
    } request{};
    // RTM_RTA looks for the attribute right after the rtmsg; the assert proves that the struct
    // puts no padding there.
    static_assert(offsetof(decltype(request), attributes) == NLMSG_LENGTH(sizeof(rtmsg)));
    // Only the used bytes are sent, since the attribute space is sized for IPv6. rtm_dst_len below
    // is the full address length (32 or 128 bits), so the kernel resolves one host.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(length);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.message.rtm_family = family;
    request.message.rtm_dst_len = length * 8;
    auto* dst = reinterpret_cast<rtattr*>(request.attributes);
    dst->rta_type = RTA_DST;
    dst->rta_len = RTA_LENGTH(length);
    std::memcpy(RTA_DATA(dst), address, length);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return route;
    // The one-second receive timeout keeps a silent kernel from holding the caller; on a timeout
    // recv returns -1 and the route stays empty.
    const timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    alignas(nlmsghdr) char reply[4096];
    ssize_t n = -1;
    // A short or failed send leaves n at -1. The socket is closed on every path once it has been
    // opened.
    if (::send(fd, &request, request.header.nlmsg_len, 0) == ssize_t(request.header.nlmsg_len))
        n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    // Only the first message of the reply is examined.
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // An error message (no route) leaves the route empty.
    if (n <= 0 || !NLMSG_OK(header, size_t(n)) || header->nlmsg_type != RTM_NEWROUTE)
        return route;
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // RTM_PAYLOAD counts the attribute bytes after the rtmsg. RTA_NEXT shrinks remaining, and
    // RTA_OK stops at the end or at a malformed length.
    int remaining = int(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        const size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_OIF && size >= sizeof(int)) {
            char name[IF_NAMESIZE] = {};
            int index = 0;
            // The interface index is copied out because attribute data need not be aligned for an
            // int; an index with no name leaves device empty.
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            if (::if_indextoname(unsigned(index), name))
                route.device = QString::fromLocal8Bit(name);
        } else if ((attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_PREFSRC) && size == size_t(length)) {
            (attribute->rta_type == RTA_GATEWAY ? route.gateway : route.source) = addressText(family, RTA_DATA(attribute));
        }
    }
    return route;
}

PathMonitor::Path PathMonitor::readPath(const QStringList& destinations)
{
    // Interfaces are read first, then one route per destination in the given order, so routes[i]
    // belongs to destinations[i].
    Path path = evaluate(readInterfaces());
    for (const QString& destination : destinations)
        path.routes << readRoute(destination);
    return path;
}

PathMonitor::Path PathMonitor::evaluate(const QList<Interface>& interfaces)
{
    Path path;
    for (const Interface& i : interfaces)
        if (i.up && i.running && !i.loopback && i.hasRoutableAddress && !path.interfaces.contains(i.name))
            path.interfaces << i.name;
    // Sorting, together with the contains check that drops repeated names, makes the list
    // independent of getifaddrs order, so equal states compare equal through Path's operator==.
    path.interfaces.sort();
    path.status = path.interfaces.isEmpty() ? Status::Unsatisfied : Status::Satisfied;
    return path;
}

QList<PathMonitor::Interface> PathMonitor::readInterfaces()
{
    ifaddrs* list = nullptr;
    // On failure the list is empty, which evaluate turns into Unsatisfied.
    if (::getifaddrs(&list) != 0)
        return {};
    // getifaddrs gives one entry per address (and one for the link): fold them per name.
    QMap<QString, Interface> byName;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const QString name = QString::fromLocal8Bit(entry->ifa_name);
        // byName[name] creates a default Interface the first time a name appears. The flags come
        // from the last entry of that name, while the routable bit is ORed across all its entries.
        Interface& i = byName[name];
        i.name = name;
        i.up = entry->ifa_flags & IFF_UP;
        i.running = entry->ifa_flags & IFF_RUNNING;
        i.loopback = entry->ifa_flags & IFF_LOOPBACK;
        i.hasRoutableAddress = i.hasRoutableAddress || isRoutable(entry->ifa_addr);
    }
    ::freeifaddrs(list);
    // QMap yields its values in name order.
    return byName.values();
}

PathMonitor::PathMonitor(QObject* parent) : QObject(parent)
{
    // The messages only say that something changed; the state is read afresh.
    connect(&m_watch, &NetlinkWatch::announced, this, &PathMonitor::deliver);
}

PathMonitor::~PathMonitor() = default;

bool PathMonitor::start()
{
    // Calling start again while the watch is open does nothing and reports success.
    if (isActive())
        return true;
    // Rules too: a VPN may move every route into a table of its own with a rule alone.
    const QString error = m_watch.open(NETLINK_ROUTE, {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                                                       RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE});
    // On failure the error is logged and no first update is queued.
    if (!error.isEmpty()) {
        Logger(QStringLiteral("com.quelmo.system"), QStringLiteral("path"))
            .error(QStringLiteral("Cannot watch the network: %1").arg(error));
        return false;
    }
    // The first update comes unasked, on the next turn of the loop.
    QTimer::singleShot(0, this, [this] {
        if (isActive())
            deliver();
    });
    return true;
}

void PathMonitor::cancel()
{
    m_watch.close();
}

void PathMonitor::followRoutesTo(const QStringList& destinations)
{
    // An unchanged list sends no update. A change while inactive is only stored and is used from
    // the next start.
    if (destinations == m_destinations)
        return;
    m_destinations = destinations;
    if (isActive())
        deliver();
}

void PathMonitor::deliver()
{
    // Interfaces and routes are read synchronously on the calling thread.
    emit pathChanged(readPath(m_destinations));
}

} // namespace quelmo
