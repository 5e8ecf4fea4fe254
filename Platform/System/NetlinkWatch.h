#pragma once

#include <QObject>
#include <QString>

#include <initializer_list>

class QSocketNotifier;

namespace quelmo {

// A kernel netlink socket joined to some announcement groups, read on the event loop. Only the
// news that something changed is passed on: the watchers read afresh what they care about.
class NetlinkWatch : public QObject {
    Q_OBJECT
public:
    explicit NetlinkWatch(QObject* parent = nullptr) : QObject(parent) {}
    ~NetlinkWatch() override;

    // Opens the socket of `protocol` and joins `groups` (group numbers, not masks). "" = watching,
    // else why not; nothing is delivered then.
    QString open(int protocol, std::initializer_list<int> groups);
    void close();
    bool isOpen() const { return m_fd >= 0; }

signals:
    // Every message waiting was read; one signal for all of them.
    void announced();

private:
    void onReadable();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace quelmo
