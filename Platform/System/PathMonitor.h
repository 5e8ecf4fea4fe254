#pragma once

#include "NetlinkWatch.h"

#include <QList>
#include <QObject>
#include <QStringList>

namespace quelmo {

// Watches the network path: every change of links, addresses, routes or routing rules the kernel
// announces on NETLINK_ROUTE gives an update with a status, the usable interfaces and the route
// the kernel takes now to each followed destination, the first one right after `start`. Updates
// are not deduplicated: callers compare and debounce.
class PathMonitor : public QObject {
    Q_OBJECT
public:
    enum class Status { Unsatisfied, Satisfied };
    Q_ENUM(Status)

    // How the kernel sends to a destination now (what a connection to it depends on). Addresses
    // are text; device, gateway and source are empty where the route has none (or no route).
    struct Route {
        QString destination;
        QString device;
        QString gateway;
        QString source; // the address a new connection to the destination is sent from
        bool operator==(const Route&) const = default;
    };

    struct Path {
        Status status = Status::Unsatisfied;
        QStringList interfaces; // sorted names of the usable interfaces
        QList<Route> routes;    // one per followed destination, in their order
        bool operator==(const Path&) const = default;
    };

    // One interface as the kernel reports it.
    struct Interface {
        QString name;
        bool up = false;
        bool running = false;
        bool loopback = false;
        bool hasRoutableAddress = false; // an address that is neither loopback nor link-local
    };

    // Usable = up, running, not loopback, with a routable address; satisfied when any is usable.
    static Path evaluate(const QList<Interface>& interfaces);
    static QList<Interface> readInterfaces();
    // The kernel's route to `destination` (an IPv4 or IPv6 address), as `ip route get` gives it.
    static Route readRoute(const QString& destination);
    static Path readPath(const QStringList& destinations = {});

    explicit PathMonitor(QObject* parent = nullptr);
    ~PathMonitor() override;

    // False when the kernel socket cannot be opened (logged); nothing is delivered then.
    bool start();
    void cancel();
    bool isActive() const { return m_watch.isOpen(); }
    // The destinations whose routes each update carries; an update follows at once when the
    // list changes while watching.
    void followRoutesTo(const QStringList& destinations);

signals:
    void pathChanged(const quelmo::PathMonitor::Path& path);

private:
    void deliver();

    NetlinkWatch m_watch;
    QStringList m_destinations;
};

} // namespace quelmo

Q_DECLARE_METATYPE(quelmo::PathMonitor::Route)
Q_DECLARE_METATYPE(quelmo::PathMonitor::Path)
