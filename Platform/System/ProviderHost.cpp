#include "ProviderHost.h"

#include <Logger.h>

#include <Settings.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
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
    : QObject(parent), m_store(&store), m_kind(kind), m_provider(provider)
{
}

ProviderHost::ProviderHost(UserConfigurations users, SystemConfigKind kind, Provider& provider, QObject* parent)
    : QObject(parent), m_users(std::move(users)), m_kind(kind), m_provider(provider)
{
}

std::unique_ptr<ProviderHost> ProviderHost::forDaemon(const QString& systemConfigDir, const QString& stateDir,
                                                     SystemConfigKind kind, Provider& provider)
{
    std::unique_ptr<ProviderHost> host;
    if (!systemConfigDir.isEmpty() || ::geteuid() != 0) {
        auto store = std::make_unique<SystemConfigStore>(systemConfigDir.isEmpty() ? SystemConfigStore::defaultDirectory() : systemConfigDir);
        host = std::make_unique<ProviderHost>(*store, kind, provider);
        host->m_ownStore = std::move(store);
    } else {
        auto console = std::make_unique<ConsoleUserWatcher>();
        QString remembered = SystemConfigStore::fileName(kind);
        remembered.replace(QLatin1String(".json"), QLatin1String(".user"));
        host = std::make_unique<ProviderHost>(UserConfigurations{console.get(), QDir(stateDir).filePath(remembered)}, kind, provider);
        host->m_ownStore = std::move(console);
    }
    return host;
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
    if (m_store) {
        connect(m_store, &SystemConfigStore::changed, this, [this](SystemConfigKind kind) {
            if (kind == m_kind)
                schedule();
        });
    } else if (m_users->console) {
        connect(m_users->console, &ConsoleUserWatcher::userChanged, this, &ProviderHost::schedule);
        m_users->console->start();
    }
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
                const StopReason reason = co_await terminationReason();
                if (!self)
                    co_return;
                co_await m_provider.stop(int(reason));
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
            const Decision decision = co_await decide();
            if (!self)
                co_return;
            if (decision.keep)
                continue;
            if (m_running && !(decision.chosen && isOwner(*decision.chosen))) {
                co_await m_provider.stop(int(decision.stopReason));
                if (!self)
                    co_return;
                setRunning(false);
                // Switched off or removed by its user: nothing to restore after a reboot.
                if (m_owner && decision.stopReason != StopReason::UserSwitch)
                    forget(*m_owner);
            }
            if (!m_running && decision.chosen && !m_terminating) {
                m_owner = decision.chosen->user;
                const QString error = co_await m_provider.start();
                if (!self)
                    co_return;
                if (error.isEmpty()) {
                    setRunning(true);
                    if (m_owner)
                        remember(*m_owner);
                } else {
                    log().error(QStringLiteral("Provider failed to start: %1").arg(error));
                    emit startFailed(error);
                }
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

// Why SIGTERM came: logind announced a shutdown; or the service manager's job on this process's
// unit is a restart (systemctl restart, a package upgrade restarting it); else someone stops the
// service.
QCoro::Task<StopReason> ProviderHost::terminationReason()
{
    if (m_shuttingDown)
        co_return StopReason::None;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        co_return StopReason::UserInitiated;
    const QString systemd = QStringLiteral("org.freedesktop.systemd1");
    QDBusMessage unitCall = QDBusMessage::createMethodCall(systemd, QStringLiteral("/org/freedesktop/systemd1"),
                                                           QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("GetUnitByPID"));
    unitCall << uint(QCoreApplication::applicationPid());
    const QDBusPendingReply<QDBusObjectPath> unit = co_await QDBusPendingReply<QDBusObjectPath>(bus.asyncCall(unitCall, 2000));
    if (unit.isError())
        co_return StopReason::UserInitiated;

    const auto property = [&](const QString& path, const QString& interface, const QString& name) {
        QDBusMessage call = QDBusMessage::createMethodCall(systemd, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << interface << name;
        return QDBusPendingReply<QDBusVariant>(bus.asyncCall(call, 2000));
    };
    const QDBusPendingReply<QDBusVariant> job =
        co_await property(unit.value().path(), QStringLiteral("org.freedesktop.systemd1.Unit"), QStringLiteral("Job"));
    if (job.isError() || !job.value().variant().canConvert<QDBusArgument>())
        co_return StopReason::UserInitiated;
    uint jobId = 0;
    QDBusObjectPath jobPath;
    const QDBusArgument jobStruct = job.value().variant().value<QDBusArgument>();
    jobStruct.beginStructure();
    jobStruct >> jobId >> jobPath;
    jobStruct.endStructure();
    if (jobId == 0 || jobPath.path() == QLatin1String("/"))
        co_return StopReason::UserInitiated;

    const QDBusPendingReply<QDBusVariant> type =
        co_await property(jobPath.path(), QStringLiteral("org.freedesktop.systemd1.Job"), QStringLiteral("JobType"));
    if (type.isError())
        co_return StopReason::UserInitiated;
    const QString jobType = type.value().variant().toString();
    if (jobType == QLatin1String("restart") || jobType == QLatin1String("try-restart")) {
        log().info(QStringLiteral("Stopped for a restart of the service"));
        co_return StopReason::AppUpdate;
    }
    co_return StopReason::UserInitiated;
}

QList<ProviderHost::Candidate> ProviderHost::candidates()
{
    if (m_store)
        return {Candidate{std::nullopt, m_store}};
    QList<Candidate> list;
    if (m_users->console && m_users->console->user())
        list << Candidate{m_users->console->user(), storeFor(*m_users->console->user())};
    if (const auto remembered = rememberedUser(m_users->rememberedUserFile); remembered && (list.isEmpty() || list.first().user != remembered))
        list << Candidate{remembered, storeFor(*remembered)};
    // The running owner's folder stays watched, whoever else comes and goes.
    for (auto it = m_userStores.begin(); it != m_userStores.end();) {
        const bool wanted = std::any_of(list.cbegin(), list.cend(), [&](const Candidate& c) { return c.user->uid == it.key(); })
            || (m_running && m_owner && m_owner->uid == it.key());
        if (wanted) {
            ++it;
        } else {
            it.value()->deleteLater(); // it may be the one whose signal got us here
            it = m_userStores.erase(it);
        }
    }
    return list;
}

SystemConfigStore* ProviderHost::storeFor(const ConsoleUser& user)
{
    const QString directory = m_users->directoryFor(user);
    SystemConfigStore*& store = m_userStores[user.uid];
    if (store && store->directory() != QDir::cleanPath(QDir(directory).absolutePath())) {
        store->deleteLater();
        store = nullptr;
    }
    if (!store) {
        store = new SystemConfigStore(directory, this);
        connect(store, &SystemConfigStore::changed, this, [this](SystemConfigKind kind) {
            if (kind == m_kind)
                schedule();
        });
    }
    return store;
}

bool ProviderHost::isOwner(const Candidate& candidate) const
{
    if (m_store)
        return true;
    return m_owner && candidate.user && m_owner->uid == candidate.user->uid;
}

// The first candidate whose configuration is enabled; the running owner's own state, read on
// the way, says why it stops when it is not chosen.
QCoro::Task<ProviderHost::Decision> ProviderHost::decide()
{
    Decision decision;
    if (m_users && m_users->console && !m_users->console->hasAnswered())
        co_return Decision{std::nullopt, StopReason::UserSwitch, true}; // asked again once it has
    for (const Candidate& candidate : candidates()) {
        const SystemConfigStore::LoadResult loaded = candidate.store->loadNow(m_kind);
        const bool owner = m_running && isOwner(candidate);
        if (!loaded.error.isEmpty()) {
            log().error(loaded.error);
            if (owner) {
                decision.keep = true;
                co_return decision;
            }
            continue;
        }
        if (loaded.configuration && loaded.configuration->enabled) {
            decision.chosen = candidate;
            co_return decision;
        }
        if (owner)
            decision.stopReason = loaded.configuration ? StopReason::ConfigurationDisabled : StopReason::ConfigurationRemoved;
    }
    co_return decision;
}

std::optional<ConsoleUser> ProviderHost::rememberedUser(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const ConfigFile file = ConfigFile::read(path);
    bool ok = false;
    const uint uid = file.values.value(QStringLiteral("uid")).toUInt(&ok);
    if (!file.error.isEmpty() || !ok)
        return std::nullopt;
    auto user = ConsoleUser::forUid(uid);
    // A uid given to someone else since is not the user who had protection on.
    if (!user || user->name != file.values.value(QStringLiteral("name")))
        return std::nullopt;
    return user;
}

void ProviderHost::remember(const ConsoleUser& user)
{
    if (!m_users || m_users->rememberedUserFile.isEmpty() || rememberedUser(m_users->rememberedUserFile) == user)
        return;
    const QString path = m_users->rememberedUserFile;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QStringLiteral("uid=%1\nname=%2\n").arg(user.uid).arg(user.name).toUtf8()) < 0 || !file.commit())
        log().error(QStringLiteral("Cannot remember the protected user in %1: %2").arg(path, file.errorString()));
}

void ProviderHost::forget(const ConsoleUser& user)
{
    if (!m_users || m_users->rememberedUserFile.isEmpty())
        return;
    if (const auto remembered = rememberedUser(m_users->rememberedUserFile); remembered && remembered->uid != user.uid)
        return;
    QFile::remove(m_users->rememberedUserFile);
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
