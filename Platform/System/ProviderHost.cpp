/*
 * Hosts one provider in a daemon: it decides from configuration files whether the provider runs
 * and for which user, and drives it through start, stop, sleep and wake. With a SystemConfigStore
 * it uses that one store; otherwise it uses per-user stores for the console user and for the users
 * in a remembered-users table. Configuration changes, console-user changes, logind's sleep signal
 * and SIGTERM or SIGINT each set a flag and call drive, the only coroutine that calls the
 * provider, which handles them one at a time. run must be called once to connect these sources.
 * decide reads the remembered users and the configuration files on blockingWorkPool threads, and
 * terminationReason asks systemd whether a stop is part of a restart.
 */
#include "ProviderHost.h"

#include "OffLoop.h"
#include "SystemBus.h"

#include <Logger.h>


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

// One logger, built on first use, is shared by the whole file.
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
// These are the hosts registered by run. Each host's destructor removes it, and the QPointer also
// skips a host that is already gone.
QList<QPointer<ProviderHost>>& hostsToTerminate()
{
    static QList<QPointer<ProviderHost>> hosts;
    return hosts;
}

// The handler only writes one byte to the socket pair and restores errno, so the interrupted code
// sees its errno unchanged.
void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// The first call creates the socket pair and the notifier and installs the handlers; when the pair
// is already open, a call only registers the host.
void watchTerminationSignals(ProviderHost* host)
{
    hostsToTerminate().append(host);
    if (signalPipe[0] >= 0)
        return;
    // The ends are non-blocking, so the handler's write never blocks when the pair is full, and
    // the drain loop below ends once it is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        log().error(QStringLiteral("Cannot watch for termination signals"));
        return;
    }
    // The notifier is parented to the application object and lives as long as it does.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buffer[64];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        // Several signals drained in one batch cause a single terminate call on each live host.
        for (const QPointer<ProviderHost>& host : std::as_const(hostsToTerminate()))
            if (host)
                host->terminate();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

// Single-store mode: m_users stays empty, and every branch below tests m_store first.
ProviderHost::ProviderHost(SystemConfigStore& store, SystemConfigKind kind, Provider& provider, QObject* parent)
    : QObject(parent), m_store(&store), m_kind(kind), m_provider(provider)
{
}

// Per-user mode: m_store stays null, and candidates come from the console watcher and the
// remembered-users file.
ProviderHost::ProviderHost(UserConfigurations users, SystemConfigKind kind, Provider& provider, QObject* parent)
    : QObject(parent), m_users(std::move(users)), m_kind(kind), m_provider(provider)
{
}

std::unique_ptr<ProviderHost> ProviderHost::forDaemon(const QString& systemConfigDir, const QString& stateDir,
                                                     SystemConfigKind kind, Provider& provider)
{
    std::unique_ptr<ProviderHost> host;
    // A given directory, or a daemon not running as root, uses one store, in the default directory
    // when none is given. Only root without a directory follows the console user.
    if (!systemConfigDir.isEmpty() || ::geteuid() != 0) {
        auto store = std::make_unique<SystemConfigStore>(systemConfigDir.isEmpty() ? SystemConfigStore::defaultDirectory() : systemConfigDir);
        host = std::make_unique<ProviderHost>(*store, kind, provider);
        // The store object stays where it is after the move, so the reference the host already
        // holds stays valid; m_ownStore keeps it alive as long as the host.
        host->m_ownStore = std::move(store);
    } else {
        auto console = std::make_unique<ConsoleUserWatcher>();
        QString remembered = SystemConfigStore::fileName(kind);
        // The table is named after the kind's configuration file with ".json" replaced by ".user",
        // and it is placed in stateDir.
        remembered.replace(QLatin1String(".json"), QLatin1String(".user"));
        host = std::make_unique<ProviderHost>(UserConfigurations{console.get(), QDir(stateDir).filePath(remembered)}, kind, provider);
        host->m_ownStore = std::move(console);
    }
    return host;
}

ProviderHost::~ProviderHost()
{
    // The host is unregistered so that the signal handler's list does not keep it.
    hostsToTerminate().removeAll(this);
}

