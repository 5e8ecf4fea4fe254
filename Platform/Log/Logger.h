#pragma once

#include <QList>
#include <QString>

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

    const QString& subsystem() const { return m_subsystem; }
    const QString& category() const { return m_category; }

private:
    QString m_subsystem;
    QString m_category;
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
