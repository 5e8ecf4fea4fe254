#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace quelmo::test {

// Runs the built quelmo-standin on free loopback ports with its own temporary data folder for
// the life of this object: the constructor waits for READY, the destructor stops it with SIGTERM.
//
//     quelmo::test::StandInProcess standIn;
//     ASSERT_TRUE(standIn.isReady()) << qPrintable(standIn.error());
//     qputenv("QUELMO_CONFIG", standIn.writeConfigFile().toUtf8());
class StandInProcess {
public:
    explicit StandInProcess(const QStringList& extraArguments = {});
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    bool isReady() const { return m_ready; }
    QString error() const { return m_error; }

    // The KEY=VALUE lines it printed.
    QString value(const QString& key) const { return m_values.value(key); }
    QMap<QString, QString> values() const { return m_values; }
    QString backendURL() const { return value(QStringLiteral("BACKEND_URL")); }
    QString anonKey() const { return value(QStringLiteral("ANON_KEY")); }
    QString dohURL() const { return value(QStringLiteral("DOH_URL")); }
    QString wsHost() const { return value(QStringLiteral("WS_HOST")); }
    QString wsAddress() const { return value(QStringLiteral("WS_ADDRESS")); }
    int wsPort() const { return value(QStringLiteral("WS_PORT")).toInt(); }
    QString caFile() const { return value(QStringLiteral("CA_FILE")); }
    QString controlURL() const { return value(QStringLiteral("CONTROL_URL")); }
    QString faviconURL() const { return value(QStringLiteral("FAVICON_URL")); }
    QString webURL() const { return value(QStringLiteral("WEB_URL")); }
    QString dataDir() const { return m_dataDir.path(); }
    qint64 processId() const { return m_process.processId(); }

    // The settings override (`key=value`, the keys of quelmo::Settings plus caFile) that points
    // a program at this stand-in; usable as QUELMO_CONFIG or a daemon's --config. Written to
    // `path`, or into the data folder when empty. Returns the path written.
    QString writeConfigFile(const QString& path = {}) const;
    QByteArray configText() const;

    // Stops it now (SIGTERM, then SIGKILL after a grace period); returns its exit code.
    int stop();

    static QString programPath();

private:
    QTemporaryDir m_dataDir;
    QProcess m_process;
    QMap<QString, QString> m_values;
    QString m_error;
    bool m_ready = false;
};

} // namespace quelmo::test
