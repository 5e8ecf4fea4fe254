#include "PartnersViewModel.h"

#include <Alerts/AlertItems.h>
#include <Alerts/AlertRules.h>
#include <BackendClient.h>
#include <Models/AppUser.h>
#include <Models/DeviceOrdering.h>
#include <Models/InviteCode.h>
#include <Models/Json.h>
#include <RealtimeService.h>
#include <SharedDefaults.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

const QString userIdKey = QStringLiteral("user_id");

// The owner of a code as the lookup returns it: only its id is needed.
struct CodeOwner {
    QUuid id;

    static CodeOwner decode(const Json& row) { return {json::required<QUuid>(json::expectObject(row), "id")}; }
};

template <typename T>
std::optional<T> decoded(const BackendResult& result, QString* error)
{
    if (!result.ok()) {
        *error = result.error;
        return std::nullopt;
    }
    try {
        return json::detail::readAny<T>(result.json);
    } catch (const DecodeError& e) {
        *error = QString::fromStdString(e.what());
        return std::nullopt;
    }
}

} // namespace

QString addPartnerErrorText(const QString& description)
{
    if (description.contains(QLatin1String("duplicate")) || description.contains(QLatin1String("unique")))
        return QStringLiteral("Partnership already exists.");
    if (description.contains(QLatin1String(kSingleRowError)))
        return QStringLiteral("Invalid code.");
    return description;
}

PartnersViewModel::PartnersViewModel(QObject* parent)
    : PartnersViewModel(Services{&BackendClient::shared(), &SharedDefaults::shared(), &RealtimeService::shared()}, parent)
{
}

PartnersViewModel::PartnersViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(services)
    , m_monitored(new PartnershipListModel(this))
    , m_monitorsYou(new PartnershipListModel(this))
    , m_sharing(new SharingPreferences({services.client, services.defaults}, this))
{
    m_refreshTimer.setSingleShot(true);
    // A coarse timer may fire up to 5% early: the pause is at least the 2 seconds asked for.
    m_refreshTimer.setTimerType(Qt::PreciseTimer);
    m_refreshTimer.setInterval(2s);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { QCoro::connect(loadSummaries(), this, [] {}); });
}

PartnersViewModel::~PartnersViewModel()
{
    for (const auto& connection : std::as_const(m_subscriptions))
        disconnect(connection);
}

std::optional<PartnershipDisplay> PartnersViewModel::partnership(const QUuid& id) const
{
    for (const PartnershipDisplay& display : m_partnerships) {
        if (display.partnership.id == id)
            return display;
    }
    return std::nullopt;
}

