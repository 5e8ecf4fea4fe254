#pragma once

#include "NetlinkWatch.h"

#include <QList>
#include <QObject>
#include <QStringList>

namespace quelmo {

// Watches the network path: every change of links, addresses or routes the kernel announces on
// NETLINK_ROUTE gives an update with a status and the usable interfaces, the first one right
// after `start`. Updates are not deduplicated: callers compare and debounce.
class PathMonitor : public QObject {
    Q_OBJECT
public:
    enum class Status { Unsatisfied, Satisfied };
    Q_ENUM(Status)

    struct Path {
        Status status = Status::Unsatisfied;
        QStringList interfaces; // sorted names of the usable interfaces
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
    static Path readPath() { return evaluate(readInterfaces()); }

    explicit PathMonitor(QObject* parent = nullptr);
    ~PathMonitor() override;

    // False when the kernel socket cannot be opened (logged); nothing is delivered then.
    bool start();
    void cancel();
    bool isActive() const { return m_watch.isOpen(); }

signals:
    void pathChanged(const quelmo::PathMonitor::Path& path);

private:
    void deliver();

    NetlinkWatch m_watch;
};

} // namespace quelmo

Q_DECLARE_METATYPE(quelmo::PathMonitor::Path)
