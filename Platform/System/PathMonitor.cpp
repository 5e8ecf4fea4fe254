#include "PathMonitor.h"

#include <Logger.h>

#include <QMap>
#include <QTimer>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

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
    return false;
}

} // namespace

PathMonitor::Path PathMonitor::evaluate(const QList<Interface>& interfaces)
{
    Path path;
    for (const Interface& i : interfaces)
        if (i.up && i.running && !i.loopback && i.hasRoutableAddress && !path.interfaces.contains(i.name))
            path.interfaces << i.name;
    path.interfaces.sort();
    path.status = path.interfaces.isEmpty() ? Status::Unsatisfied : Status::Satisfied;
    return path;
}

QList<PathMonitor::Interface> PathMonitor::readInterfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    // getifaddrs gives one entry per address (and one for the link): fold them per name.
    QMap<QString, Interface> byName;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const QString name = QString::fromLocal8Bit(entry->ifa_name);
        Interface& i = byName[name];
        i.name = name;
        i.up = entry->ifa_flags & IFF_UP;
        i.running = entry->ifa_flags & IFF_RUNNING;
        i.loopback = entry->ifa_flags & IFF_LOOPBACK;
        i.hasRoutableAddress = i.hasRoutableAddress || isRoutable(entry->ifa_addr);
    }
    ::freeifaddrs(list);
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
    if (isActive())
        return true;
    const QString error = m_watch.open(NETLINK_ROUTE, {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                                       RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE});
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

void PathMonitor::deliver()
{
    emit pathChanged(readPath());
}

} // namespace quelmo
