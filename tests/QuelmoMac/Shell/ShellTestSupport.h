#pragma once

#include <Settings.h>

#include <Models/Json.h>

#include <QList>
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

private:
    std::unique_ptr<quelmo::test::StandInProcess> m_process;
};

// Opens `url` in the application on the bus at `busAddress` from another thread and connection,
// as a launcher would, while this thread's event loop serves the receiving side.
bool handOverUrl(const QUrl& url, const QString& busAddress);

// An address on this machine where nothing listens.
QString unreachableURL();
