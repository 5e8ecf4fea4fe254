#pragma once

#include <Models/Device.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

namespace quelmo {

class BackendClient;
class SharedDefaults;

// The filter screen's state: this machine's adult-content, safe-browsing and safe-search
// switches, loaded from its `devices` row. Every click shows at once, then writes the whole
// configuration to the row and pushes it to the filtering resolver; a save that fails puts back
// what that click changed and says why. The screen makes one for each time it is shown.
class MacFilterSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool parental READ parental NOTIFY filterConfigChanged)
    Q_PROPERTY(bool safeBrowsing READ safeBrowsing NOTIFY filterConfigChanged)
    // All seven engines on: the master switch shows on.
    Q_PROPERTY(bool allEnginesOn READ allEnginesOn NOTIFY filterConfigChanged)
    // Engine id → its switch.
    Q_PROPERTY(QVariantMap engineSwitches READ engineSwitches NOTIFY filterConfigChanged)
    // [{id, name, domain, faviconUrl}] in display order.
    Q_PROPERTY(QVariantList engines READ engines CONSTANT)
    Q_PROPERTY(QStringList togglingKeys READ togglingKeyList NOTIFY togglingKeysChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    // The stored filters could not be read: the switches take no click (a save writes every key,
    // so it must not rest on values that were never read) until `load` reads them.
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY loadFailedChanged)

public:
    static constexpr const char* parentalKey = "parental";
    static constexpr const char* safeBrowsingKey = "safe_browsing";
    static constexpr const char* safeSearchAllKey = "safe_search_all";

    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        QString faviconBaseURL;
    };

    // Over the process's backend client, shared settings and build settings.
    explicit MacFilterSettingsViewModel(QObject* parent = nullptr);
    MacFilterSettingsViewModel(Services services, QObject* parent = nullptr);

    const FilterConfig& filterConfig() const { return m_filterConfig; }
    bool parental() const { return m_filterConfig.parental; }
    bool safeBrowsing() const { return m_filterConfig.safeBrowsing; }
    bool allEnginesOn() const;
    QVariantMap engineSwitches() const;
    QVariantList engines() const;
    const QSet<QString>& togglingKeys() const { return m_togglingKeys; }
    QStringList togglingKeyList() const;
    bool isLoading() const { return m_isLoading; }
    QString errorMessage() const { return m_errorMessage; }
    bool loadFailed() const { return m_loadFailed; }

    // The switch of that engine; false for any other id.
    bool isEngineEnabled(const QString& engineId) const;
    // Sets that engine's switch; any other id changes nothing.
    void setEngine(const QString& engineId, bool on);

    // Reads the row's filters; without a registered device it ends quietly with every switch on.
    // Run again after a failure, it reads them again.
    QCoro::Task<> loadFilterConfig();
    // "parental" or "safe_browsing".
    QCoro::Task<> toggleFilter(QString key);
    // Every engine on unless all seven are, then all off.
    QCoro::Task<> toggleSafeSearchAll();
    QCoro::Task<> toggleSafeSearchEngine(QString engineId);
    // Writes the row, then pushes the configuration; empty on success, else why it failed.
    QCoro::Task<QString> saveFilterConfig();
    QCoro::Task<QString> pushFilterConfig(QString deviceId);

    // For the screen: start the operation without waiting for it.
    Q_INVOKABLE void load();
    Q_INVOKABLE void clickFilter(const QString& key);
    Q_INVOKABLE void clickSafeSearchAll();
    Q_INVOKABLE void clickEngine(const QString& engineId);

    static QString notRegisteredText();
    static QString notLoadedText();

signals:
    void filterConfigChanged();
    void togglingKeysChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void loadFailedChanged();

private:
    // The toggle shared by every switch: marks `key` busy, applies `change` (which may refuse,
    // and then nothing is saved), saves, and on failure gives `restore` the configuration from
    // before the click to put back what this click changed, and nothing else.
    using Change = std::function<bool(FilterConfig&)>;
    using Restore = std::function<void(FilterConfig&, const FilterConfig&)>;
    QCoro::Task<> toggle(QString key, Change change, Restore restore);
    void setFilterConfig(const FilterConfig& config);
    void setLoading(bool value);
    void setErrorMessage(const QString& text);
    void setToggling(const QString& key, bool busy);

    Services m_services;
    FilterConfig m_filterConfig;
    QSet<QString> m_togglingKeys;
    bool m_isLoading = true;
    QString m_errorMessage;
    // Whether the switches show the row as read, and why the last read failed.
    bool m_configRead = false;
    bool m_loadFailed = false;
    QString m_loadError;
};

} // namespace quelmo