void PartnersViewModel::setErrorMessage(const QString& text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

void PartnersViewModel::setInviteError(const QString& text)
{
    if (text == m_inviteError)
        return;
    m_inviteError = text;
    emit inviteErrorChanged();
}

void PartnersViewModel::setDoneMessage(const QString& text)
{
    if (text == m_doneMessage)
        return;
    m_doneMessage = text;
    emit doneMessageChanged();
}

void PartnersViewModel::clearInviteError()
{
    setInviteError({});
}

void PartnersViewModel::setLoading(bool loading)
{
    if (loading == m_isLoading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void PartnersViewModel::publishPartnerships(const QList<PartnershipDisplay>& partnerships)
{
    m_partnerships = partnerships;
    publishSummaries(m_partnerSummaries);
    emit partnershipsChanged();
}

void PartnersViewModel::publishSummaries(const PartnerSummaryMap& summaries)
{
    m_partnerSummaries = summaries;
    QList<PartnershipDisplay> monitored;
    QList<PartnershipDisplay> monitorsYou;
    for (const PartnershipDisplay& display : std::as_const(m_partnerships))
        (display.currentUserRole == PartnershipDisplay::Role::Partner ? monitored : monitorsYou).append(display);
    m_monitored->set(monitored, m_partnerSummaries);
    m_monitorsYou->set(monitorsYou, {});
    emit partnerSummariesChanged();
}

namespace {

struct PartnershipsResult {
    std::optional<QList<PartnershipDisplay>> displays;
    QString error;
};

// The user's partnerships in both directions, each with the person on the other side: the rows
// where the user is watched, then those where the user watches, then the other people's rows.
QCoro::Task<PartnershipsResult> fetchPartnerships(BackendClient& client, QString storedId, QUuid userId)
{
    const QString table = QString::fromLatin1("partnerships");
    QString error;
    // One after the other, in this order.
    const BackendResult watchedResult = co_await client.from(table).select().eq(QString::fromLatin1("protected_id"), storedId).execute();
    const auto watchedRows = decoded<QList<Partnership>>(watchedResult, &error);
    if (!watchedRows)
        co_return PartnershipsResult{std::nullopt, error};
    const BackendResult watchingResult = co_await client.from(table).select().eq(QString::fromLatin1("partner_id"), storedId).execute();
    const auto watchingRows = decoded<QList<Partnership>>(watchingResult, &error);
    if (!watchingRows)
        co_return PartnershipsResult{std::nullopt, error};

    struct Side {
        Partnership row;
        QUuid otherUserId;
        PartnershipDisplay::Role role;
    };
    QList<Side> sides;
    QStringList otherIds;
    for (const Partnership& row : *watchedRows + *watchingRows) {
        Side side{row, row.protectedId, PartnershipDisplay::Role::Partner};
        if (row.protectedId == userId) {
            // Nobody on the other side yet.
            if (!row.partnerId)
                continue;
            side = {row, *row.partnerId, PartnershipDisplay::Role::Protected};
        }
        sides.append(side);
        if (!otherIds.contains(uuidText(side.otherUserId)))
            otherIds.append(uuidText(side.otherUserId));
    }

    QHash<QUuid, AppUser> users;
    if (!otherIds.isEmpty()) {
        const BackendResult usersResult =
            co_await client.from(QString::fromLatin1("users")).select().in(QString::fromLatin1("id"), otherIds).execute();
        const auto found = decoded<QList<AppUser>>(usersResult, &error);
        if (!found)
            co_return PartnershipsResult{std::nullopt, error};
        for (const AppUser& user : *found)
            users.insert(user.id, user);
    }

    QList<PartnershipDisplay> displays;
    for (const Side& side : std::as_const(sides)) {
        const auto user = users.constFind(side.otherUserId);
        if (user != users.constEnd())
            displays.append(PartnershipDisplay{side.row, *user, side.role});
    }
    co_return PartnershipsResult{displays, QString()};
}

} // namespace

QCoro::Task<> PartnersViewModel::loadPartnerships()
{
    QPointer<PartnersViewModel> self(this);
    const auto stored = m_services.defaults->string(userIdKey);
    const auto userId = stored ? parseUuid(*stored) : std::nullopt;
    if (!userId)
        co_return;
    setLoading(true);
    const PartnershipsResult result = co_await fetchPartnerships(*m_services.client, *stored, *userId);
    if (!self)
        co_return;
    if (result.displays) {
        publishPartnerships(*result.displays);
        setErrorMessage({});
    } else {
        setErrorMessage(result.error);
    }
    setLoading(false);
}

QCoro::Task<> PartnersViewModel::loadSummaries()
{
    QPointer<PartnersViewModel> self(this);
    const auto summaries = co_await loadPartnerSummaries(*m_services.client, m_partnerships);
    if (self && summaries)
        publishSummaries(*summaries);
}

void PartnersViewModel::observeRealtime()
{
    QList<PartnershipDisplay> watched;
    QSet<QString> keys;
    for (const PartnershipDisplay& display : std::as_const(m_partnerships)) {
        if (display.currentUserRole == PartnershipDisplay::Role::Partner) {
            watched.append(display);
            keys.insert(userKey(display.partnership.protectedId));
        }
    }
    if (watched.isEmpty())
        return;
    for (const auto& connection : std::as_const(m_subscriptions))
        disconnect(connection);
    m_subscriptions.clear();
    m_refreshTimer.stop();
    m_observed = watched;
    m_observedKeys = keys;

    RealtimeService* realtime = m_services.realtime;
    // The counter's value now is no change; each later one is.
    m_subscriptions.append(connect(realtime, &RealtimeService::partnerRulesVersionChanged, this,
                                   [this] { m_refreshTimer.start(); }));
    m_subscriptions.append(connect(realtime, &RealtimeService::partnerDevicesChanged, this,
                                   [this, realtime] { patchFromDevices(realtime->partnerDevices()); }));
    // The device list as it stands is handled at once.
    patchFromDevices(realtime->partnerDevices());
}

void PartnersViewModel::patchFromDevices(const QList<Device>& devices)
{
    QList<Device> watchedDevices;
    for (const Device& device : devices) {
        if (m_observedKeys.contains(userKey(device.userId)))
            watchedDevices.append(device);
    }
    bool patched = false;
    const auto groups = devicesByUser(watchedDevices);
    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        const Device latest = *mostRecentDevice(group.value());
        for (const PartnershipDisplay& display : std::as_const(m_observed)) {
            if (userKey(display.partnership.protectedId) != group.key())
                continue;
            const auto summary = m_partnerSummaries.find(display.partnership.id);
            if (summary != m_partnerSummaries.end()) {
                summary->isProtected = latest.tunnelConnected;
                summary->lastSeen = latest.lastSeen;
                patched = true;
            }
            break;
        }
    }
    if (patched)
        publishSummaries(m_partnerSummaries);
    m_refreshTimer.start();
}

QCoro::Task<bool> PartnersViewModel::addPartner(QString code)
{
    QPointer<PartnersViewModel> self(this);
    setDoneMessage({});
    const auto userId = m_services.defaults->string(userIdKey);
    if (!userId) {
        setInviteError(QString::fromLatin1("Not signed in."));
        co_return false;
    }
    const QString normalized = normalizeInviteCode(code);
    // Only the form the service issues goes out: a typo is told at once and costs no attempt.
    if (!isWellFormedInviteCode(normalized)) {
        setInviteError(malformedInviteCodeMessage());
        co_return false;
    }
    const BackendResult lookup = co_await m_services.client->from(QString::fromLatin1("users"))
                                     .select(QString::fromLatin1("id"))
                                     .eq(QString::fromLatin1("accountability_code"), normalized)
                                     .single()
                                     .execute();
    if (!self)
        co_return false;
    QString error;
    const auto owner = decoded<CodeOwner>(lookup, &error);
    if (!owner) {
        setInviteError(addPartnerErrorText(error));
        co_return false;
    }
    if (userKey(owner->id) == userId->toLower()) {
        setInviteError(QString::fromLatin1("You can't add yourself."));
        co_return false;
    }
    Json row = Json::object();
    row["protected_id"] = uuidText(owner->id).toStdString();
    row["partner_id"] = userId->toStdString();
    row["status"] = "active";
    const BackendResult inserted = co_await m_services.client->from(QString::fromLatin1("partnerships")).insert(row).execute();
    if (!self)
        co_return false;
    if (!inserted.ok()) {
        setInviteError(addPartnerErrorText(inserted.error));
        co_return false;
    }
    setInviteError({});
    setErrorMessage({});
    co_await loadPartnerships();
    if (!self)
        co_return true;
    QString added = QString::fromLatin1("Partner added.");
    for (const PartnershipDisplay& display : std::as_const(m_partnerships))
        if (display.currentUserRole == PartnershipDisplay::Role::Partner && display.otherUser.id == owner->id)
            added = QString::fromLatin1("Added %1 as a partner.").arg(display.partnerName());
    setDoneMessage(added);
    // The new partner's stats line shows at once, and their changes are followed from now on.
    co_await loadSummaries();
    if (self)
        observeRealtime();
    co_return true;
}

QCoro::Task<> PartnersViewModel::loadAccountabilityCode()
{
    QPointer<PartnersViewModel> self(this);
    const auto userId = m_services.defaults->string(userIdKey);
    if (!userId)
        co_return;
    const BackendResult result = co_await m_services.client->from(QString::fromLatin1("users"))
                                     .select()
                                     .eq(QString::fromLatin1("id"), *userId)
                                     .single()
                                     .execute();
    if (!self)
        co_return;
    QString error;
    const auto user = decoded<AppUser>(result, &error);
    if (!user)
        co_return;
    const QString code = user->accountabilityCode.value_or(QString());
    if (code != m_accountabilityCode) {
        m_accountabilityCode = code;
        emit accountabilityCodeChanged();
    }
}

QCoro::Task<> PartnersViewModel::appearanceLoad()
{
    QPointer<PartnersViewModel> self(this);
    const quint64 visit = m_visit;
    co_await loadPartnerships();
    if (!self || visit != m_visit)
        co_return;
    co_await loadSummaries();
    if (!self || visit != m_visit)
        co_return;
    observeRealtime();
    co_await loadAccountabilityCode();
    if (!self || visit != m_visit)
        co_return;
    co_await m_sharing->loadSharingPrefs();
}

QCoro::Task<> PartnersViewModel::reloadAll()
{
    QPointer<PartnersViewModel> self(this);
    co_await loadPartnerships();
    if (!self)
        co_return;
    co_await loadSummaries();
    if (!self)
        co_return;
    co_await loadAccountabilityCode();
    // Switches whose read failed are read again; ones already known are left to the user.
    if (self && !m_sharing->canEdit())
        co_await m_sharing->loadSharingPrefs();
}

void PartnersViewModel::appear()
{
    ++m_visit;
    QCoro::connect(appearanceLoad(), this, [] {});
}

void PartnersViewModel::leave()
{
    ++m_visit;
}

void PartnersViewModel::reload()
{
    QCoro::connect(reloadAll(), this, [] {});
}

int PartnersViewModel::submitInviteCode(const QString& code)
{
    const int submission = ++m_submissions;
    QPointer<PartnersViewModel> self(this);
    QCoro::connect(addPartner(code), this, [self, submission](bool added) {
        if (self)
            emit self->addPartnerFinished(submission, added);
    });
    return submission;
}

void PartnersViewModel::copyToClipboard(const QString& text) const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

QVariantMap PartnersViewModel::partnershipEntry(const QString& partnershipId) const
{
    const auto id = parseUuid(partnershipId);
    const auto display = id ? partnership(*id) : std::nullopt;
    if (!display)
        return {};
    const auto summary = m_partnerSummaries.constFind(display->partnership.id);
    return PartnershipListModel::entry(*display, summary == m_partnerSummaries.constEnd() ? nullptr : &*summary);
}

QVariantMap PartnersViewModel::pageAfterPartnerPage(const QString& partnershipId) const
{
    const QVariantMap entry = partnershipEntry(partnershipId);
    if (entry.isEmpty())
        return {{QStringLiteral("page"), QStringLiteral("list")}};
    return {{QStringLiteral("page"), QStringLiteral("dashboard")}, {QStringLiteral("partnership"), entry}};
}

QString PartnersViewModel::alertPage(const QVariantMap& item) const
{
    const QuelmoAlert alert = alertFromVariant(item.value(QStringLiteral("alert")).toMap());
    const bool own = isOwnAlert(alert.userId, m_services.defaults->string(userIdKey).value_or(QString()));
    return own ? QStringLiteral("alertDetail") : QStringLiteral("alertConversation");
}

} // namespace quelmo
