#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>

namespace quelmo {

class BackendClient;
class SharedDefaults;

// The partners screen's "Notification Sharing" switches: what partners are told of the user's
// protection changes and blocklist changes, kept in the user's `notification_preferences` row.
// A change is saved half a second after the last one; the save reads the row again and writes
// the other pair back as stored. Nothing is ever written over values that could not be read:
// a failed load keeps the switches disabled and says why, and a failed save returns the switch
// to the stored value and says why. A load never undoes a change the user made: the change and
// its save stand.
class SharingPreferences : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The partners view model owns the sharing switches")
    Q_PROPERTY(bool shareProtectionAlerts READ shareProtectionAlerts WRITE setShareProtectionAlerts NOTIFY
                   shareProtectionAlertsChanged)
    Q_PROPERTY(bool shareBlocklistChanges READ shareBlocklistChanges WRITE setShareBlocklistChanges NOTIFY
                   shareBlocklistChangesChanged)
    // The first load finished, whatever its outcome: the section shows.
    Q_PROPERTY(bool sharingLoaded READ sharingLoaded NOTIFY sharingLoadedChanged)
    // The stored values are known, so the switches may change.
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY canEditChanged)
    // Why the switches are disabled, or why the last save failed; empty otherwise.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
    };

    explicit SharingPreferences(Services services, QObject* parent = nullptr);

    bool shareProtectionAlerts() const { return m_shareProtectionAlerts; }
    bool shareBlocklistChanges() const { return m_shareBlocklistChanges; }
    bool sharingLoaded() const { return m_sharingLoaded; }
    bool canEdit() const { return m_canEdit; }
    QString errorMessage() const { return m_errorMessage; }

    // A change by the user: once loaded, schedules a save.
    void setShareProtectionAlerts(bool on);
    void setShareBlocklistChanges(bool on);

    // The pause between the last change and its save (half a second; tests shorten it).
    void setSaveDelay(std::chrono::milliseconds delay) { m_saveTimer.setInterval(delay); }

    // Reads the row; without a signed-in user the switches stay as they are and can change.
    QCoro::Task<> loadSharingPrefs();
    // Saves the switches now (the debounced save calls it).
    QCoro::Task<> saveSharingPrefs();

signals:
    void shareProtectionAlertsChanged();
    void shareBlocklistChangesChanged();
    void sharingLoadedChanged();
    void canEditChanged();
    void errorMessageChanged();
    // A save ended, written or not.
    void saveFinished();

private:
    void userChanged();
    void show(bool protection, bool blocklist);
    void setLoaded(bool canEdit);
    void setErrorMessage(const QString& text);

    Services m_services;
    bool m_shareProtectionAlerts = true;
    bool m_shareBlocklistChanges = true;
    bool m_sharingLoaded = false;
    bool m_canEdit = false;
    QString m_errorMessage;
    // What the row holds, as last read or written.
    bool m_storedProtection = true;
    bool m_storedBlocklist = true;
    // Counts the user's changes, so a failed save returns the switches only when nothing newer
    // is waiting to be saved.
    quint64 m_changes = 0;
    // Saves on their way: a load that began beside one leaves the switches to it.
    int m_savesRunning = 0;
    // Loads started, and the latest one whose outcome was shown: an older load's answer that
    // arrives after a newer one's is dropped.
    quint64 m_loadsStarted = 0;
    quint64 m_loadApplied = 0;
    QTimer m_saveTimer;
};

} // namespace quelmo
