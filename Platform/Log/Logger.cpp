#include "Logger.h"

#include <QDateTime>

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

} // namespace

Logger::Logger(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem)), m_category(std::move(category))
{
}

void Logger::write(LogLevel level, const QString& message) const
{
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

LogCapture::LogCapture()
{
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
