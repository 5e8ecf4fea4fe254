#pragma once

#include "SerialWrites.h"

#include <Models/Device.h>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace quelmo {

class BackendClient;
class MacAuthService;
class SharedDefaults;

// The settings screen's state and actions: the signed-in person's profile (name, avatar, e-mail,
// sign-in provider), their two notification switches, their devices with this computer's name,
// sign-out and account deletion. The screen makes one each time it is shown; the three loads
// run in parallel and each handles its own failure. Profile and device-name saves, and the
// switches' delayed saves, reach the backend in the order they were made, even after the screen
// is gone.
class MacSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY displayNameChanged)
    Q_PROPERTY(QString initials READ initials NOTIFY displayNameChanged)
    Q_PROPERTY(QString email READ email NOTIFY emailChanged)
    // The session user's sign-in provider ("apple", "google", …), or null when not known.
    Q_PROPERTY(QVariant authProvider READ authProviderValue NOTIFY authProviderChanged)
    // The raw text of the chosen face; empty for none.
    Q_PROPERTY(QString selectedAvatar READ selectedAvatar WRITE setSelectedAvatar NOTIFY selectedAvatarChanged)
    Q_PROPERTY(bool isLoadingProfile READ isLoadingProfile NOTIFY isLoadingProfileChanged)
    Q_PROPERTY(bool isEditingName READ isEditingName WRITE setEditingName NOTIFY isEditingNameChanged)
    Q_PROPERTY(QString profileError READ profileError NOTIFY profileErrorChanged)
    // What the last profile or device save did ("Name saved."), for a screen reader: the page
    // shows the new value by itself. Empty while a new one runs and after one that failed.
    Q_PROPERTY(QString doneMessage READ doneMessage NOTIFY doneMessageChanged)
    Q_PROPERTY(bool protectionAlerts READ protectionAlerts WRITE setProtectionAlerts NOTIFY protectionAlertsChanged)
    Q_PROPERTY(bool blocklistChanges READ blocklistChanges WRITE setBlocklistChanges NOTIFY blocklistChangesChanged)
    Q_PROPERTY(bool isLoadingNotifs READ isLoadingNotifs NOTIFY isLoadingNotifsChanged)
    // The switches could not be read: they take no change (a save writes both, so it must not
    // write one that was never read) until `reloadNotificationPreferences` reads them.
    Q_PROPERTY(bool notificationsLoadFailed READ notificationsLoadFailed NOTIFY notificationsLoadFailedChanged)
    // [{id, name, isThisDevice, isConnected, statusText, platformLabel, symbol}], most recently
    // seen first.
    Q_PROPERTY(QVariantList devices READ deviceRows NOTIFY devicesChanged)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY deviceNameChanged)
    Q_PROPERTY(bool isDeleting READ isDeleting NOTIFY isDeletingChanged)
    // [{title, url}] of the service's privacy, terms and support pages; a page whose address
    // does not form an absolute URL is left out.
    Q_PROPERTY(QVariantList links READ links CONSTANT)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        MacAuthService* auth = nullptr;
        // The time the last-seen texts are counted from.
        std::function<QDateTime()> now;
        // The pause between the last switch change and its save.
        std::chrono::milliseconds notificationSaveDelay{500};
        // The service's web site.
        QString webURL;
    };

    // Over the process's backend client, shared settings and session service.
    explicit MacSettingsViewModel(QObject* parent = nullptr);
    MacSettingsViewModel(Services services, QObject* parent = nullptr);
    ~MacSettingsViewModel() override;

    QString displayName() const { return m_displayName; }
    void setDisplayName(const QString& name);
    QString initials() const;
    QString email() const { return m_email; }
    std::optional<QString> authProvider() const { return m_authProvider; }
    QVariant authProviderValue() const;
    QString selectedAvatar() const { return m_selectedAvatar; }
    void setSelectedAvatar(const QString& avatar);
    bool isLoadingProfile() const { return m_isLoadingProfile; }
    bool isEditingName() const { return m_isEditingName; }
    void setEditingName(bool editing);
    QString profileError() const { return m_profileError; }
    QString doneMessage() const { return m_doneMessage; }
    bool protectionAlerts() const { return m_protectionAlerts; }
    void setProtectionAlerts(bool on);
    bool blocklistChanges() const { return m_blocklistChanges; }
    void setBlocklistChanges(bool on);
    bool isLoadingNotifs() const { return m_isLoadingNotifs; }
    bool notificationsLoadFailed() const { return m_notificationsLoadFailed; }
    const QList<Device>& devices() const { return m_devices; }
    QVariantList deviceRows() const;
    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString& name);
    bool isDeleting() const { return m_isDeleting; }
    QVariantList links() const;

    // The three loads at once; each ends its own loading flag.
    QCoro::Task<> loadAll();
    QCoro::Task<> loadProfile();
    QCoro::Task<> loadNotificationPreferences();
    QCoro::Task<> loadDevices();

    // Leaves editing and saves the name as typed; a failure shows in `profileError`.
    Q_INVOKABLE void saveDisplayName();
    // Saves the chosen face (none as the empty text) and, once stored, this computer's copy.
    Q_INVOKABLE void saveAvatar();
    // Saves `deviceName` as this computer's name, whatever the list shows.
    Q_INVOKABLE void renameDevice();
    // The delayed save of the switches: a new change replaces the pending one.
    void scheduleNotificationSave();
    // A switch change waits for its save, or a save has not ended yet.
    bool hasPendingSaves() const;

    // Signs out through the session service; a failure shows in `profileError`.
    QCoro::Task<> performSignOut();
    // Tells partners that protection stops (the stop report of a sign-out), deletes the account
    // at the backend, then signs out; a failure of any shows in `profileError`, and one before
    // the deletion leaves everything as it was.
    QCoro::Task<> performDeleteAccount();
    static QString partnersNotToldText(const QString& error);

    // For the screen: start the operation without waiting for it.
    Q_INVOKABLE void load();
    Q_INVOKABLE void reloadNotificationPreferences();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void deleteAccount();

