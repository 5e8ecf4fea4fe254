#include "ProviderHost.h"

#include <Logger.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QPointer>
#include <QSocketNotifier>

#include <QCoroDBusPendingReply>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("provider"));
    return logger;
}

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");

// SIGTERM and SIGINT arrive on a socket pair (the handler only writes one byte) and are handled
// by the event loop.
int signalPipe[2] = {-1, -1};
QList<QPointer<ProviderHost>>& hostsToTerminate()
{
    static QList<QPointer<ProviderHost>> hosts;
    return hosts;
}

void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void watchTerminationSignals(ProviderHost* host)
{
    hostsToTerminate().append(host);
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        log().error(QStringLiteral("Cannot watch for termination signals"));
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buffer[64];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        for (const QPointer<ProviderHost>& host : std::as_const(hostsToTerminate()))
            if (host)
                host->terminate();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

ProviderHost::ProviderHost(SystemConfigStore& store, SystemConfigKind kind, Provider& provider, QObject* parent)
    : QObject(parent), m_store(store), m_kind(kind), m_provider(provider)
{
}

ProviderHost::~ProviderHost()
{
    hostsToTerminate().removeAll(this);
}

void ProviderHost::run()
{
    if (m_started)
        return;
    m_started = true;
    connect(&m_store, &SystemConfigStore::changed, this, [this](SystemConfigKind kind) {
        if (kind == m_kind)
            schedule();
    });
    watchTerminationSignals(this);

    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()
        && bus.connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)))) {
        takeSleepLock();
    }
    if (bus.isConnected())
        bus.connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForShutdown"), this,
                    SLOT(onPrepareForShutdown(bool)));
    schedule();
}

void ProviderHost::terminate()
{
    m_terminating = true;
    schedule();
}

void ProviderHost::onPrepareForSleep(bool goingToSleep)
{
    m_wantSleep = goingToSleep;
    if (!goingToSleep)
        takeSleepLock(); // for the next sleep
    drive();
}

void ProviderHost::schedule()
{
    m_configDirty = true;
    drive();
}

void ProviderHost::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    if (!running)
        m_asleep = false;
    emit runningChanged(running);
}

// The one place that calls the provider. A second call while one runs only leaves its flags for
// the running loop to pick up, so provider calls never overlap.
QCoro::Task<> ProviderHost::drive()
{
    if (m_driving)
        co_return;
    m_driving = true;
    QPointer<ProviderHost> self(this);

    for (;;) {
        if (m_terminating) {
            if (m_running) {
                co_await m_provider.stop(int(m_shuttingDown ? StopReason::None : StopReason::UserInitiated));
                if (!self)
                    co_return;
                setRunning(false);
            }
            m_driving = false;
            emit terminated();
            QCoreApplication::quit();
            co_return;
        }

        if (m_configDirty) {
            m_configDirty = false;
            const SystemConfigStore::LoadResult loaded = co_await m_store.load(m_kind);
            if (!self)
                co_return;
            if (!loaded.error.isEmpty()) {
                log().error(loaded.error);
            } else if (loaded.configuration && loaded.configuration->enabled) {
                if (!m_running && !m_terminating) {
                    const QString error = co_await m_provider.start();
                    if (!self)
                        co_return;
                    if (error.isEmpty()) {
                        setRunning(true);
                    } else {
                        log().error(QStringLiteral("Provider failed to start: %1").arg(error));
                        emit startFailed(error);
                    }
                }
            } else if (m_running) {
                const StopReason reason = loaded.configuration ? StopReason::ConfigurationDisabled
                                                               : StopReason::ConfigurationRemoved;
                co_await m_provider.stop(int(reason));
                if (!self)
                    co_return;
                setRunning(false);
            }
            continue;
        }

        if (m_wantSleep && m_running && !m_asleep) {
            co_await m_provider.sleep();
            if (!self)
                co_return;
            m_asleep = true;
            continue;
        }
        if (m_wantSleep)
            m_sleepLock = {}; // done: the machine may go to sleep now
        if (!m_wantSleep && m_asleep) {
            m_asleep = false;
            m_provider.wake();
            continue;
        }
        break;
    }
    m_driving = false;
}

QCoro::Task<> ProviderHost::takeSleepLock()
{
    if (m_lockPending || m_sleepLock.isValid())
        co_return;
    m_lockPending = true;
    QPointer<ProviderHost> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Path, login1Manager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("quelmo") << QStringLiteral("Closing connections before sleep")
         << QStringLiteral("delay");
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply =
        co_await QDBusPendingReply<QDBusUnixFileDescriptor>(QDBusConnection::systemBus().asyncCall(call));
    if (!self)
        co_return;
    m_lockPending = false;
    if (reply.isError()) {
        log().notice(QStringLiteral("No sleep delay lock: %1").arg(reply.error().message()));
        co_return;
    }
    // Sleep may have begun meanwhile: then the lock is not wanted until wake.
    if (!m_wantSleep)
        m_sleepLock = reply.value();
}

} // namespace quelmo
