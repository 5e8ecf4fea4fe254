#include "PartnerScreenState.h"

#include "PartnerDetailViewModel.h"

#include <Alerts/AlertItems.h>
#include <BackendClient.h>
#include <Models/DeviceOrdering.h>
#include <Models/Json.h>
#include <Models/NotificationPreferences.h>
#include <Models/ReplyRows.h>
#include <RealtimeService.h>
#include <SharedDefaults.h>

namespace quelmo {

namespace {

QString entryText(const QVariantMap& entry, const char* key)
{
    return entry.value(QString::fromLatin1(key)).toString();
}

} // namespace

PartnerScreenState::PartnerScreenState(QObject* parent)
    : PartnerScreenState(Services{&BackendClient::shared(), &SharedDefaults::shared(), &RealtimeService::shared(), {}},
                         parent)
{
}

PartnerScreenState::PartnerScreenState(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (!m_services.calendar)
        m_services.calendar = &CalendarContext::current;
    if (m_services.realtime) {
        m_realtimeConnection = connect(m_services.realtime, &RealtimeService::partnerDevicesChanged, this, [this] {
            emit partnerDeviceChanged();
            emit monthChanged();
        });
    }
}

PartnerScreenState::~PartnerScreenState()
{
    disconnect(m_realtimeConnection);
    for (const auto& connection : m_viewModelConnections)
        disconnect(connection);
}

void PartnerScreenState::setPartnership(const QVariantMap& entry)
{
    if (entry == m_partnership)
        return;
    m_partnership = entry;
    emit partnershipChanged();
    emit feedChanged();
}

void PartnerScreenState::setViewModel(PartnerDetailViewModel* viewModel)
{
    if (viewModel == m_viewModel)
        return;
    for (const auto& connection : m_viewModelConnections)
        disconnect(connection);
    m_viewModelConnections.clear();
    m_viewModel = viewModel;
    if (viewModel) {
        auto feedAndMonth = [this] {
            emit feedChanged();
            emit monthChanged();
        };
        m_viewModelConnections << connect(viewModel, &PartnerDetailViewModel::alertsChanged, this, feedAndMonth)
                               << connect(viewModel, &PartnerDetailViewModel::devicesChanged, this, feedAndMonth)
                               << connect(viewModel, &PartnerDetailViewModel::protectedUserIdChanged, this,
                                          &PartnerScreenState::partnerDeviceChanged);
    }
    emit viewModelChanged();
    emit feedChanged();
    emit monthChanged();
    emit partnerDeviceChanged();
}

bool PartnerScreenState::watchesOther() const
{
    return entryText(m_partnership, "role") == QLatin1String("partner");
}

QString PartnerScreenState::otherUserDetailId() const
{
    return entryText(m_partnership, watchesOther() ? "protectedId" : "partnerId");
}

QList<QuelmoAlert> PartnerScreenState::visibleAlerts() const
{
    return m_viewModel ? quelmo::visibleAlerts(m_viewModel->alerts(), m_sharing) : QList<QuelmoAlert>();
}

QList<ActivityFeedItem> PartnerScreenState::feedItems() const
{
    if (!m_viewModel)
        return {};
    const QString avatar = entryText(m_partnership, "avatarId");
    const PartnerActor actor{entryText(m_partnership, "name"),
                             avatar.isEmpty() ? std::nullopt : std::optional<QString>(avatar),
                             entryText(m_partnership, "initials")};
    const PartnerDetailViewModel* viewModel = m_viewModel;
    return partnerFeedItems(visibleAlerts(), actor,
                            [viewModel](const std::optional<QUuid>& id) { return viewModel->deviceInfo(id); });
}

std::optional<Device> PartnerScreenState::partnerDevice() const
{
    // Only the other user's own devices: the shared list holds every watched person's.
    if (!m_services.realtime || !m_viewModel)
        return std::nullopt;
    const auto userId = parseUuid(m_viewModel->protectedUserId());
    if (!userId)
        return std::nullopt;
    return mostRecentDevice(m_services.realtime->partnerDevices(*userId));
}

std::vector<DayStatus> PartnerScreenState::dayStatuses() const
{
    const CalendarContext calendar = m_services.calendar();
    std::vector<DayAlert> alerts;
    std::optional<QDateTime> registered;
    if (m_viewModel) {
        alerts = dayAlerts(m_viewModel->alerts());
        // Days count from the person's first registered device: a computer added later does not
        // turn the days before it into days before registration.
        for (const Device& device : m_viewModel->devices()) {
            if (device.createdAt.isValid() && (!registered || device.createdAt < *registered))
                registered = device.createdAt;
        }
    }
    const auto device = partnerDevice();
    return monthDayStatuses(violationDays(alerts, calendar), registered, device && device->tunnelConnected, calendar);
}

QCoro::Task<> PartnerScreenState::checkMutual()
{
    const auto me = m_services.defaults ? m_services.defaults->string(QStringLiteral("user_id")) : std::nullopt;
    if (!me || me->isEmpty())
        co_return;
    const QString other = entryText(m_partnership, "otherUserId");
    const bool watching = watchesOther();
    QPointer<PartnerScreenState> self(this);
    // The same two people with their places swapped.
    auto query = m_services.client->from(QStringLiteral("partnerships"))
                     .select()
                     .eq(QStringLiteral("protected_id"), watching ? *me : other)
                     .eq(QStringLiteral("partner_id"), watching ? other : *me)
                     .eq(QStringLiteral("status"), QStringLiteral("active"))
                     .execute();
    const BackendResult result = co_await std::move(query);
    if (!self)
        co_return;
    const auto rows = rowsOf<Partnership>(result);
    if (!rows)
        co_return;
    if (!rows->isEmpty() && !m_isMutual) {
        m_isMutual = true;
        emit relationChanged();
    }
}

QCoro::Task<> PartnerScreenState::loadPartnerSharing()
{
    if (watchesOther()) {
        co_await readSharingOf(entryText(m_partnership, "protectedId"));
        co_return;
    }
    const auto me = m_services.defaults ? m_services.defaults->string(QStringLiteral("user_id")) : std::nullopt;
    if (!me || me->isEmpty())
        co_return;
    co_await readSharingOf(*me);
}

QCoro::Task<> PartnerScreenState::loadProtectedSharing()
{
    co_await readSharingOf(entryText(m_partnership, "protectedId"));
}

QCoro::Task<> PartnerScreenState::readSharingOf(QString userId)
{
    const quint64 read = ++m_sharingRead;
    QPointer<PartnerScreenState> self(this);
    auto query = m_services.client->from(QStringLiteral("notification_preferences"))
                     .select()
                     .eq(QStringLiteral("user_id"), userId)
                     .maybeSingle()
                     .execute();
    const BackendResult result = co_await std::move(query);
    if (!self || read != m_sharingRead)
        co_return;
    PartnerSharing sharing = PartnerSharing::failed();
    if (result.ok()) {
        try {
            // No row: the defaults, which share everything.
            const NotificationPreferences prefs =
                result.json.is_null() ? NotificationPreferences{} : NotificationPreferences::decode(result.json);
            sharing = PartnerSharing{prefs.shareProtectionAlerts, prefs.shareBlocklistChanges, false};
        } catch (const DecodeError&) {
        }
    }
    setSharing(sharing);
}

void PartnerScreenState::setSharing(const PartnerSharing& sharing)
{
    m_sharing = sharing;
    emit sharingChanged();
    emit feedChanged();
}

void PartnerScreenState::appearAsDashboard()
{
    dashboardStartUp();
}

void PartnerScreenState::appearAsHistory()
{
    historyStartUp();
}

QCoro::Task<> PartnerScreenState::dashboardStartUp()
{
    QPointer<PartnerScreenState> self(this);
    if (watchesOther() && m_viewModel) {
        QPointer<PartnerDetailViewModel> viewModel = m_viewModel;
        co_await viewModel->load();
        if (!self || !viewModel)
            co_return;
        viewModel->observeRealtime();
    }
    co_await checkMutual();
    if (!self)
        co_return;
    co_await loadPartnerSharing();
}

QCoro::Task<> PartnerScreenState::historyStartUp()
{
    QPointer<PartnerScreenState> self(this);
    if (m_viewModel) {
        QPointer<PartnerDetailViewModel> viewModel = m_viewModel;
        co_await viewModel->load();
        if (!self || !viewModel)
            co_return;
        viewModel->observeRealtime();
    }
    co_await loadProtectedSharing();
}

QVariantList PartnerScreenState::feedItemsVariant() const
{
    QVariantList items;
    for (const ActivityFeedItem& item : feedItems())
        items.append(feedItemToVariant(item));
    return items;
}

QVariant PartnerScreenState::partnerDeviceVariant() const
{
    const auto device = partnerDevice();
    if (!device)
        return {};
    return QVariantMap{{QStringLiteral("tunnelConnected"), device->tunnelConnected},
                       {QStringLiteral("lastSeen"), device->lastSeen ? QVariant(*device->lastSeen) : QVariant()}};
}

QVariantList PartnerScreenState::dayStatusesVariant() const
{
    return dayStatusesToVariant(dayStatuses());
}

QString PartnerScreenState::monthLabelText() const
{
    return monthLabel(m_services.calendar());
}

} // namespace quelmo
