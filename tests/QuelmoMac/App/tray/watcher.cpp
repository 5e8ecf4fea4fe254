// A system tray host as far as applications can tell: owns org.kde.StatusNotifierWatcher on the
// session bus and says a host is registered, so QSystemTrayIcon finds a tray.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QStringList>

#include <cstdio>

// Exported with ExportAllContents, its properties, slots and signals appear on the bus under the
// interface named in Q_CLASSINFO, and IsStatusNotifierHostRegistered always answers true, so a
// client believes a tray is present.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        // Each registered service is kept for RegisteredStatusNotifierItems and announced to
        // listeners; a repeated registration is listed again.
        m_items << service;
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object and the well-known name must both be claimed; if another process already owns the
    // name, the program exits with 1.
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents)
        || !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher\n");
        return 1;
    }
    return app.exec();
}

#include "watcher.moc"
