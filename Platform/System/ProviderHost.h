#pragma once

#include "ConsoleUser.h"
#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QDBusUnixFileDescriptor>
#include <QHash>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace quelmo {

// Stop reasons the host gives; the numbers are the platform's stop-reason values the daemons
// name in their reports.
enum class StopReason : int {
    None = 0,                   // SIGTERM while the machine shuts down or reboots
    UserInitiated = 1,          // SIGTERM: the service is being stopped
    ConfigurationDisabled = 9,
    ConfigurationRemoved = 10,
    UserSwitch = 13,            // another user's configuration takes over
    AppUpdate = 16,             // SIGTERM while the service manager restarts the service (an upgrade)
};

// A daemon's provider. The host never overlaps these calls.
class Provider {
public:
    virtual ~Provider() = default;
    virtual QCoro::Task<QString> start() = 0;   // "" = started, else the start error
    virtual QCoro::Task<> stop(int reason) = 0;
    virtual QCoro::Task<> sleep() { co_return; }
    virtual void wake() {}
};

// The configurations of a daemon that runs for the whole machine (as root): every user keeps
// them in their own folder. The provider follows the console user's configuration while it is
// enabled; otherwise that of the most recent user whose protection ran and is still on. Every
// user whose protection ran is remembered in a table of a root-owned state folder (most recent
// first; a user leaves it only by switching their own protection off or removing it), so one
// user's switch never undoes another's, and protection that was on comes back after a reboot
// before anyone logs in. With nobody's configuration enabled the provider is stopped.
struct UserConfigurations {
    ConsoleUserWatcher* console = nullptr;
    QString rememberedUserFile;
    // The folder of a user's configurations.
    std::function<QString(const ConsoleUser&)> directoryFor = [](const ConsoleUser& user) {
        return SystemConfigStore::directoryForHome(user.home);
    };
};

// Runs a provider while its configuration is enabled: starts it when the configuration is (or
// becomes) enabled, stops it with 9 when it becomes disabled and 10 when it is removed, with 1 on
// SIGTERM or SIGINT (then quits the event loop), or with 0 when logind announced a shutdown
// first: a reboot is not someone switching protection off. Events are handled one after the other: a stop
// that arrives while the provider starts waits for the start, then stops it. An unreadable
// configuration changes nothing (it is logged); a SIGTERM that is half of a restart of the
// service (systemctl restart, a package upgrade) stops it with 16, which is no one switching
// protection off; a start that failed is tried again at the next
// change of the configuration. When the system bus has logind, the provider sleeps on
// PrepareForSleep(true), holding a delay lock so the machine waits for it, and wakes on
// PrepareForSleep(false); the system bus is never waited for (sleep and shutdown are followed
// once it answers). With the users' configurations, a change of whose configuration
// applies stops the provider with 13 and starts it again for the new user.
class ProviderHost : public QObject {
    Q_OBJECT
public:
    ProviderHost(SystemConfigStore& store, SystemConfigKind kind, Provider& provider, QObject* parent = nullptr);
    ProviderHost(UserConfigurations users, SystemConfigKind kind, Provider& provider, QObject* parent = nullptr);
    ~ProviderHost() override;

    // A daemon's host. With `systemConfigDir`, or when it does not run as root: that one folder,
    // else its own user's. As root: the machine's users' folders, following the console user and
    // remembering the protected user in `stateDir`.
    static std::unique_ptr<ProviderHost> forDaemon(const QString& systemConfigDir, const QString& stateDir,
                                                   SystemConfigKind kind, Provider& provider);

    // The user whose configuration the provider runs (or last ran) with; none with one fixed
    // store, or before the first start.
    const std::optional<ConsoleUser>& owner() const { return m_owner; }
    // The console user the host follows; none with one fixed store.
    ConsoleUserWatcher* consoleWatcher() const { return m_users ? m_users->console : nullptr; }

    // The users remembered in `path`, most recent first, each while that account still exists
    // under the same name. Looks accounts up: call it away from the event loop.
    static QList<ConsoleUser> rememberedUsers(const QString& path);
    // The most recent of them.
    static std::optional<ConsoleUser> rememberedUser(const QString& path);
    // At most this many users are remembered; the least recent go first.
    static constexpr int maxRememberedUsers = 32;

    // Loads the configuration, starts the provider if enabled, follows changes, SIGTERM and sleep.
    void run();
    bool isRunning() const { return m_running; }
    bool isAsleep() const { return m_asleep; }

    // What SIGTERM does: stop with reason 1 (0 during a shutdown, 16 during a restart of the
    // service) once any running step is done, then quit.
    void terminate();
    bool isShuttingDown() const { return m_shuttingDown; }

signals:
    void runningChanged(bool running);
    void startFailed(const QString& error);
    // After the last stop of a termination, just before the event loop is told to quit.
    void terminated();
    // Whom to protect is decided (the console user is known, the remembered users are read) and
    // every change seen so far is handled: the provider started, stopped or was left as it was.
    void settled();

private slots:
    void onPrepareForSleep(bool goingToSleep);
    void onPrepareForShutdown(bool shuttingDown) { m_shuttingDown = shuttingDown; }

private:
    // One place whose configuration may apply: a user's folder, or the one fixed store.
    struct Candidate {
        std::optional<ConsoleUser> user;
        SystemConfigStore* store = nullptr;
    };
    // What the configurations say: the candidate to run for, and the reason to stop the run
    // of another one.
    struct Decision {
        std::optional<Candidate> chosen;
        StopReason stopReason = StopReason::UserSwitch;
        bool keep = false;   // the running owner's configuration cannot be read: change nothing
    };

    void followLogind();
    void schedule();
    QCoro::Task<> drive();
    // None while there is nothing to decide on yet (the console user is not known).
    QCoro::Task<std::optional<Decision>> decide();
    QList<Candidate> candidates(const QList<ConsoleUser>& remembered);
    SystemConfigStore* storeFor(const ConsoleUser& user);
    bool isOwner(const Candidate& candidate) const;
    void remember(const ConsoleUser& user);
    void forget(const ConsoleUser& user);
    QCoro::Task<> takeSleepLock();
    QCoro::Task<StopReason> terminationReason();
    void setRunning(bool running);

    SystemConfigStore* m_store = nullptr;       // the fixed store, or none
    std::unique_ptr<QObject> m_ownStore;        // forDaemon's store or console watcher
    std::optional<UserConfigurations> m_users;
    QHash<uint, SystemConfigStore*> m_userStores;
    std::optional<ConsoleUser> m_owner;
    SystemConfigKind m_kind;
    Provider& m_provider;
    bool m_started = false;
    bool m_running = false;
    bool m_shuttingDown = false;
    bool m_asleep = false;
    bool m_driving = false;
    bool m_configDirty = false;
    bool m_decided = false;   // a decision was taken since `run`
    bool m_terminating = false;
    bool m_wantSleep = false;
    bool m_lockPending = false;
    QDBusUnixFileDescriptor m_sleepLock;
};

} // namespace quelmo
