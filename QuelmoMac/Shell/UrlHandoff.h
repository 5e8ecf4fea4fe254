#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QLocalServer;

namespace quelmo {

// Keeps one running application per user: the desktop starts a new process for a "quelmo-mac:"
// URL, which hands the URL to the running process over a local socket in the user's private
// runtime folder and exits; a second plain start asks the running process to show itself and
// exits. URLs carry tokens: nothing here logs them.
//
//     if (const auto url = UrlHandoff::urlArgument(app.arguments()); url && UrlHandoff::sendToRunningInstance(*url))
//         return 0;                      // the running application took it
//     if (!url && UrlHandoff::activateRunningInstance())
//         return 0;                      // the running application shows its window
//     UrlHandoff handoff;
//     handoff.listen();
//     delegate.applicationDidFinishLaunching(&handoff);
class UrlHandoff : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxUrlLength = 16 * 1024;

    // `socketPath` defaults to "quelmo-app.socket" in the user's runtime folder.
    explicit UrlHandoff(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~UrlHandoff() override;

    static QString defaultSocketPath();

    // The "quelmo-mac:" URL among a program's arguments (the desktop passes it as "%u").
    static std::optional<QUrl> urlArgument(const QStringList& arguments);

    // Delivers `url` to the process listening on `socketPath`; true once it confirmed receipt.
    static bool sendToRunningInstance(const QUrl& url, const QString& socketPath = defaultSocketPath(),
                                      int timeoutMs = 3000);
    // Asks the process listening on `socketPath` to show itself; true once it confirmed receipt,
    // false at once when nothing listens.
    static bool activateRunningInstance(const QString& socketPath = defaultSocketPath(), int timeoutMs = 3000);

    // Becomes the receiving process. A socket left by a process that died is replaced; false
    // when another process is listening already or the socket cannot be made.
    bool listen();
    bool isListening() const;

signals:
    void urlReceived(const QUrl& url);
    void activationRequested();

private:
    void acceptConnections();
    // One request: a line (a URL, or empty for "show yourself"), answered by one acknowledgement.
    static bool sendLine(const QByteArray& line, const QString& socketPath, int timeoutMs);

    QString m_socketPath;
    QLocalServer* m_server = nullptr;
};

} // namespace quelmo
