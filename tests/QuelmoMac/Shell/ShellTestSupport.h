#pragma once

#include <Settings.h>

#include <Models/Json.h>

#include <QList>
#include <QProcess>
#include <QTemporaryDir>
#include <QString>
#include <QUrl>

#include <memory>

namespace quelmo::test {
class StandInProcess;
}

// Helpers shared by the session and protection tests.

// Points this process's per-user folders (config, data, runtime, notification sockets) at a
// private temporary folder, so tests running at once never share a keychain, the shared
// settings or notification sockets. Call it first, before any store or singleton is made.
void isolateTestEnvironment();

// Makes the system's DNS flush tool a script that records each run in `logPath`.
class FlushToolRecorder {
public:
    explicit FlushToolRecorder(QString logPath);
    ~FlushToolRecorder();
    int runs() const;

private:
    QString m_logPath;
    QString m_scriptPath;
};

// A folder nobody can write into while this lives (immutable for root, read-only otherwise).
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(QString path);
    ~ReadOnlyDirectory();
    bool isReadOnly() const { return m_readOnly; }

private:
    QString m_path;
    bool m_readOnly = false;
    bool m_immutable = false;
};

// The running stand-in for a whole test case, with what the tests read of its control API.
class StandIn {
public:
    StandIn();
    ~StandIn();
    bool start();

    struct FunctionCall {
        QString name;
        quelmo::Json body;
        bool apikeyHeader = false;
        bool userToken = false;
        int status = 0;
    };

    QString backendURL() const;
    QString anonKey() const;
    // The build settings pointed at this stand-in.
    quelmo::Settings settings() const;
    // The settings override that points a program (a daemon) at this stand-in.
    QByteArray configText() const;
    // Every Edge Function call so far, oldest first.
    QList<FunctionCall> functionCalls() const;
    QList<FunctionCall> dyingBreathReports() const;
    // The next `count` requests of `method` to a path starting with `path` ("/rest/v1/devices")
    // answer `status`.
    void fail(const QString& path, const QByteArray& method, int status = 503, int count = 1) const;

private:
    std::unique_ptr<quelmo::test::StandInProcess> m_process;
};

// Opens `url` in the application on the bus at `busAddress` from another thread and connection,
// as a launcher would, while this thread's event loop serves the receiving side.
bool handOverUrl(const QUrl& url, const QString& busAddress);

// An address on this machine where nothing listens.
QString unreachableURL();

// The DNS proxy daemon of this build for one test, answering on a free loopback port and
// reading the test's shared settings and system configuration folder; killed when it goes.
class DnsProxyDaemon {
public:
    DnsProxyDaemon() = default;
    ~DnsProxyDaemon();
    DnsProxyDaemon(const DnsProxyDaemon&) = delete;
    DnsProxyDaemon& operator=(const DnsProxyDaemon&) = delete;

    // False when the daemon is not built here.
    static bool isBuilt();
    // Starts it with the stand-in's settings override; false when it did not start.
    bool start(const QByteArray& standInConfig, const QString& sharedDefaultsFile, const QString& systemConfigDir);
    quint16 port() const { return m_port; }
    // Waits until its log (passed on to this process's) has shown a line holding `text`.
    bool waitForLog(const QString& text, int timeoutMs = 20000);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_log;
};
