#include "BlocklistTwin.h"
#include "DomainEntry.h"

#include <BackendClient.h>
#include <Console.h>
#include <DNSProxyManager.h>
#include <MacAuthService.h>
#include <Models/Json.h>
#include <SharedDefaults.h>
#include <DesignHelpers.h>

#include <QCollator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace quelmo {
namespace {

const QStringList kRowRoles = {
    QStringLiteral("entryId"),          // UUID text, empty for an entry not stored yet
    QStringLiteral("name"),             // the domain or the service's name
    QStringLiteral("isActive"),
    QStringLiteral("iconUrl"),          // the row's icon, empty when there is none
    QStringLiteral("faviconUrl"),       // the stored icon address the schedule sheet shows
    QStringLiteral("scheduleSummary"),  // what the schedule badge says
    QStringLiteral("scheduleWords"),    // the same in words, for a screen reader
    QStringLiteral("schedule"),         // the schedule's JSON form as a map, or null
    QStringLiteral("badgeDeviceIds"),   // what the device badge is given: null (every device) or ids
    QStringLiteral("activeOnThisDevice"),
    QStringLiteral("isToggling"),
};

QString idText(const std::optional<QUuid>& id)
{
    return id ? uuidText(*id) : QString();
}

// An address the views can load: empty unless it parses as a URL.
QString usableUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() ? text : QString();
}

QVariant scheduleVariant(const std::optional<BlockSchedule>& schedule)
{
    if (!schedule)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(schedule->encode().dump())).object().toVariantMap();
}

QVariant idsVariant(const std::optional<QList<QUuid>>& ids)
{
    if (!ids)
        return {};
    QStringList texts;
    for (const QUuid& id : *ids)
        texts << uuidText(id);
    return texts;
}

template <typename Entry>
bool activeOn(const Entry& entry, const std::optional<QUuid>& thisDevice)
{
    if (!entry.isActive)
        return false;
    if (!entry.deviceIds || entry.deviceIds->isEmpty() || !thisDevice)
        return true;
    return entry.deviceIds->contains(*thisDevice);
}

// Sorted by name, locale-aware and case-insensitive; equal names keep the model's order.
template <typename Entry, typename Name>
QList<Entry> sortedByName(QList<Entry> entries, Name name)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return collator.compare(name(a), name(b)) < 0; });
    return entries;
}

} // namespace

MacBlocklistViewModel::MacBlocklistViewModel(QObject* parent)
    : MacBlocklistViewModel(Services{&BackendClient::shared(), &SharedDefaults::shared(), MacAuthService::current(),
                                     &DNSProxyManager::shared()},
                            parent)
{
}

MacBlocklistViewModel::MacBlocklistViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_ruleRows(new BlocklistRowModel(kRowRoles, this))
    , m_serviceRows(new BlocklistRowModel(kRowRoles, this))
{
    if (m_services.auth)
        connect(m_services.auth, &MacAuthService::signedOut, this, &MacBlocklistViewModel::clear);
    refreshRows();
}

void MacBlocklistViewModel::clear()
{
    ++m_session;
    m_togglingIDs.clear();
    m_addingServiceIds.clear();
    m_rules.clear();
    emit rulesChanged();
    m_blockedServices.clear();
    emit blockedServicesChanged();
    m_userDevices.clear();
    emit userDevicesChanged();
    const bool devicesWereLoaded = m_devicesLoad.loaded;
    const QString failureBefore = loadFailureText();
    m_rulesLoad = {};
    m_servicesLoad = {};
    m_devicesLoad = {};
    m_lockdownLoad = {};
    if (devicesWereLoaded)
        emit devicesLoadedChanged();
    if (!failureBefore.isEmpty())
        emit loadFailureTextChanged();
    setLockdownEnabled(false);
    setTogglingLockdown(false);
    setLoading(false);
    setPushFailed(false, false);
    setPushFailed(true, false);
    setErrorMessage({});
    setAddRuleError({});
    setDoneMessage({});
    refreshRows();
}

QString MacBlocklistViewModel::lockdownFailedText()
{
    return QStringLiteral("Lockdown mode could not be changed. Check your connection and try again.");
}

QString MacBlocklistViewModel::notLoadedText()
{
    return QStringLiteral("Your blocklist hasn't loaded yet, so nothing was changed. Try again in a moment.");
}