signals:
    void displayNameChanged();
    void emailChanged();
    void authProviderChanged();
    void selectedAvatarChanged();
    void isLoadingProfileChanged();
    void isEditingNameChanged();
    void profileErrorChanged();
    void doneMessageChanged();
    void protectionAlertsChanged();
    void blocklistChangesChanged();
    void isLoadingNotifsChanged();
    void notificationsLoadFailedChanged();
    void devicesChanged();
    void deviceNameChanged();
    void isDeletingChanged();
    // A save handed over has ended, written or not.
    void saveFinished();

private:
    std::optional<QString> stored(const char* key) const;
    // Hands a profile or device write to the queue; its failure becomes `profileError`, its
    // success `done` (the words of `doneMessage`).
    void enqueueProfileWrite(QString table, QString id, Json changes, QString done, std::function<void()> onSuccess = {});
    void saveNotificationPreferences();

    void setEmail(const QString& email);
    void setAuthProvider(std::optional<QString> provider);
    void setLoadingProfile(bool value);
    void setProfileError(const QString& text);
    void setDoneMessage(const QString& text);
    void setLoadingNotifs(bool value);
    void setDevices(QList<Device> devices);
    void setDeleting(bool value);

    Services m_services;
    QString m_displayName;
    QString m_email;
    std::optional<QString> m_authProvider;
    QString m_selectedAvatar;
    bool m_isLoadingProfile = true;
    bool m_isEditingName = false;
    QString m_profileError;
    QString m_doneMessage;
    bool m_protectionAlerts = true;
    bool m_blocklistChanges = true;
    bool m_isLoadingNotifs = true;
    bool m_notificationsLoadFailed = false;
    QList<Device> m_devices;
    QString m_deviceName;
    bool m_isDeleting = false;
    QTimer m_notificationSaveTimer;
    SerialWrites m_profileWrites;
    SerialWrites m_notificationWrites;
};

} // namespace quelmo
