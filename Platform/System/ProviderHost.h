#pragma once

#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace quelmo {

// Stop reasons the host gives; the numbers are the platform's stop-reason values the daemons
// name in their reports.
enum class StopReason : int {
    None = 0,                   // SIGTERM while the machine shuts down or reboots
    UserInitiated = 1,          // SIGTERM: the service is being stopped
    ConfigurationDisabled = 9,
    ConfigurationRemoved = 10,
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

// Runs a provider while its configuration is enabled: starts it when the configuration is (or
// becomes) enabled, stops it with 9 when it becomes disabled and 10 when it is removed, with 1 on
// SIGTERM or SIGINT (then quits the event loop), or with 0 when logind announced a shutdown
// first: a reboot is not someone switching protection off. Events are handled one after the other: a stop
// that arrives while the provider starts waits for the start, then stops it. An unreadable
// configuration changes nothing (it is logged); a start that failed is tried again at the next
// change of the configuration. When the system bus has logind, the provider sleeps on
// PrepareForSleep(true), holding a delay lock so the machine waits for it, and wakes on
// PrepareForSleep(false).
class ProviderHost : public QObject {
    Q_OBJECT
public:
    ProviderHost(SystemConfigStore& store, SystemConfigKind kind, Provider& provider, QObject* parent = nullptr);
    ~ProviderHost() override;

    // Loads the configuration, starts the provider if enabled, follows changes, SIGTERM and sleep.
    void run();
    bool isRunning() const { return m_running; }
    bool isAsleep() const { return m_asleep; }

    // What SIGTERM does: stop with reason 1 (0 during a shutdown) once any running step is done,
    // then quit.
    void terminate();
    bool isShuttingDown() const { return m_shuttingDown; }

signals:
    void runningChanged(bool running);
    void startFailed(const QString& error);
    // After the last stop of a termination, just before the event loop is told to quit.
    void terminated();

private slots:
    void onPrepareForSleep(bool goingToSleep);
    void onPrepareForShutdown(bool shuttingDown) { m_shuttingDown = shuttingDown; }

private:
    void schedule();
    QCoro::Task<> drive();
    QCoro::Task<> takeSleepLock();
    void setRunning(bool running);

    SystemConfigStore& m_store;
    SystemConfigKind m_kind;
    Provider& m_provider;
    bool m_started = false;
    bool m_running = false;
    bool m_shuttingDown = false;
    bool m_asleep = false;
    bool m_driving = false;
    bool m_configDirty = false;
    bool m_terminating = false;
    bool m_wantSleep = false;
    bool m_lockPending = false;
    QDBusUnixFileDescriptor m_sleepLock;
};

} // namespace quelmo