QString MacBlocklistViewModel::loadFailureText() const
{
    // A reload that fails leaves what an earlier one read, which changes may still rest on.
    auto unread = [](const LoadState& state) { return state.failed && !state.loaded; };
    if (unread(m_rulesLoad) || unread(m_servicesLoad))
        return QStringLiteral("Your blocklist couldn't be loaded, so it can't be changed until it is.");
    if (unread(m_devicesLoad))
        return QStringLiteral("Your devices couldn't be loaded, so the switches for this computer are off until they are.");
    if (unread(m_lockdownLoad))
        return QStringLiteral("Lockdown mode couldn't be read, so it can't be switched until it is.");
    return {};
}

void MacBlocklistViewModel::setLoadOutcome(LoadState& state, bool ok, const QString& error)
{
    const QString before = loadFailureText();
    state.fetching = false;
    state.failed = !ok;
    if (ok) {
        state.loaded = true;
        // What this load said when it failed, or a change refused for want of it, is over.
        if (!state.error.isEmpty() && m_errorMessage == state.error)
            setErrorMessage({});
        state.error.clear();
        if (m_errorMessage == notLoadedText() && loadFailureText().isEmpty())
            setErrorMessage({});
        if (m_addRuleError == notLoadedText() && loadFailureText().isEmpty())
            setAddRuleError({});
    } else {
        state.error = error;
    }
    if (loadFailureText() != before)
        emit loadFailureTextChanged();
}

bool MacBlocklistViewModel::refuseUnread(LoadState& state, void (MacBlocklistViewModel::*say)(const QString&))
{
    if (state.loaded)
        return false;
    (this->*say)(notLoadedText());
    reloadMissing();
    return true;
}

