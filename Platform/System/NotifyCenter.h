#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace quelmo {

// Process-wide notifications between local users' processes (the app posts
// "com.quelmo.mac.flushDNSCache", the DNS proxy daemon observes it). Each observed name is a
// datagram socket in a runtime folder that every local user can post to; posting sends the name
// to every socket of that name, so posting with no observer does nothing. A burst of posts may
// reach an observer as one call, and notifications carry no payload and no sender.
//
// Folder: env QUELMO_NOTIFY_DIR, else /run/quelmo/notify when it exists and is writable (a root
// process makes it, mode 1777, so the daemons and the app meet there), else
// $XDG_RUNTIME_DIR/quelmo-notify. Tests set QUELMO_NOTIFY_DIR to
// a folder of their own so concurrent tests never hear each other.
class NotifyCenter : public QObject {
    Q_OBJECT
public:
    // Names are 1 to maxNameLength bytes of UTF-8, without NUL.
    static constexpr int maxNameLength = 255;

    explicit NotifyCenter(QString directory, QObject* parent = nullptr);
    ~NotifyCenter() override;

    // The center of the default folder; needs a QCoreApplication, lives until it ends.
    static NotifyCenter& instance();
    static QString defaultDirectory();
    static bool isValidName(const QString& name);

    // Posts into the default folder. Safe from any thread; never blocks.
    static void post(const QString& name);
    // Posts into this center's folder.
    void postNotification(const QString& name) const;
    static void postTo(const QString& directory, const QString& name);

    // Calls `handler` on this thread for every post of `name` until the token is removed or
    // `context` is destroyed. Returns the token, or -1 when the name is invalid or the socket
    // could not be made (logged).
    int observe(const QString& name, QObject* context, std::function<void()> handler);
    void removeObserver(int token);
    void removeEveryObserver(QObject* context);

    const QString& directory() const { return m_directory; }

private:
    struct Channel;
    struct Observer {
        QString name;
        QPointer<QObject> context;
        bool hadContext = false;
        std::function<void()> handler;
    };
    Channel* channelFor(const QString& name);
    void dispatch(const QString& name);
    void dropChannelIfUnused(const QString& name);

    QString m_directory;
    int m_nextToken = 1;
    QHash<int, Observer> m_observers;
    QHash<QString, std::shared_ptr<Channel>> m_channels;
};

} // namespace quelmo
