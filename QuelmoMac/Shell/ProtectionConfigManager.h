#pragma once

#include <SystemConfigStore.h>

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

namespace quelmo {

// What the DNS proxy and content filter managers share: the published enabled/loading flags of
// one system configuration, its load/enable/disable and the observer of outside changes.
// Operations that can fail return the error text; an empty text means success.
class ProtectionConfigManager : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    // The process's store of the two configurations, in the user's configuration folder.
    static SystemConfigStore& processConfigStore();

    bool isEnabled() const { return m_enabled; }
    bool isLoading() const { return m_loading; }

    // Reads the stored enabled flag and starts observing changes.
    QCoro::Task<QString> checkStatus();
    // Follows changes of the configuration; at most one registration however often it runs.
    void startObserving();

    QCoro::Task<QString> enable();

signals:
    void isEnabledChanged();
    void isLoadingChanged();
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
};

} // namespace quelmo
