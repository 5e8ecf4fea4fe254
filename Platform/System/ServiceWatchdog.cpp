#include "ServiceWatchdog.h"

#include <Logger.h>

#include <cstring>
#include <utility>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("watchdog"));
    return logger;
}

QByteArray takeEnvironment(const char* name)
{
    const QByteArray value = qgetenv(name);
    qunsetenv(name);
    return value;
}

} // namespace

ServiceWatchdog::ServiceWatchdog(QObject* parent) : QObject(parent)
{
    m_socket = takeEnvironment("NOTIFY_SOCKET");
    const QByteArray usec = takeEnvironment("WATCHDOG_USEC");
    const QByteArray pid = takeEnvironment("WATCHDOG_PID");
    bool ok = false;
    const qulonglong interval = usec.toULongLong(&ok);
    // The variables may have been inherited from a parent the watchdog is meant for.
    if (m_socket.isEmpty() || !ok || interval == 0 || (!pid.isEmpty() && pid.toLongLong() != ::getpid()))
        return;
    connect(&m_timer, &QTimer::timeout, this, [this] { notify("WATCHDOG=1"); });
    m_timer.setTimerType(Qt::PreciseTimer);
    // A third of the interval: a loop held up for a moment (a busy machine) is not taken for a hung one.
    m_interval = std::chrono::milliseconds(std::max<qulonglong>(interval / 3000, 1));
    m_timer.setInterval(m_interval);
}

bool ServiceWatchdog::notify(const QByteArray& state) const
{
    if (m_socket.isEmpty())
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (m_socket.size() >= qsizetype(sizeof address.sun_path) || (m_socket[0] != '/' && m_socket[0] != '@'))
        return false;
    std::memcpy(address.sun_path, m_socket.constData(), size_t(m_socket.size()));
    socklen_t length = sizeof address;
    if (m_socket[0] == '@') {
        address.sun_path[0] = '\0'; // an abstract socket: its name is exactly that long
        length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(m_socket.size()));
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool sent = ::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length) == state.size();
    ::close(fd);
    return sent;
}

void ServiceWatchdog::readyWithin(std::chrono::milliseconds bound, const QString& why)
{
    m_readyBound.setSingleShot(true);
    m_readyBound.callOnTimeout(this, [this, why] {
        if (m_ready)
            return;
        log().error(why);
        m_readyUnsure = true;
        notify("STATUS=" + why.toUtf8());
        sayReady();
    });
    m_readyBound.start(bound);
}

void ServiceWatchdog::ready()
{
    m_readyBound.stop();
    if (!m_ready)
        sayReady();
    else if (std::exchange(m_readyUnsure, false))
        notify("STATUS=");
}

// From here on a loop that stops pinging is a hung one.
void ServiceWatchdog::sayReady()
{
    m_ready = true;
    notify("READY=1");
    if (!isActive())
        return;
    notify("WATCHDOG=1");
    m_timer.start();
    log().info(QStringLiteral("Watchdog pings every %1 ms").arg(m_timer.interval()));
}

} // namespace quelmo
