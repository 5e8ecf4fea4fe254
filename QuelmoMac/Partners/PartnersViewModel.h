#pragma once

#include "PartnerSummaries.h"
#include "PartnershipListModel.h"
#include "SharingPreferences.h"

#include <Models/Device.h>
#include <Models/Partnership.h>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace quelmo {

class BackendClient;
class RealtimeService;
class SharedDefaults;

// The partners screen's state: the signed-in user's partnerships in both directions (the people
// who watch the user first, then the people the user watches), the summaries of the watched
// people, the user's own invite code and sharing switches, and adding a partner by code. It
// opens no realtime channel: it follows the shared realtime service, patching summaries from
// live device rows at once and reloading them 2 seconds after the last change.
class PartnersViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The people the user watches, and the people who watch the user.
    Q_PROPERTY(PartnershipListModel* monitored READ monitored CONSTANT)
    Q_PROPERTY(PartnershipListModel* monitorsYou READ monitorsYou CONSTANT)
    Q_PROPERTY(int partnershipCount READ partnershipCount NOTIFY partnershipsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // A failed load of the list page; a refused or failed add is `inviteError` instead, which
    // only the accept-invite sheet shows.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString inviteError READ inviteError NOTIFY inviteErrorChanged)
    // What the last add did ("Added Maya Chen as a partner."), for a screen reader: the list
    // shows it by itself. Empty while a new one runs and after one that failed.
    Q_PROPERTY(QString doneMessage READ doneMessage NOTIFY doneMessageChanged)
    // Empty until loaded.
    Q_PROPERTY(QString accountabilityCode READ accountabilityCode NOTIFY accountabilityCodeChanged)
    Q_PROPERTY(SharingPreferences* sharing READ sharing CONSTANT)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        RealtimeService* realtime = nullptr;
    };

    // Over the process's backend client, shared settings and realtime service.
    explicit PartnersViewModel(QObject* parent = nullptr);
    PartnersViewModel(Services services, QObject* parent = nullptr);
    ~PartnersViewModel() override;

    const QList<PartnershipDisplay>& partnerships() const { return m_partnerships; }
    const PartnerSummaryMap& partnerSummaries() const { return m_partnerSummaries; }
    std::optional<PartnershipDisplay> partnership(const QUuid& id) const;
    PartnershipListModel* monitored() const { return m_monitored; }
    PartnershipListModel* monitorsYou() const { return m_monitorsYou; }
    int partnershipCount() const { return int(m_partnerships.size()); }
    bool isLoading() const { return m_isLoading; }
    QString errorMessage() const { return m_errorMessage; }
    QString inviteError() const { return m_inviteError; }
    QString doneMessage() const { return m_doneMessage; }
    QString accountabilityCode() const { return m_accountabilityCode; }
    SharingPreferences* sharing() const { return m_sharing; }

    // The pause after the last realtime change before the summaries reload (2 s; tests shorten it).
    void setRefreshDelay(std::chrono::milliseconds delay) { m_refreshTimer.setInterval(delay); }

    // Replaces the partnerships; a failure keeps them and becomes the error text, a success
    // clears an earlier one. Does nothing without a signed-in user.
    QCoro::Task<> loadPartnerships();
    // Replaces the summaries of the watched people; failures change nothing and say nothing.
    QCoro::Task<> loadSummaries();
    // Follows the realtime service for the people watched now. Without any, earlier
    // subscriptions stay.
    void observeRealtime();
    // Makes the user the partner of the code's owner, then reloads the partnerships and the
    // summaries. False with `inviteError` set when the code is malformed or unknown, is the
    // user's own, or the partnership exists.
    QCoro::Task<bool> addPartner(QString code);
    // The user's own invite code; a failure keeps the one shown.
    QCoro::Task<> loadAccountabilityCode();
    // The list page's load each time it is shown: partnerships, summaries, realtime, invite code,
    // sharing switches, one after another. It stops between steps once the page is left.
    QCoro::Task<> appearanceLoad();
    // The refresh button: partnerships, summaries and invite code, and the sharing switches when
    // their last read failed.
    QCoro::Task<> reloadAll();

    // For the views: the same, started without waiting.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void leave();
    Q_INVOKABLE void reload();
    // Starts an add and returns its number; it ends with `addPartnerFinished` carrying that
    // number, so a sheet acts on its own submission only.
    Q_INVOKABLE int submitInviteCode(const QString& code);
    // The sheet's message is over: its code changed, or the sheet closed or opened.
    Q_INVOKABLE void clearInviteError();
    Q_INVOKABLE void copyToClipboard(const QString& text) const;

    // Routes. A partnership as the pages get it (see PartnershipListModel::entry), empty when gone.
    Q_INVOKABLE QVariantMap partnershipEntry(const QString& partnershipId) const;
    // Back from a partner's blocklist or filters: the dashboard of the partnership it was opened
    // from while it is still listed ({page: "dashboard", partnership}), else {page: "list"}.
    Q_INVOKABLE QVariantMap pageAfterPartnerPage(const QString& partnershipId) const;
    // An alert of the user's own (its user id is the signed-in user's) opens its detail, any
    // other its conversation, whatever name it shows.
    Q_INVOKABLE QString alertPage(const QVariantMap& item) const;

signals:
    void partnershipsChanged();
    void partnerSummariesChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void inviteErrorChanged();
    void doneMessageChanged();
    void accountabilityCodeChanged();
    void addPartnerFinished(int submission, bool added);

private:
    void setErrorMessage(const QString& text);
    void setInviteError(const QString& text);
    void setDoneMessage(const QString& text);
    void setLoading(bool loading);
    void publishPartnerships(const QList<PartnershipDisplay>& partnerships);
    void publishSummaries(const PartnerSummaryMap& summaries);
    void patchFromDevices(const QList<Device>& devices);

    Services m_services;
    QList<PartnershipDisplay> m_partnerships;
    PartnerSummaryMap m_partnerSummaries;
    bool m_isLoading = false;
    QString m_errorMessage;
    QString m_inviteError;
    QString m_doneMessage;
    QString m_accountabilityCode;
    PartnershipListModel* m_monitored;
    PartnershipListModel* m_monitorsYou;
    SharingPreferences* m_sharing;
    // What observeRealtime follows: the watched partnerships and their people's user keys.
    QList<PartnershipDisplay> m_observed;
    QSet<QString> m_observedKeys;
    QList<QMetaObject::Connection> m_subscriptions;
    QTimer m_refreshTimer;
    // Counts shows and leaves of the list page: an appearance load of an earlier visit stops.
    quint64 m_visit = 0;
    int m_submissions = 0;
};

// The text a failed lookup or insert of an added partner shows.
QString addPartnerErrorText(const QString& description);

} // namespace quelmo
