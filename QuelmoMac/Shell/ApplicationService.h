#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace quelmo {

class ApplicationEndpoint;

// The application on the session bus, under the name of its desktop entry: launchers that open a
// "quelmo-mac:" URL (the browser sign-in's callback) or start the application call Open or
// Activate of org.freedesktop.Application there, starting the program through D-Bus activation
// when it is not running. URLs carry tokens, so they travel in bus messages, never on a command
// line, and nothing here logs them. Only processes of the same user are heard.
//
//     ApplicationService service;
//     if (!service.registerService() && ApplicationService::activateRunningInstance())
//         return 0;                      // the running application shows its window
//     delegate.applicationDidFinishLaunching(&service);
class ApplicationService : public QObject {
    Q_OBJECT
public:
    // The desktop entry's name (com.quelmo.mac.desktop), its bus name and its object path.
    static const QString serviceName;
    static const QString objectPath;
    static constexpr qsizetype maxUrlLength = 16 * 1024;

    explicit ApplicationService(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~ApplicationService() override;

    // Serves the interface and takes the name; false when another process holds it already or
    // there is no bus.
    bool registerService();
    bool isRegistered() const { return m_registered; }

    // As a later start: asks the process holding the name to show itself, or to open `url`;
    // true once it answered. Never starts a process.
    static bool activateRunningInstance(QDBusConnection bus = QDBusConnection::sessionBus(), int timeoutMs = 5000);
    static bool openInRunningInstance(const QUrl& url, QDBusConnection bus = QDBusConnection::sessionBus(),
                                      int timeoutMs = 5000);

    // The "quelmo-mac:" URL among a program's arguments, for launchers that know no D-Bus
    // activation and put it on the command line.
    static std::optional<QUrl> urlArgument(const QStringList& arguments);

signals:
    void urlReceived(const QUrl& url);
    void activationRequested();

private:
    QDBusConnection m_bus;
    ApplicationEndpoint* m_endpoint = nullptr;
    bool m_registered = false;
};

} // namespace quelmo
