#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quelmo {

// Process-wide notifications between local processes (the app posts
// "com.quelmo.mac.flushDNSCache", the DNS proxy daemon observes it). Each observed name is a
// datagram socket in a runtime folder; posting sends the name to every socket of that name, so
// posting with no observer does nothing. A burst of posts may reach an observer as one call, and
// notifications carry no payload.
//
// Who may post: an observer's socket file is its own user's, mode 0600 with the one admitted user
// (the daemons admit the user at the console) added to its access list, and every datagram's
// sender (its credentials, as the kernel gives them) must be root, the observer's own user or
// that admitted user, so no one else can post, nor fill the folder, which only root may write
// to. A center clears the socket files of observers that are gone when it is made. An observer
// calls its handlers at most once per `dispatchInterval`; posts meanwhile are folded into one
// later call.
//
// Folder: env QUELMO_NOTIFY_DIR, else /run/quelmo/notify when it exists (root makes it, mode
// 0755, so the daemons and the app meet there), else $XDG_RUNTIME_DIR/quelmo-notify. Tests set
// QUELMO_NOTIFY_DIR to a folder of their own so concurrent tests never hear each other.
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
    // Makes `directory` (and its parent) a folder of root's that only root may write to,
    // mending one left more open; "" = done, else why not.
    static QString prepareSharedDirectory(const QString& directory);
    static bool isValidName(const QString& name);

    // Posts into the default folder. Safe from any thread; never blocks.
    static void post(const QString& name);
    // Posts into this center's folder.
    void postNotification(const QString& name) const;
    static void postTo(const QString& directory, const QString& name);
    // Removes the socket files of processes that are gone (killed before they could).
    static void clearGoneObservers(const QString& directory);

    // Calls `handler` on this thread for every post of `name` until the token is removed or
    // `context` is destroyed. Returns the token, or -1 when the name is invalid or the socket
    // could not be made (logged).
    int observe(const QString& name, QObject* context, std::function<void()> handler);
    void removeObserver(int token);
    void removeEveryObserver(QObject* context);

    const QString& directory() const { return m_directory; }

    // Besides root and this process's own user, the one user whose processes may post to this
    // center's observers (none: nobody else). Their socket files are opened to them; a failure
    // to do so is logged once.
    void setAdmittedUser(std::optional<uint> uid);
    void setDispatchInterval(std::chrono::milliseconds interval) { m_dispatchInterval = interval; }
    static constexpr std::chrono::milliseconds defaultDispatchInterval{250};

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
    void received(const QString& name, Channel& channel);
    bool admits(uint uid) const;
    void handOver(const Channel& channel);
    void dropChannelIfUnused(const QString& name);

    QString m_directory;
    int m_nextToken = 1;
    QHash<int, Observer> m_observers;
    QHash<QString, std::shared_ptr<Channel>> m_channels;
    std::optional<uint> m_admitted;
    QString m_handOverProblem; // the last failure to hand a socket over, logged once
    std::chrono::milliseconds m_dispatchInterval = defaultDispatchInterval;
};

} // namespace quelmo