void ProviderHost::run()
{
    // run takes effect once; later calls return at once.
    if (m_started)
        return;
    m_started = true;
    // The signal sources are connected before the first schedule, so a change that arrives during
    // the first decision still marks the configuration dirty.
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

    // The provider starts without the bus: sleep and shutdown are followed once it answers.
    SystemBus& bus = SystemBus::instance();
    // connected fires again after a reconnect, so logind is followed anew each time the bus comes
    // back; if the bus is already up, it is followed now.
    connect(&bus, &SystemBus::connected, this, &ProviderHost::followLogind);
    bus.ensureConnected();
    if (bus.connection())
        followLogind();
    // The first decision is made right away, with or without the bus.
    schedule();
}

void ProviderHost::followLogind()
{
    std::optional<QDBusConnection> bus = SystemBus::instance().connection();
    if (!bus)
        return;
    // The sleep lock is taken only when the PrepareForSleep subscription succeeds, because only
    // that signal lets drive release the lock.
    if (bus->connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(onPrepareForSleep(bool)))) {
        takeSleepLock();
    }
    bus->connect(login1Service, login1Path, login1Manager, QStringLiteral("PrepareForShutdown"), this,
                 SLOT(onPrepareForShutdown(bool)));
}

void ProviderHost::terminate()
{
    // drive checks this flag before anything else, so termination wins over pending configuration
    // work.
    m_terminating = true;
    schedule();
}

void ProviderHost::onPrepareForSleep(bool goingToSleep)
{
    m_wantSleep = goingToSleep;
    // After resume the old lock has been dropped, so a new one is requested for the next sleep.
    if (!goingToSleep)
        takeSleepLock(); // for the next sleep
    drive();
}

void ProviderHost::schedule()
{
    // The flag makes the running or next drive loop read the configuration again.
    m_configDirty = true;
    drive();
}

void ProviderHost::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    // A stopped provider is no longer asleep, so a later wake event does not call wake on it.
    if (!running)
        m_asleep = false;
    emit runningChanged(running);
}

// The one place that calls the provider. A second call while one runs only leaves its flags for
// the running loop to pick up, so provider calls never overlap.
QCoro::Task<> ProviderHost::drive()
{
    // A nested call returns at once; each branch below ends in continue, so the running loop sees
    // any flag the nested call set.
    if (m_driving)
        co_return;
    m_driving = true;
    // After each await the host may be gone; then the coroutine returns without touching a member.
    QPointer<ProviderHost> self(this);

    for (;;) {
        // When terminating, the provider is stopped with the reason from systemd or logind, and
        // then the application quits even if configuration work is pending.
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
            // nullopt means no decision yet (no console answer, or the host is gone); the loop
            // goes on to the sleep and wake checks.
            const std::optional<Decision> decided = co_await decide();
            if (!self)
                co_return;
            if (!decided)
                continue;
            m_decided = true;
            const Decision& decision = *decided;
            // keep is set when the running owner's file cannot be read; the provider is left as it
            // is.
            if (decision.keep)
                continue;
            // Stops when nothing is chosen or the chosen candidate is not the running owner.
            // Example: uid 1000 runs and uid 1001's configuration is chosen, so the provider stops
            // here and starts below for uid 1001. In single-store mode isOwner is always true, so
            // a chosen configuration never stops it.
            if (m_running && !(decision.chosen && isOwner(*decision.chosen))) {
                co_await m_provider.stop(int(decision.stopReason));
                if (!self)
                    co_return;
                setRunning(false);
                // Switched off or removed by its user: nothing to restore after a reboot.
                if (m_owner && decision.stopReason != StopReason::UserSwitch)
                    forget(*m_owner);
            }
            // m_terminating is checked again because a signal may have arrived during the stop.
            // m_owner is set before start so that remember sees it; it is nullopt in single-store
            // mode.
            if (!m_running && decision.chosen && !m_terminating) {
                m_owner = decision.chosen->user;
                const QString error = co_await m_provider.start();
                if (!self)
                    co_return;
                // On failure the provider stays stopped and the error is emitted; the next
                // schedule tries again.
                if (error.isEmpty()) {
                    setRunning(true);
                    if (m_owner)
                        remember(*m_owner);
                } else {
                    log().error(QStringLiteral("Provider failed to start: %1").arg(error));
                    emit startFailed(error);
                }
            }
            // The loop starts over so that flags raised during the awaits are handled.
            continue;
        }

        // The provider sleeps once per sleep cycle; m_asleep prevents a second call.
        if (m_wantSleep && m_running && !m_asleep) {
            co_await m_provider.sleep();
            if (!self)
                co_return;
            m_asleep = true;
            continue;
        }
        // The lock is dropped whether or not the provider was running, so logind can go ahead.
        if (m_wantSleep)
            m_sleepLock = {}; // done: the machine may go to sleep now
        // After resume, wake is called once for a provider that went to sleep.
        if (!m_wantSleep && m_asleep) {
            m_asleep = false;
            m_provider.wake();
            continue;
        }
        break;
    }
    // The loop leaves only when no flag is left to handle.
    m_driving = false;
    // Before the first decision nothing is settled, whatever the provider is doing.
    if (m_decided)
        emit settled();
}

