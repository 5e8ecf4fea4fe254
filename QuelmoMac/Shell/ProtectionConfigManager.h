#pragma once

#include <ProviderStateSource.h>
#include <SystemConfigStore.h>

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

namespace quelmo {

// What the DNS proxy and content filter managers share: the published enabled/loading flags of
// one system configuration, its load/enable/disable and the observer of outside changes, and
// what the daemon that runs the configuration reports of itself (an enabled configuration is no
// proof that the daemon serves). Operations that can fail return the error text; an empty text
// means success.
class ProtectionConfigManager : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // The daemon's own word: "serving", "stopped", "failed", or "" while it has said nothing.
    Q_PROPERTY(QString daemonStatus READ daemonStatus NOTIFY daemonStateChanged)
    Q_PROPERTY(QString daemonReason READ daemonReason NOTIFY daemonStateChanged)
    Q_PROPERTY(bool isServing READ isServing NOTIFY daemonStateChanged)

public:
    // The process's store of the two configurations, in the user's configuration folder.
    static SystemConfigStore& processConfigStore();
    // Where the daemons report their state: `providerStateDir` of the settings override file
    // (QUELMO_CONFIG), else the daemons' default folder.
    static QString processProviderStateDirectory();

    bool isEnabled() const { return m_enabled; }
    bool isLoading() const { return m_loading; }

    // Follows the state file of this configuration's daemon in `directory`, and the daemon's
    // unit while the daemon is gone.
    void watchDaemonState(const QString& directory, std::chrono::milliseconds recheck = std::chrono::seconds(5));
    std::optional<ProviderState> daemonState() const;
    QString daemonStatus() const;
    QString daemonReason() const;
    bool isServing() const;

    // Reads the stored enabled flag and starts observing changes.
    QCoro::Task<QString> checkStatus();
    // Follows changes of the configuration; at most one registration however often it runs.
    void startObserving();

    QCoro::Task<QString> enable();

signals:
    void isEnabledChanged();
    void isLoadingChanged();
    void daemonStateChanged();
    // A run of the change observer ended.
    void configurationChangeHandled();

protected:
    ProtectionConfigManager(SystemConfigStore& store, SystemConfigKind kind, QObject* parent);

    // Fills in what `enable` writes besides the enabled flag.
    virtual void configureForEnable(SystemConfiguration& configuration) const = 0;
    // Runs when the configuration was switched on disk (by anyone), after `isEnabled` follows.
    virtual QCoro::Task<> followChange(bool enabled) = 0;

    struct Loaded {
        SystemConfiguration configuration;
        QString error;
    };
    // The stored configuration, or a new disabled one when none is stored.
    QCoro::Task<Loaded> load();
    // Loads, sets the enabled flag (and the provider when enabling) and saves.
    QCoro::Task<QString> writeEnabled(bool enabled);

    void setEnabled(bool enabled);
    void setLoading(bool loading);

    SystemConfigStore& m_store;
    const SystemConfigKind m_kind;

private:
    void onStoreChanged(quelmo::SystemConfigKind kind);
    QCoro::Task<> handleChange();

    bool m_enabled = false;
    bool m_loading = false;
    QMetaObject::Connection m_observer;
    ProviderStateWatcher* m_daemonState = nullptr;
};

} // namespace quelmo
