#include "ConsoleUser.h"

#include "FileGuard.h"
#include "OffLoop.h"
#include "SystemBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>

#include <QCoroDBusPendingReply>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace quelmo {

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");

QDBusMessage propertyGet(const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(login1Service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << interface << name;
    return call;
}

// Both properties used are structs whose first or second member is wanted: ActiveSession (so)
// and User (uo).
QCoro::Task<std::optional<QDBusArgument>> getStruct(QDBusConnection bus, QString path, QString interface, QString name)
{
    const QDBusPendingReply<QDBusVariant> reply =
        co_await QDBusPendingReply<QDBusVariant>(bus.asyncCall(propertyGet(path, interface, name), 2000));
    if (reply.isError())
        co_return std::nullopt;
    const QVariant value = reply.value().variant();
    if (!value.canConvert<QDBusArgument>())
        co_return std::nullopt;
    co_return value.value<QDBusArgument>();
}

const QString seat0Path = QStringLiteral("/org/freedesktop/login1/seat/seat0");

// What logind says of seat0: whether it answered at all, and the uid of its active session's
// user (none when the seat has no active session).
struct LogindAnswer {
    bool answered = false;
    std::optional<uint> uid;
};

// Asked only over a connection already made: a bus that is not there yet is no answer.
QCoro::Task<LogindAnswer> logindSeatUser()
{
    SystemBus::instance().ensureConnected();
    const std::optional<QDBusConnection> connection = SystemBus::instance().connection();
    if (!connection)
        co_return LogindAnswer{};
    QDBusConnection bus = *connection;
    const auto session = co_await getStruct(bus, seat0Path, QStringLiteral("org.freedesktop.login1.Seat"), QStringLiteral("ActiveSession"));
    if (!session || session->currentType() != QDBusArgument::StructureType)
        co_return LogindAnswer{};
    QString sessionId;
    QDBusObjectPath sessionPath;
    session->beginStructure();
    *session >> sessionId >> sessionPath;
    session->endStructure();
    if (sessionId.isEmpty() || sessionPath.path().isEmpty() || sessionPath.path() == QLatin1String("/"))
        co_return LogindAnswer{true, std::nullopt}; // no active session on the seat

    const auto user = co_await getStruct(bus, sessionPath.path(), QStringLiteral("org.freedesktop.login1.Session"),
                                         QStringLiteral("User"));
    if (!user || user->currentType() != QDBusArgument::StructureType)
        co_return LogindAnswer{true, std::nullopt}; // the session ended meanwhile
    uint uid = 0;
    QDBusObjectPath userPath;
    user->beginStructure();
    *user >> uid >> userPath;
    user->endStructure();
    co_return LogindAnswer{true, uid};
}

QCoro::Task<std::optional<uint>> logindActiveUid()
{
    const LogindAnswer answer = co_await logindSeatUser();
    co_return answer.uid;
}

std::optional<uint> parseUid(const QByteArray& text)
{
    bool ok = false;
    const uint uid = text.trimmed().toUInt(&ok);
    return ok ? std::optional(uid) : std::nullopt;
}

} // namespace

std::optional<ConsoleUser> ConsoleUser::forUid(uint uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return ConsoleUser{uid, QString::fromLocal8Bit(found->pw_name), QString::fromLocal8Bit(found->pw_dir)};
}

std::optional<uint> ConsoleUser::activeUidInSeatFile(const QByteArray& text)
{
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith("ACTIVE_UID="))
            return parseUid(line.mid(int(sizeof "ACTIVE_UID=") - 1));
    return std::nullopt;
}

std::optional<ConsoleUser> ConsoleUser::current(const Sources& sources)
{
    std::optional<ConsoleUser> user;
    if (!sources.seatFile.isEmpty()) {
        const GuardedRead seat = readGuardedFile(sources.seatFile, 64 * 1024);
        if (const auto uid = activeUidInSeatFile(seat.data))
            user = forUid(*uid);
    }
    if (!user && sources.useSudoUid)
        if (const auto uid = parseUid(qgetenv("SUDO_UID")))
            user = forUid(*uid);
    if (!user && sources.useProcessUser)
        user = forUid(uint(::getuid()));
    return user;
}

QCoro::Task<std::optional<ConsoleUser>> ConsoleUser::find(Sources sources)
{
    if (sources.useLogind)
        if (const auto uid = co_await logindActiveUid())
            if (auto user = forUid(*uid))
                co_return user;
    co_return current(sources);
}

ConsoleUserWatcher::ConsoleUserWatcher(QString seatFile, QObject* parent) : QObject(parent), m_seatFile(std::move(seatFile)) {}

ConsoleUserWatcher::~ConsoleUserWatcher() = default;

void ConsoleUserWatcher::start()
{
    if (m_seatWatcher)
        return;
    // Until the bus answers, the seat file says who is at the console; then logind is asked again
    // and followed.
    SystemBus& bus = SystemBus::instance();
    connect(&bus, &SystemBus::connected, this, &ConsoleUserWatcher::onBusConnected);
    bus.ensureConnected();
    if (bus.connection())
        followSeat();
    // logind rewrites the seat file (by rename) whenever the seat changes.
    m_seatWatcher = new QFileSystemWatcher(this);
    if (!m_seatFile.isEmpty() && QFileInfo(m_seatFile).absoluteDir().exists())
        m_seatWatcher->addPath(QFileInfo(m_seatFile).absolutePath());
    connect(m_seatWatcher, &QFileSystemWatcher::directoryChanged, this, &ConsoleUserWatcher::onSeatChanged);
    lookUp();
}

void ConsoleUserWatcher::onSeatChanged()
{
    lookUp();
}

void ConsoleUserWatcher::onBusConnected()
{
    followSeat();
    lookUp();
}

void ConsoleUserWatcher::followSeat()
{
    if (const std::optional<QDBusConnection> bus = SystemBus::instance().connection())
        QDBusConnection(*bus).connect(login1Service, seat0Path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                      QStringLiteral("PropertiesChanged"), this, SLOT(onSeatChanged()));
}

// One look-up at a time; a change during one makes it look again once it is done.
QCoro::Task<> ConsoleUserWatcher::lookUp()
{
    if (m_lookingUp) {
        m_again = true;
        co_return;
    }
    m_lookingUp = true;
    QPointer<ConsoleUserWatcher> self(this);
    do {
        m_again = false;
        const LogindAnswer logind = co_await logindSeatUser();
        if (!self)
            co_return;
        // The account database may be slow (a directory service): looked up off the loop.
        const auto lookUpAccount = [logind, seatFile = m_seatFile] {
            std::optional<uint> uid = logind.uid;
            if (!logind.answered)
                uid = ConsoleUser::activeUidInSeatFile(readGuardedFile(seatFile, 64 * 1024).data);
            return uid ? ConsoleUser::forUid(*uid) : std::nullopt;
        };
        auto lookingUp = offLoop(lookUpAccount);
        const std::optional<ConsoleUser> user = co_await lookingUp;
        if (!self)
            co_return;
        const bool changed = !m_answered || user != m_user;
        m_user = user;
        m_answered = true;
        if (changed)
            emit userChanged();
        if (!self)
            co_return;
    } while (m_again);
    m_lookingUp = false;
}

} // namespace quelmo
