#pragma once

#include "PartnerDetailRules.h"

#include <DayRules.h>
#include <Models/Partnership.h>

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

namespace quelmo {

class BackendClient;
class PartnerDetailViewModel;
class RealtimeService;
class SharedDefaults;

// What the partner dashboard and the history screen keep beside their PartnerDetailViewModel:
// whether the partnership runs both ways, what the watched person shares, and what follows from
// those and the view model (the visible activity, the device shown, the month, the summaries).
// The screen makes one and hands it the route's partnership and its view model.
class PartnerScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // A partnership as the routes carry it (PartnershipListModel::entry).
    Q_PROPERTY(QVariantMap partnership READ partnership WRITE setPartnership NOTIFY partnershipChanged)
    Q_PROPERTY(PartnerDetailViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)

    Q_PROPERTY(bool isMutual READ isMutual NOTIFY relationChanged)
    // Both switches are known once the sharing read ended; until then nothing is hidden.
    Q_PROPERTY(bool sharingKnown READ sharingKnown NOTIFY sharingChanged)
    Q_PROPERTY(bool sharesProtection READ sharesProtection NOTIFY sharingChanged)
    Q_PROPERTY(bool sharesBlocklist READ sharesBlocklist NOTIFY sharingChanged)
    // The read failed: what the person shares is unknown, so their activity stays hidden.
    Q_PROPERTY(bool sharingReadFailed READ sharingReadFailed NOTIFY sharingChanged)

    // Feed item maps (AlertItems.h) of the visible alerts, newest first.
    Q_PROPERTY(QVariantList feedItems READ feedItemsVariant NOTIFY feedChanged)
    Q_PROPERTY(int visibleAlertCount READ visibleAlertCount NOTIFY feedChanged)
    // The other user's most recent device as {tunnelConnected, lastSeen}; undefined without one.
    Q_PROPERTY(QVariant partnerDevice READ partnerDeviceVariant NOTIFY partnerDeviceChanged)
    Q_PROPERTY(QVariantList dayStatuses READ dayStatusesVariant NOTIFY monthChanged)
    Q_PROPERTY(QString monthLabel READ monthLabelText NOTIFY monthChanged)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        RealtimeService* realtime = nullptr;
        std::function<CalendarContext()> calendar;
    };

    explicit PartnerScreenState(QObject* parent = nullptr);
    PartnerScreenState(Services services, QObject* parent = nullptr);
    ~PartnerScreenState() override;

    QVariantMap partnership() const { return m_partnership; }
    void setPartnership(const QVariantMap& entry);
    PartnerDetailViewModel* viewModel() const { return m_viewModel; }
    void setViewModel(PartnerDetailViewModel* viewModel);

    bool isMutual() const { return m_isMutual; }
    const PartnerSharing& sharing() const { return m_sharing; }
    bool sharingKnown() const { return m_sharing.isKnown(); }
    bool sharesProtection() const { return m_sharing.protection.value_or(true); }
    bool sharesBlocklist() const { return m_sharing.blocklist.value_or(true); }
    bool sharingReadFailed() const { return m_sharing.readFailed; }

    QList<QuelmoAlert> visibleAlerts() const;
    QList<ActivityFeedItem> feedItems() const;
    int visibleAlertCount() const { return int(visibleAlerts().size()); }
    std::optional<Device> partnerDevice() const;
    std::vector<DayStatus> dayStatuses() const;

    // Sets isMutual when the reverse partnership is active; failures and a missing signed-in
    // user change nothing.
    QCoro::Task<> checkMutual();
    // The dashboard's read: the watched person's switches, or in the protected role the signed-in
    // user's own. No row shares everything; a failed read hides both kinds and says so.
    QCoro::Task<> loadPartnerSharing();
    // The history's read: always the partnership's protected person.
    QCoro::Task<> loadProtectedSharing();

    // The screens' start-up, started without waiting. The dashboard loads the view model only
    // when the signed-in user watches the other user.
    Q_INVOKABLE void appearAsDashboard();
    Q_INVOKABLE void appearAsHistory();
    // The view model's own id for a dashboard of this partnership: the other user's.
    Q_INVOKABLE QString otherUserDetailId() const;

    QVariantList feedItemsVariant() const;
    QVariant partnerDeviceVariant() const;
    QVariantList dayStatusesVariant() const;
    QString monthLabelText() const;

signals:
    void partnershipChanged();
    void viewModelChanged();
    void relationChanged();
    void sharingChanged();
    void feedChanged();
    void partnerDeviceChanged();
    void monthChanged();

private:
    QCoro::Task<> dashboardStartUp();
    QCoro::Task<> historyStartUp();
    QCoro::Task<> readSharingOf(QString userId);
    bool watchesOther() const;
    void setSharing(const PartnerSharing& sharing);

    Services m_services;
    QVariantMap m_partnership;
    QPointer<PartnerDetailViewModel> m_viewModel;
    QList<QMetaObject::Connection> m_viewModelConnections;
    QMetaObject::Connection m_realtimeConnection;
    bool m_isMutual = false;
    PartnerSharing m_sharing;
    // A later sharing read wins over one still on its way.
    quint64 m_sharingRead = 0;
};

} // namespace quelmo
