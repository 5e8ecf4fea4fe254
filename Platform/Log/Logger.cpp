#include "Logger.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace quelmo {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex m;
    return m;
}

LogCapture* activeCapture = nullptr;

// sd-daemon(3) priority prefixes: the journal reads them from a service's stderr.
const char* journalPrefix(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "<7>";
    case LogLevel::Info: return "<6>";
    case LogLevel::Notice: return "<5>";
    case LogLevel::Error: return "<3>";
    case LogLevel::Fault: return "<2>";
    }
    return "<5>";
}

bool stderrIsJournal()
{
    static const bool journal = qEnvironmentVariableIsSet("JOURNAL_STREAM");
    return journal;
}

QString escaped(const QString& message)
{
    const auto isControl = [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; };
    if (std::none_of(message.cbegin(), message.cend(), [&](QChar c) { return isControl(c.unicode()); }))
        return message;
    QString out;
    out.reserve(message.size() + 8);
    for (const QChar c : message) {
        const char16_t u = c.unicode();
        if (!isControl(u))
            out += c;
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else
            out += (u <= 0xFF ? QLatin1String("\\x") : QLatin1String("\\u"))
                + QString::number(uint(u), 16).toUpper().rightJustified(u <= 0xFF ? 2 : 4, u'0');
    }
    return out;
}

} // namespace

QString logTag(QStringView secret)
{
    const QByteArray digest = QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("sha256:") + QString::fromLatin1(digest.toHex().left(8));
}

Logger::Logger(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void Logger::write(LogLevel level, const QString& text) const
{
    // One call, one line: control characters in logged values (queried names, command texts,
    // server replies) are shown escaped, so no value can end the line and forge an entry.
    const QString message = escaped(text);
    std::lock_guard lock(sinkMutex());
    if (activeCapture) {
        activeCapture->append({m_subsystem, m_category, level, message});
        return;
    }
    const QByteArray line = QStringLiteral("[%1:%2] %3").arg(m_subsystem, m_category, message).toUtf8();
    if (stderrIsJournal()) {
        std::fprintf(stderr, "%s%s\n", journalPrefix(level), line.constData());
    } else {
        const QByteArray time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")).toUtf8();
        std::fprintf(stderr, "%s %s\n", time.constData(), line.constData());
    }
    std::fflush(stderr);
}

void Logger::writeLimited(LogLevel level, const QString& key, const QString& message) const
{
    LogRateLimiter::shared().write(*this, level, key, message);
}

LogRateLimiter::LogRateLimiter(int burst, std::chrono::milliseconds window, std::function<Clock::time_point()> now)
    : m_burst(burst), m_window(window), m_now(std::move(now))
{
}

LogRateLimiter& LogRateLimiter::shared()
{
    static LogRateLimiter limiter;
    return limiter;
}

void LogRateLimiter::closeWindow(const QString& key, Window& window, Clock::time_point now)
{
    if (window.dropped > 0)
        window.log.write(window.level, QStringLiteral("%1 similar lines dropped, the last: %2").arg(QString::number(window.dropped), window.lastDropped));
    window.start = now;
    window.written = 0;
    window.dropped = 0;
    window.lastDropped.clear();
}

void LogRateLimiter::write(const Logger& log, LogLevel level, const QString& key, const QString& message)
{
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    auto it = m_windows.find(key);
    if (it == m_windows.end())
        it = m_windows.insert(key, Window{log, level, now});
    else if (now - it->start >= m_window)
        closeWindow(key, *it, now);
    if (it->written >= m_burst) {
        ++it->dropped;
        it->lastDropped = message;
        return;
    }
    ++it->written;
    log.write(level, message);
}

void LogRateLimiter::reportDropped()
{
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if (it->dropped > 0 && now - it->start >= m_window)
            closeWindow(it.key(), *it, now);
    }
}

void LogRateLimiter::reset()
{
    std::lock_guard lock(m_mutex);
    m_windows.clear();
}

LogCapture::LogCapture()
{
    LogRateLimiter::shared().reset();
    std::lock_guard lock(sinkMutex());
    m_previous = activeCapture;
    activeCapture = this;
}

LogCapture::~LogCapture()
{
    std::lock_guard lock(sinkMutex());
    activeCapture = m_previous;
}

void LogCapture::append(LogEntry entry) { m_entries.append(std::move(entry)); }

QList<LogEntry> LogCapture::entries() const
{
    std::lock_guard lock(sinkMutex());
    return m_entries;
}

QStringList LogCapture::messages() const
{
    std::lock_guard lock(sinkMutex());
    QStringList out;
    for (const auto& e : m_entries)
        out << e.message;
    return out;
}

bool LogCapture::contains(const QString& message) const { return messages().contains(message); }

void LogCapture::clear()
{
    std::lock_guard lock(sinkMutex());
    m_entries.clear();
}

} // namespace quelmo
