#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

namespace quelmo {

enum class LogLevel { Debug, Info, Notice, Error, Fault };

struct LogEntry {
    QString subsystem;
    QString category;
    LogLevel level;
    QString message;
};

// A log handle for one subsystem and category, as the daemons and services use them
// ("com.quelmo.mac.dnsproxy" / "dns"). Lines go to stderr, which systemd hands to the journal;
// the level becomes the journal's priority prefix. Cheap to copy; safe from any thread.
class Logger {
public:
    Logger(QString subsystem, QString category);

    void debug(const QString& message) const { write(LogLevel::Debug, message); }
    void info(const QString& message) const { write(LogLevel::Info, message); }
    void notice(const QString& message) const { write(LogLevel::Notice, message); }
    void error(const QString& message) const { write(LogLevel::Error, message); }
    void fault(const QString& message) const { write(LogLevel::Fault, message); }

    void write(LogLevel level, const QString& message) const;
    // A line outside input can repeat (one per query, one per command), rate-bounded by its
    // `format` (see LogRateLimiter); the values are texts filled in as QString::arg does.
    template <typename... Values>
    void limited(LogLevel level, const QString& format, const Values&... values) const
    {
        writeLimited(level, format, format.arg(values...));
    }
    void writeLimited(LogLevel level, const QString& key, const QString& message) const;

    const QString& subsystem() const { return m_subsystem; }
    const QString& category() const { return m_category; }

private:
    QString m_subsystem;
    QString m_category;
};

// What a log line says in place of a value that lets someone act as the user (the filtering
// client id, a device id, a token): "sha256:" and the first 8 hex digits of its SHA-256, enough
// to tell two values apart and match them to a known one, not to recover one.
QString logTag(QStringView secret);

// Lines that outside input can repeat without end (one per query, one per command) pass a rate
// bound: at most `burst` lines of one key (the line's text before its values are filled in) in
// each `window`. What is dropped is counted and said once the window has passed, by the next line
// of that key or by reportDropped(), with the last line dropped as it was filled in:
// "<n> similar lines dropped, the last: <line>".
class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogRateLimiter(int burst = 20, std::chrono::milliseconds window = std::chrono::seconds(10),
                            std::function<Clock::time_point()> now = &Clock::now);
    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    void write(const Logger& log, LogLevel level, const QString& key, const QString& message);
    // Says what was dropped in windows that have passed.
    void reportDropped();
    // Forgets every count (a new capture starts from nothing).
    void reset();

    // The one every logger's limited() uses.
    static LogRateLimiter& shared();

private:
    struct Window {
        Logger log;
        LogLevel level;
        Clock::time_point start;
        int written = 0;
        qint64 dropped = 0;
        QString lastDropped;
    };
    // Called with the mutex held; returns the line that reports the window's drops, if any.
    void closeWindow(const QString& key, Window& window, Clock::time_point now);

    int m_burst;
    std::chrono::milliseconds m_window;
    std::function<Clock::time_point()> m_now;
    std::mutex m_mutex;
    QHash<QString, Window> m_windows;
};

// Captures every line logged while it lives (and still writes nothing to stderr), so tests can
// match exact texts. Captures nest: the innermost one receives the lines.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<LogEntry> entries() const;
    QStringList messages() const;
    bool contains(const QString& message) const;
    void clear();

private:
    friend class Logger;
    void append(LogEntry entry);

    LogCapture* m_previous = nullptr;
    QList<LogEntry> m_entries;
};

} // namespace quelmo
