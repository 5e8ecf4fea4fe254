#include "SharingPreferences.h"

#include <BackendClient.h>
#include <Models/NotificationPreferences.h>
#include <SharedDefaults.h>

#include <QPointer>

namespace quelmo {

using namespace std::chrono_literals;

SharingPreferences::SharingPreferences(Services services, QObject* parent)
    : QObject(parent)
    , m_services(services)
{
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(500ms);
    connect(&m_saveTimer, &QTimer::timeout, this, [this] { QCoro::connect(saveSharingPrefs(), this, [] {}); });
}

void SharingPreferences::setShareProtectionAlerts(bool on)
{
    if (on == m_shareProtectionAlerts)
        return;
    m_shareProtectionAlerts = on;
    emit shareProtectionAlertsChanged();
    userChanged();
}

void SharingPreferences::setShareBlocklistChanges(bool on)
{
    if (on == m_shareBlocklistChanges)
        return;
    m_shareBlocklistChanges = on;
    emit shareBlocklistChangesChanged();
    userChanged();
}

void SharingPreferences::userChanged()
{
    if (!m_sharingLoaded || !m_canEdit)
        return;
    ++m_changes;
    m_saveTimer.start();
}

void SharingPreferences::show(bool protection, bool blocklist)
{
    if (protection != m_shareProtectionAlerts) {
        m_shareProtectionAlerts = protection;
        emit shareProtectionAlertsChanged();
    }
    if (blocklist != m_shareBlocklistChanges) {
        m_shareBlocklistChanges = blocklist;
        emit shareBlocklistChangesChanged();
    }
}

void SharingPreferences::setLoaded(bool canEdit)
{
    if (canEdit != m_canEdit) {
        m_canEdit = canEdit;
        emit canEditChanged();
    }
    if (!m_sharingLoaded) {
        m_sharingLoaded = true;
        emit sharingLoadedChanged();
    }
}

void SharingPreferences::setErrorMessage(const QString& text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

QCoro::Task<> SharingPreferences::loadSharingPrefs()
{
    QPointer<SharingPreferences> self(this);
    const auto userId = m_services.defaults->string(QString::fromLatin1("user_id"));
    if (!userId) {
        setLoaded(true);
        co_return;
    }
    const quint64 load = ++m_loadsStarted;
    const quint64 changesBefore = m_changes;
    const bool saveBusyBefore = m_saveTimer.isActive() || m_savesRunning > 0;
    const PreferencesResult read = co_await readNotificationPreferences(*m_services.client, *userId);
    if (!self)
        co_return;
    // A load that started later has already told what it found.
    if (load < m_loadApplied)
        co_return;
    m_loadApplied = load;
    if (!read.ok()) {
        // The stored choice is unknown: nothing may be written over it.
        setErrorMessage(QString::fromLatin1("Your sharing choices couldn't be loaded: ") + read.error);
        setLoaded(false);
        co_return;
    }
    // A choice the user made meanwhile, or one whose save waited or ran when this read began,
    // stands: its save tells its own outcome, and the read may predate its write. (A save starts
    // only from the timer a change starts, so one that began during the read counts as a change.)
    // Only an untouched pair follows what was read.
    const bool userMoved = m_changes != changesBefore || saveBusyBefore;
    if (!userMoved) {
        const NotificationPreferences row = read.row.value_or(NotificationPreferences{});
        m_storedProtection = row.shareProtectionAlerts;
        m_storedBlocklist = row.shareBlocklistChanges;
        show(m_storedProtection, m_storedBlocklist);
        setErrorMessage({});
    } else if (!m_canEdit) {
        setErrorMessage({});
    }
    setLoaded(true);
}

QCoro::Task<> SharingPreferences::saveSharingPrefs()
{
    QPointer<SharingPreferences> self(this);
    const auto userId = m_services.defaults->string(QString::fromLatin1("user_id"));
    if (!userId) {
        emit saveFinished();
        co_return;
    }
    const quint64 changes = m_changes;
    const bool protection = m_shareProtectionAlerts;
    const bool blocklist = m_shareBlocklistChanges;
    ++m_savesRunning;
    const PreferencesResult written = co_await writeNotificationPreferences(*m_services.client, *userId,
                                                                            PreferencePair::Sharing, protection, blocklist);
    if (!self)
        co_return;
    --m_savesRunning;
    if (written.ok()) {
        m_storedProtection = written.row ? written.row->shareProtectionAlerts : protection;
        m_storedBlocklist = written.row ? written.row->shareBlocklistChanges : blocklist;
        setErrorMessage({});
    } else {
        setErrorMessage(QString::fromLatin1("Your sharing choice wasn't saved: ") + written.error);
        // A newer change still waits for its own save, which will tell its own outcome.
        if (changes == m_changes && !m_saveTimer.isActive())
            show(m_storedProtection, m_storedBlocklist);
    }
    emit saveFinished();
}

} // namespace quelmo