void MacBlocklistViewModel::setErrorMessage(const QString& text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

void MacBlocklistViewModel::setAddRuleError(const QString& text)
{
    if (m_addRuleError == text)
        return;
    m_addRuleError = text;
    emit addRuleErrorChanged();
}

void MacBlocklistViewModel::setDoneMessage(const QString& text)
{
    if (m_doneMessage == text)
        return;
    m_doneMessage = text;
    emit doneMessageChanged();
}

void MacBlocklistViewModel::setLoading(bool value)
{
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    emit isLoadingChanged();
}

void MacBlocklistViewModel::setLockdownEnabled(bool value)
{
    if (m_lockdownEnabled == value)
        return;
    m_lockdownEnabled = value;
    emit lockdownEnabledChanged();
}

void MacBlocklistViewModel::setTogglingLockdown(bool value)
{
    if (m_isTogglingLockdown == value)
        return;
    m_isTogglingLockdown = value;
    emit isTogglingLockdownChanged();
}

void MacBlocklistViewModel::setPushFailed(bool services, bool failed)
{
    const bool before = filterUpdateFailed();
    (services ? m_servicePushFailed : m_domainPushFailed) = failed;
    if (filterUpdateFailed() != before)
        emit filterUpdateFailedChanged();
}

QVariantList MacBlocklistViewModel::rulesForQml() const
{
    QVariantList list;
    for (const CustomRule& rule : m_rules)
        list << QVariantMap{{QStringLiteral("id"), idText(rule.id)},
                            {QStringLiteral("domain"), rule.domain},
                            {QStringLiteral("isActive"), rule.isActive}};
    return list;
}

QVariantList MacBlocklistViewModel::blockedServicesForQml() const
{
    QVariantList list;
    for (const BlockedService& service : m_blockedServices)
        list << QVariantMap{{QStringLiteral("id"), idText(service.id)},
                            {QStringLiteral("serviceId"), service.serviceId},
                            {QStringLiteral("serviceName"), service.serviceName},
                            {QStringLiteral("isActive"), service.isActive}};
    return list;
}

QVariantList MacBlocklistViewModel::userDevicesForQml() const
{
    QVariantList list;
    for (const Device& device : m_userDevices)
        list << QVariantMap{{QStringLiteral("id"), uuidText(device.id)},
                            {QStringLiteral("deviceName"), device.deviceName ? QVariant(*device.deviceName) : QVariant()},
                            {QStringLiteral("platform"), device.platform ? QVariant(*device.platform) : QVariant()}};
    return list;
}

void MacBlocklistViewModel::refreshRows()
{
    const auto thisDevice = thisDeviceId();
    const QString deviceText = idText(thisDevice);
    if (deviceText != m_thisDeviceId) {
        m_thisDeviceId = deviceText;
        emit thisDeviceIdChanged();
    }

    int unnamed = 0;
    auto row = [&](const auto& entry, const QString& name, const QString& iconUrl, const std::optional<QString>& stored) {
        const QString id = idText(entry.id);
        QVariantMap values{
            {QStringLiteral("entryId"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("isActive"), entry.isActive},
            {QStringLiteral("iconUrl"), usableUrl(iconUrl)},
            {QStringLiteral("faviconUrl"), stored.value_or(QString())},
            {QStringLiteral("scheduleSummary"), scheduleBadgeText(entry.schedule)},
            {QStringLiteral("scheduleWords"), scheduleBadgeWords(entry.schedule)},
            {QStringLiteral("schedule"), scheduleVariant(entry.schedule)},
            // An entry that is off is on no device, whatever its list says.
            {QStringLiteral("badgeDeviceIds"), entry.isActive ? idsVariant(entry.deviceIds) : QVariant(QStringList())},
            {QStringLiteral("activeOnThisDevice"), activeOn(entry, thisDevice)},
            {QStringLiteral("isToggling"), entry.id && m_togglingIDs.contains(*entry.id)},
        };
        return BlocklistRowModel::Row{id.isEmpty() ? QStringLiteral("unsaved-%1").arg(++unnamed) : id, values};
    };

    QList<BlocklistRowModel::Row> ruleRows;
    for (const CustomRule& rule : sortedByName(m_rules, [](const CustomRule& r) { return r.domain; }))
        ruleRows << row(rule, rule.domain, rule.faviconUrl.value_or(faviconFor(rule.domain)), rule.faviconUrl);
    m_ruleRows->setRows(ruleRows);

    QList<BlocklistRowModel::Row> serviceRows;
    for (const BlockedService& service :
         sortedByName(m_blockedServices, [](const BlockedService& s) { return s.serviceName; })) {
        const ServiceDefinition* known = findService(service.serviceId);
        serviceRows << row(service, service.serviceName, known ? faviconFor(known->primaryDomain) : QString(),
                           service.iconUrl);
    }
    m_serviceRows->setRows(serviceRows);
}

std::optional<QString> MacBlocklistViewModel::storedText(const char* key) const
{
    if (!m_services.defaults || !m_services.defaults->isAvailable())
        return std::nullopt;
    return m_services.defaults->string(QString::fromLatin1(key));
}

std::optional<QUuid> MacBlocklistViewModel::thisDeviceId() const
{
    const auto text = storedText("device_id");
    return text ? parseUuid(*text) : std::nullopt;
}

QList<QUuid> MacBlocklistViewModel::allDeviceIds() const
{
    QList<QUuid> ids;
    for (const Device& device : m_userDevices)
        ids << device.id;
    return ids;
}

QString MacBlocklistViewModel::faviconFor(const QString& domain) const
{
    return faviconAddress(m_services.settings.faviconBaseURL, domain);
}

QVariantMap MacBlocklistViewModel::catalogState(const QString& serviceId) const
{
    const auto entry = blockedEntry(serviceId);
    QVariantMap state{{QStringLiteral("blocked"), isServiceBlocked(serviceId)},
                      {QStringLiteral("hasEntry"), entry.has_value()}};
    if (entry) {
        state.insert(QStringLiteral("entryId"), idText(entry->id));
        state.insert(QStringLiteral("deviceIds"), idsVariant(entry->deviceIds));
    }
    return state;
}

bool MacBlocklistViewModel::isRuleActiveOnThisDevice(const CustomRule& rule) const
{
    return activeOn(rule, thisDeviceId());
}

bool MacBlocklistViewModel::isServiceActiveOnThisDevice(const BlockedService& service) const
{
    return activeOn(service, thisDeviceId());
}

template <typename Entry>
QCoro::Task<> MacBlocklistViewModel::loadEntries()
{
    const auto userId = storedText("user_id");
    if (!userId)
        co_return;
    // Only the rules' load shows as loading.
    const bool showsLoading = std::is_same_v<Entry, CustomRule>;
    const Alive alive(this);
    Twin<Entry>::loadState(*this).fetching = true;
    if (showsLoading)
        setLoading(true);
    const BackendResult result = co_await m_services.client->from(Twin<Entry>::table())
                                     .select()
                                     .eq(QStringLiteral("user_id"), *userId)
                                     .order(QStringLiteral("created_at"), false)
                                     .execute();
    if (!alive)
        co_return;
    QString error = result.error;
    if (result.ok()) {
        try {
            Twin<Entry>::list(*this) = decodeList<Entry>(result.json);
            Twin<Entry>::changed(*this);
        } catch (const std::exception& decodeError) {
            error = QString::fromUtf8(decodeError.what());
        }
    }
    if (!error.isEmpty())
        setErrorMessage(error);
    LoadState& state = Twin<Entry>::loadState(*this);
    setLoadOutcome(state, error.isEmpty(), error);
    // Only a list that was read is pushed: before that the resolver keeps what it holds. A push
    // that failed is sent again even when nothing is on any more, so the resolver stops blocking
    // what was removed meanwhile.
    const QList<Entry>& entries = Twin<Entry>::list(*this);
    const bool anyActive = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.isActive; });
    if (state.loaded && (anyActive || Twin<Entry>::pushFailed(*this)))
        QCoro::connect(Twin<Entry>::sync(*this), this, [](bool) {});
    if (showsLoading)
        setLoading(false);
}