// Why SIGTERM came: logind announced a shutdown; or the service manager's job on this process's
// unit is a restart (systemctl restart, a package upgrade restarting it); else someone stops the
// service.
QCoro::Task<StopReason> ProviderHost::terminationReason()
{
    // When a shutdown has been announced the reason is None. Every failed lookup below falls back
    // to UserInitiated.
    if (m_shuttingDown)
        co_return StopReason::None;
    const std::optional<QDBusConnection> connection = SystemBus::instance().connection();
    if (!connection)
        co_return StopReason::UserInitiated;
    QDBusConnection bus = *connection;
    const QString systemd = QStringLiteral("org.freedesktop.systemd1");
    QDBusMessage unitCall = QDBusMessage::createMethodCall(systemd, QStringLiteral("/org/freedesktop/systemd1"),
                                                           QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("GetUnitByPID"));
    // Asks for the unit that holds this process; each call below waits at most 2000 ms.
    unitCall << uint(QCoreApplication::applicationPid());
    const QDBusPendingReply<QDBusObjectPath> unit = co_await QDBusPendingReply<QDBusObjectPath>(bus.asyncCall(unitCall, 2000));
    if (unit.isError())
        co_return StopReason::UserInitiated;

    // The helper reads one property through org.freedesktop.DBus.Properties.Get. It captures bus
    // by reference, which lives in this coroutine's frame.
    const auto property = [&](const QString& path, const QString& interface, const QString& name) {
        QDBusMessage call = QDBusMessage::createMethodCall(systemd, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << interface << name;
        return QDBusPendingReply<QDBusVariant>(bus.asyncCall(call, 2000));
    };
    // Unit.Job is a (job id, job path) struct; an id of 0 or the path "/" means that no job is
    // pending.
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
    // Only restart and try-restart jobs count as AppUpdate; a stop job or any other job type is
    // UserInitiated.
    if (jobType == QLatin1String("restart") || jobType == QLatin1String("try-restart")) {
        log().info(QStringLiteral("Stopped for a restart of the service"));
        co_return StopReason::AppUpdate;
    }
    co_return StopReason::UserInitiated;
}

QList<ProviderHost::Candidate> ProviderHost::candidates(const QList<ConsoleUser>& remembered)
{
    // Single-store mode has exactly one candidate, with no user.
    if (m_store)
        return {Candidate{std::nullopt, m_store}};
    QList<Candidate> list;
    // The console user comes first, then the remembered users in table order, skipping uids
    // already in the list; decide picks the first enabled one in this order.
    if (m_users->console && m_users->console->user())
        list << Candidate{m_users->console->user(), storeFor(*m_users->console->user())};
    for (const ConsoleUser& user : remembered) {
        if (std::none_of(list.cbegin(), list.cend(), [&](const Candidate& c) { return c.user->uid == user.uid; }))
            list << Candidate{user, storeFor(user)};
    }
    // The running owner's folder stays watched, whoever else comes and goes.
    for (auto it = m_userStores.begin(); it != m_userStores.end();) {
        // A store is kept while its uid is a candidate or is the running owner, so the owner's
        // changes still reach schedule.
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
    // The store is rebuilt when the user's directory has changed; the new path is cleaned and made
    // absolute before the comparison.
    if (store && store->directory() != QDir::cleanPath(QDir(directory).absolutePath())) {
        store->deleteLater();
        store = nullptr;
    }
    if (!store) {
        // A root daemon reads only what the user (or root) put in the user's folder.
        store = new SystemConfigStore(directory, user.uid, this);
        // Each per-user store triggers schedule only for this host's kind.
        connect(store, &SystemConfigStore::changed, this, [this](SystemConfigKind kind) {
            if (kind == m_kind)
                schedule();
        });
    }
    return store;
}

bool ProviderHost::isOwner(const Candidate& candidate) const
{
    // In single-store mode every candidate is the owner. In per-user mode the uids must match, and
    // there is no owner before the first start.
    if (m_store)
        return true;
    return m_owner && candidate.user && m_owner->uid == candidate.user->uid;
}

// The first candidate whose configuration is enabled; the running owner's own state, read on
// the way, says why it stops when it is not chosen. Accounts and users' folders are read away
// from the event loop: a slow home folder must not hold up the daemon's work.
QCoro::Task<std::optional<ProviderHost::Decision>> ProviderHost::decide()
{
    Decision decision;
    if (m_users && m_users->console && !m_users->console->hasAnswered())
        co_return std::nullopt; // asked again once it has
    // Each await below can outlive the host, so self is checked after each one.
    QPointer<ProviderHost> self(this);
    QList<ConsoleUser> remembered;
    if (m_users && !m_users->rememberedUserFile.isEmpty()) {
        // The lambda copies the path, so the worker thread reads no member. Work and task are
        // named before the await, as OffLoop.h requires.
        const auto lookUpRemembered = [path = m_users->rememberedUserFile] { return rememberedUsers(path); };
        auto lookingUp = offLoop(lookUpRemembered);
        remembered = co_await lookingUp;
        if (!self)
            co_return std::nullopt;
    }
    // candidates runs on the event loop's thread after the await because it changes m_userStores.
    const QList<Candidate> list = candidates(remembered);
    // Paths and owners are copied for the worker, which must not touch the stores.
    QList<std::pair<QString, std::optional<uint>>> files;
    for (const Candidate& candidate : list)
        files.append(std::pair(candidate.store->filePath(m_kind), candidate.store->owner()));
    const auto readFiles = [files] {
        QList<SystemConfigStore::LoadResult> out;
        for (const auto& [path, owner] : files)
            out << SystemConfigStore::loadFile(path, owner);
        return out;
    };
    auto reading = offLoop(readFiles);
    const QList<SystemConfigStore::LoadResult> results = co_await reading;
    if (!self)
        co_return std::nullopt;
    // results has one entry per candidate, in list order, because readFiles loads one file for
    // each.
    for (qsizetype i = 0; i < list.size(); ++i) {
        const Candidate& candidate = list[i];
        const SystemConfigStore::LoadResult& loaded = results[i];
        const bool owner = m_running && isOwner(candidate);
        // An unreadable file keeps a running owner as it is; for anyone else it is only logged and
        // skipped.
        if (!loaded.error.isEmpty()) {
            log().error(loaded.error);
            if (owner) {
                decision.keep = true;
                co_return decision;
            }
            continue;
        }
        // The first enabled configuration wins. Example: if the console user's configuration is
        // disabled and a remembered user's is enabled, the remembered user is chosen.
        if (loaded.configuration && loaded.configuration->enabled) {
            decision.chosen = candidate;
            co_return decision;
        }
        // The running owner's own state sets the stop reason; a later candidate can still be
        // chosen, and if none is, drive stops with this reason.
        if (owner)
            decision.stopReason = loaded.configuration ? StopReason::ConfigurationDisabled : StopReason::ConfigurationRemoved;
    }
    co_return decision;
}

namespace {

// The table of remembered users: one "uid:name" line each, most recent first. A file of the
// earlier form ("uid=" and "name=" lines, one user) reads as a table of that user.
struct RememberedEntry {
    uint uid = 0;
    QString name;
};

QList<RememberedEntry> readRememberedTable(const QString& path)
{
    QList<RememberedEntry> entries;
    QFile file(path);
    // A missing or unreadable file gives an empty table.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return entries;
    std::optional<uint> earlierUid;
    QString earlierName;
    // Empty names are dropped and a repeated uid keeps its first line, which is the most recent.
    const auto add = [&entries](uint uid, const QString& name) {
        if (!name.isEmpty() && std::none_of(entries.cbegin(), entries.cend(), [&](const RememberedEntry& e) { return e.uid == uid; }))
            entries << RememberedEntry{uid, name};
    };
    // At most 64 KiB of the file is read.
    for (const QByteArray& raw : file.read(64 * 1024).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        bool ok = false;
        if (line.startsWith(QLatin1String("uid="))) {
            if (const uint uid = line.mid(4).toUInt(&ok); ok)
                earlierUid = uid;
        } else if (line.startsWith(QLatin1String("name="))) {
            earlierName = line.mid(5);
        } else if (const qsizetype colon = line.indexOf(QLatin1Char(':')); colon > 0) {
            if (const uint uid = line.left(colon).toUInt(&ok); ok)
                add(uid, line.mid(colon + 1));
        }
    }
    // The earlier form's user is added last, and only when a name was given.
    if (earlierUid)
        add(*earlierUid, earlierName);
    // The table is capped at maxRememberedUsers entries.
    return entries.mid(0, ProviderHost::maxRememberedUsers);
}

QString writeRememberedTable(const QString& path, const QList<RememberedEntry>& entries)
{
    // An empty table removes the file; a file that is already absent also counts as success.
    if (entries.isEmpty())
        return QFile::remove(path) || !QFile::exists(path) ? QString() : QStringLiteral("cannot remove it");
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray text;
    for (const RememberedEntry& entry : entries)
        text += QByteArray::number(entry.uid) + ':' + entry.name.toUtf8() + '\n';
    // QSaveFile writes to a temporary file and commit replaces the old one, so a reader sees
    // either the old table or the new one.
    QSaveFile file(path);
    // An empty return means success; otherwise it is the file's error text.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit())
        return file.errorString();
    return {};
}

} // namespace

QList<ConsoleUser> ProviderHost::rememberedUsers(const QString& path)
{
    QList<ConsoleUser> users;
    for (const RememberedEntry& entry : readRememberedTable(path)) {
        // A uid given to someone else since is not the user who had protection on.
        if (auto user = ConsoleUser::forUid(entry.uid); user && user->name == entry.name)
            users << *user;
    }
    return users;
}

std::optional<ConsoleUser> ProviderHost::rememberedUser(const QString& path)
{
    const QList<ConsoleUser> users = rememberedUsers(path);
    // Gives the most recent remembered user that still matches its account, or nullopt.
    return users.isEmpty() ? std::nullopt : std::optional(users.first());
}

void ProviderHost::remember(const ConsoleUser& user)
{
    // Single-store mode, or a host with no table file, remembers nothing.
    if (!m_users || m_users->rememberedUserFile.isEmpty())
        return;
    QList<RememberedEntry> entries = readRememberedTable(m_users->rememberedUserFile);
    // A user already first in the table causes no write.
    if (!entries.isEmpty() && entries.first().uid == user.uid && entries.first().name == user.name)
        return;
    // The user moves to the front: with a table of [B, A], remembering A gives [A, B], trimmed to
    // maxRememberedUsers.
    entries.removeIf([&](const RememberedEntry& e) { return e.uid == user.uid; });
    entries.prepend(RememberedEntry{user.uid, user.name});
    if (const QString error = writeRememberedTable(m_users->rememberedUserFile, entries.mid(0, maxRememberedUsers)); !error.isEmpty())
        log().error(QStringLiteral("Cannot remember the protected user in %1: %2").arg(m_users->rememberedUserFile, error));
}

// Only the user's own entry goes: the others' protection is theirs to switch.
void ProviderHost::forget(const ConsoleUser& user)
{
    if (!m_users || m_users->rememberedUserFile.isEmpty())
        return;
    QList<RememberedEntry> entries = readRememberedTable(m_users->rememberedUserFile);
    // removeIf returns the number removed; when the user is not in the table nothing is written.
    // An emptied table removes the file.
    if (entries.removeIf([&](const RememberedEntry& e) { return e.uid == user.uid; }) == 0)
        return;
    if (const QString error = writeRememberedTable(m_users->rememberedUserFile, entries); !error.isEmpty())
        log().error(QStringLiteral("Cannot forget the protected user in %1: %2").arg(m_users->rememberedUserFile, error));
}

QCoro::Task<> ProviderHost::takeSleepLock()
{
    // Only one request at a time, and none while a lock is held.
    if (m_lockPending || m_sleepLock.isValid())
        co_return;
    const std::optional<QDBusConnection> bus = SystemBus::instance().connection();
    if (!bus)
        co_return; // taken once the bus is back
    // The pending flag stops a second call during the await from sending a second Inhibit.
    m_lockPending = true;
    QPointer<ProviderHost> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, login1Path, login1Manager, QStringLiteral("Inhibit"));
    // These are logind's Inhibit arguments: what is inhibited, who, why, and the delay mode, which
    // holds sleep back until the returned descriptor is closed.
    call << QStringLiteral("sleep") << QStringLiteral("quelmo") << QStringLiteral("Closing connections before sleep")
         << QStringLiteral("delay");
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply =
        co_await QDBusPendingReply<QDBusUnixFileDescriptor>(QDBusConnection(*bus).asyncCall(call));
    if (!self)
        co_return;
    // If sleep began during the request, the descriptor is not stored and goes away with the
    // reply; the wake event asks for a new one.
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