QCoro::Task<> MacBlocklistViewModel::fetchRules()
{
    return loadEntries<CustomRule>();
}

QCoro::Task<> MacBlocklistViewModel::fetchServices()
{
    return loadEntries<BlockedService>();
}

QCoro::Task<> MacBlocklistViewModel::fetchLockdownState()
{
    const auto deviceId = storedText("device_id");
    if (!deviceId)
        co_return;
    const Alive alive(this);
    m_lockdownLoad.fetching = true;
    const BackendResult result = co_await m_services.client->from(QStringLiteral("devices"))
                                     .select()
                                     .eq(QStringLiteral("id"), *deviceId)
                                     .single()
                                     .execute();
    if (!alive)
        co_return;
    // A failure says nothing here: the screen's line tells that lockdown cannot be switched yet.
    bool ok = result.ok();
    if (ok) {
        try {
            setLockdownEnabled(Device::decode(result.json).lockdownEnabled);
        } catch (const std::exception&) {
            ok = false;
        }
    }
    setLoadOutcome(m_lockdownLoad, ok);
}

QCoro::Task<> MacBlocklistViewModel::fetchDevices()
{
    const auto userId = storedText("user_id");
    if (!userId)
        co_return;
    const Alive alive(this);
    m_devicesLoad.fetching = true;
    const BackendResult result = co_await m_services.client->from(QStringLiteral("devices"))
                                     .select()
                                     .eq(QStringLiteral("user_id"), *userId)
                                     .order(QStringLiteral("created_at"), true)
                                     .execute();
    if (!alive)
        co_return;
    QList<Device> devices;
    QString error = result.error;
    if (result.ok()) {
        try {
            devices = decodeList<Device>(result.json);
        } catch (const std::exception& decodeError) {
            error = QString::fromUtf8(decodeError.what());
        }
    }
    if (!error.isEmpty()) {
        console().notice(QStringLiteral("[loadDevices] ") + error);
        setLoadOutcome(m_devicesLoad, false);
        co_return;
    }
    // Connected devices, and the others seen in the last 30 days.
    const QDateTime cutoff = m_services.clock().addSecs(-2'592'000);
    QList<Device> recent;
    for (const Device& device : devices) {
        if (device.tunnelConnected || device.lastSeen.value_or(device.createdAt) > cutoff)
            recent << device;
    }
    m_userDevices = recent;
    emit userDevicesChanged();
    const bool first = !m_devicesLoad.loaded;
    setLoadOutcome(m_devicesLoad, true);
    if (first)
        emit devicesLoadedChanged();
    refreshRows();
}

void MacBlocklistViewModel::loadRules()
{
    QCoro::connect(fetchRules(), this, [] {});
}

void MacBlocklistViewModel::loadServices()
{
    QCoro::connect(fetchServices(), this, [] {});
}

void MacBlocklistViewModel::loadLockdownState()
{
    QCoro::connect(fetchLockdownState(), this, [] {});
}

void MacBlocklistViewModel::loadDevices()
{
    QCoro::connect(fetchDevices(), this, [] {});
}

void MacBlocklistViewModel::reloadMissing()
{
    const std::pair<LoadState*, void (MacBlocklistViewModel::*)()> loads[] = {
        {&m_rulesLoad, &MacBlocklistViewModel::loadRules},
        {&m_servicesLoad, &MacBlocklistViewModel::loadServices},
        {&m_lockdownLoad, &MacBlocklistViewModel::loadLockdownState},
        {&m_devicesLoad, &MacBlocklistViewModel::loadDevices},
    };
    for (const auto& [state, load] : loads) {
        if (!state->loaded && !state->fetching)
            (this->*load)();
    }
}

} // namespace quelmo
