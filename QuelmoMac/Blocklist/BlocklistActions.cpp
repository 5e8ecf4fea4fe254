// The changes the user makes to the blocklist. Domains and services follow one road each, told
// once over `Twin`, which holds what differs: table, list, resolver push and event words.
#include "BlocklistTwin.h"
#include "DomainEntry.h"

#include <BackendClient.h>
#include <MacDNSSetupViewModel.h>
#include <Models/Json.h>
#include <Models/RequiredDomains.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace quelmo {

namespace {

// Builds {"device_ids": [...]} with each id in uuidText form, in the given order. toggleEntry and
// setEntryDevices send deactivateWithEmptyDevices instead whenever the list would be empty.
Json deviceListBody(const QList<QUuid>& ids)
{
    Json list = Json::array();
    for (const QUuid& id : ids)
        list.push_back(uuidText(id).toStdString());
    return Json{{"device_ids", std::move(list)}};
}

// Sent before the device list when an inactive entry is switched on, so a failed activation stops
// before any device list is written.
Json activationBody()
{
    return Json{{"is_active", true}};
}

// Switches an entry off when its device list becomes empty.
Json deactivateWithEmptyDevices()
{
    return Json{{"is_active", false}, {"device_ids", Json::array()}};
}

// Always carries the key: an explicit null clears the column.
Json nullableScheduleUpdate(const std::optional<BlockSchedule>& schedule)
{
    return Json{{"schedule", schedule ? schedule->encode() : Json(nullptr)}};
}

} // namespace

// Applies `change` in place to the first entry in Twin's list whose id matches, then reports the
// change through Twin<Entry>::changed. An unknown id changes and reports nothing.
template <typename Entry>
void MacBlocklistViewModel::replaceEntry(const QUuid& id, const std::function<void(Entry&)>& change)
{
    QList<Entry>& entries = Twin<Entry>::list(*this);
    const auto it = std::find_if(entries.begin(), entries.end(), [&id](const Entry& e) { return e.id == id; });
    if (it == entries.end())
        return;
    change(*it);
    Twin<Entry>::changed(*this);
}

// Reads the single row with this id back from Twin's table and puts it over the local copy. A
// failed read, a failed `alive` check or a row that fails to decode leaves the local list as it
// was.
template <typename Entry>
QCoro::Task<> MacBlocklistViewModel::reloadEntry(QUuid id)
{
    const Alive alive(this);
    const BackendResult result =
        co_await m_services.client->from(Twin<Entry>::table()).select().eq(QStringLiteral("id"), uuidText(id)).single().execute();
    if (!alive || !result.ok())
        co_return;
    // Decode errors are dropped without a message: both callers have already set their own error
    // before rereading.
    try {
        const Entry stored = Entry::decode(result.json);
        replaceEntry<Entry>(id, [&stored](Entry& e) { e = stored; });
    } catch (const std::exception&) {
    }
}

// Switches the entry for this device only. The local copy changes first and the writes follow; if
// any write fails, the local copy is rolled back and the error is shown.
template <typename Entry>
QCoro::Task<> MacBlocklistViewModel::toggleEntry(Entry entry)
{
    // An entry with no id, or one whose toggle is still in flight, is ignored. Its id stays in
    // m_togglingIDs until the end of this coroutine.
    if (!entry.id || m_togglingIDs.contains(*entry.id))
        co_return;
    // Without this machine's device id there is nothing to add or remove, so nothing is done.
    const auto me = thisDeviceId();
    if (!me)
        co_return;
    // Without the other devices' list, switching off here would switch off everywhere.
    if (refuseUnread(Twin<Entry>::loadState(*this)) || refuseUnread(m_devicesLoad))
        co_return;
    const QUuid id = *entry.id;
    const Alive alive(this);
    setDoneMessage({});
    m_togglingIDs.insert(id);
    refreshRows();

    QList<Json> requests;
    QString message;
    if (Twin<Entry>::activeHere(*this, entry)) {
        // An unset device list stands for allDeviceIds(). If that gives [A, B, me], remaining is
        // [A, B] and the entry stays on there. If it gives only [me], remaining is empty and the
        // entry is switched off.
        QList<QUuid> remaining = entry.deviceIds ? *entry.deviceIds : allDeviceIds();
        remaining.removeAll(*me);
        replaceEntry<Entry>(id, [&remaining](Entry& e) {
            if (remaining.isEmpty())
                e.isActive = false;
            e.deviceIds = remaining;
        });
        // One request either way: an emptied list also clears is_active, otherwise only device_ids
        // is written.
        requests << (remaining.isEmpty() ? deactivateWithEmptyDevices() : deviceListBody(remaining));
        message = QStringLiteral("Unblocked ") + Twin<Entry>::name(entry);
    } else {
        // Existing devices are kept: [A] becomes [A, me], and an unset list starts from empty,
        // giving [me].
        QList<QUuid> targeted = entry.deviceIds.value_or(QList<QUuid>());
        if (!targeted.contains(*me))
            targeted.append(*me);
        replaceEntry<Entry>(id, [&targeted](Entry& e) {
            e.isActive = true;
            e.deviceIds = targeted;
        });
        if (!entry.isActive)
            requests << activationBody();
        requests << deviceListBody(targeted);
        message = QStringLiteral("Blocked ") + Twin<Entry>::name(entry);
    }

    QString error;
    bool deviceListFailed = false;
    // The writes run one after another, and the first failure stops the rest. It also records
    // whether the failed body carried device_ids, since an activation sent before it may already
    // be stored.
    for (const Json& body : requests) {
        const BackendResult result =
            co_await m_services.client->from(Twin<Entry>::table()).update(body).eq(QStringLiteral("id"), uuidText(id)).execute();
        if (!alive)
            co_return;
        if (!result.ok()) {
            error = result.error;
            deviceListFailed = body.contains("device_ids");
            break;
        }
    }

    if (error.isEmpty()) {
        // The resolver push through Twin<Entry>::sync and the event log run only after every write
        // succeeded.
        co_await Twin<Entry>::sync(*this);
        if (!alive)
            co_return;
        const EventValues v = Twin<Entry>::values(entry);
        co_await logEvent(Twin<Entry>::toggledType(), message, v.domain, v.faviconUrl, v.serviceId, v.serviceName);
        if (!alive)
            co_return;
        // Said: a service's chip shows the change only by its looks.
        setDoneMessage(message + u'.');
    } else {
        // Rolls the local copy back to the entry as it was passed in, covering isActive, deviceIds
        // and schedule.
        replaceEntry<Entry>(id, [&entry](Entry& e) {
            e.isActive = entry.isActive;
            e.deviceIds = entry.deviceIds;
            e.schedule = entry.schedule;
        });
        setErrorMessage(error);
        // An earlier write of this switch may have gone through: show what is stored.
        if (deviceListFailed) {
            co_await reloadEntry<Entry>(id);
            if (!alive)
                co_return;
        }
    }
    // Reached after success and failure alike, so the id leaves the in-flight set and the row is
    // refreshed.
    m_togglingIDs.remove(id);
    refreshRows();
}

// Sets the device list to exactly `deviceIds`. Unlike toggleEntry, the local copy changes only
// after each write succeeds, so there is nothing to roll back.
template <typename Entry>
QCoro::Task<> MacBlocklistViewModel::setEntryDevices(Entry entry, QList<QUuid> deviceIds)
{
    if (!entry.id || refuseUnread(Twin<Entry>::loadState(*this)))
        co_return;
    const QUuid id = *entry.id;
    // The list before the change, with unset read as allDeviceIds(). It is compared at the end to
    // see whether this device gained or lost the entry.
    const QList<QUuid> earlier = entry.deviceIds ? *entry.deviceIds : allDeviceIds();
    const auto me = thisDeviceId();
    const Alive alive(this);

    auto write = [this, &id](Json body) {
        return m_services.client->from(Twin<Entry>::table()).update(std::move(body)).eq(QStringLiteral("id"), uuidText(id)).execute();
    };
    BackendResult result;
    // An empty selection switches the entry off rather than leaving it active with no devices.
    if (deviceIds.isEmpty()) {
        result = co_await write(deactivateWithEmptyDevices());
        if (!alive)
            co_return;
        if (result.ok()) {
            replaceEntry<Entry>(id, [](Entry& e) {
                e.isActive = false;
                e.deviceIds = QList<QUuid>();
            });
        }
    } else {
        // If activation fails, the error is shown and the coroutine returns without sending the
        // list and without rereading the row.
        if (!entry.isActive) {
            const BackendResult activated = co_await write(activationBody());
            if (!alive)
                co_return;
            if (!activated.ok()) {
                setErrorMessage(activated.error);
                co_return;
            }
            replaceEntry<Entry>(id, [](Entry& e) { e.isActive = true; });
        }
        result = co_await write(deviceListBody(deviceIds));
        if (!alive)
            co_return;
        if (result.ok())
            replaceEntry<Entry>(id, [&deviceIds](Entry& e) { e.deviceIds = deviceIds; });
    }
    // Reached when the deactivation or the device-list write failed; the local list is then
    // replaced by the row as stored.
    if (!result.ok()) {
        // Show what is stored, not what was asked for.
        setErrorMessage(result.error);
        co_await reloadEntry<Entry>(id);
        co_return;
    }

    co_await Twin<Entry>::sync(*this);
    if (!alive || !me)
        co_return;
    // An event is logged only when this device's membership changed. [A, me] to [A] logs
    // "Unblocked"; [A] to [A, B] logs nothing; without a device id nothing is logged.
    const bool nowHere = deviceIds.contains(*me);
    const bool before = earlier.contains(*me);
    if (nowHere == before)
        co_return;
    const EventValues v = Twin<Entry>::deviceListValues(entry);
    co_await logEvent(Twin<Entry>::toggledType(), (nowHere ? QStringLiteral("Blocked ") : QStringLiteral("Unblocked ")) + Twin<Entry>::name(entry),
                      v.domain, v.faviconUrl, v.serviceId, v.serviceName);
}

// These per-type entry points forward to the shared templates, which pick the table, list, push
// and event types through Twin.
QCoro::Task<> MacBlocklistViewModel::toggleRule(CustomRule rule)
{
    return toggleEntry(std::move(rule));
}

QCoro::Task<> MacBlocklistViewModel::toggleService(BlockedService service)
{
    return toggleEntry(std::move(service));
}

QCoro::Task<> MacBlocklistViewModel::setRuleDevices(CustomRule rule, QList<QUuid> deviceIds)
{
    return setEntryDevices(std::move(rule), std::move(deviceIds));
}

QCoro::Task<> MacBlocklistViewModel::setServiceDevices(BlockedService service, QList<QUuid> deviceIds)
{
    return setEntryDevices(std::move(service), std::move(deviceIds));
}

// Checks and inserts a new custom rule for this device. Returns true once the row is stored and
// added locally, even if the later push or `alive` check cuts the rest short.
QCoro::Task<bool> MacBlocklistViewModel::addRule(QString domain)
{
    setDoneMessage({});
    // A missing or unparsable stored user_id gives the NoUser setup error.
    const auto userText = storedText("user_id");
    const auto userId = userText ? parseUuid(*userText) : std::nullopt;
    if (!userId) {
        setAddRuleError(setupErrorText(SetupError::NoUser));
        co_return false;
    }
    const StoredDomain stored = StoredDomain::fromText(domain);
    if (!stored.error.isEmpty()) {
        setAddRuleError(stored.error);
        co_return false;
    }
    // The domain is refused outright when it is required itself or when requiredHostBelow returns
    // the domain itself. When it returns a different host, the message names both the domain and
    // that host.
    const auto neededBelow = requiredHostBelow(stored.domain);
    if (isRequiredDomain(stored.domain) || neededBelow == stored.domain) {
        setAddRuleError(QStringLiteral("This domain is required for Quelmo to work and cannot be blocked."));
        co_return false;
    }
    if (neededBelow) {
        setAddRuleError(QStringLiteral("Blocking %1 would also block %2, which Quelmo needs to work.").arg(stored.domain, *neededBelow));
        co_return false;
    }
    // The rule joins the list that is pushed whole: that list must be the stored one.
    if (refuseUnread(m_rulesLoad, &MacBlocklistViewModel::setAddRuleError))
        co_return false;
    // Only the stored rule's side is lowercased; stored.domain is compared as fromText returned
    // it. Inactive rules count as duplicates too.
    for (const CustomRule& rule : m_rules) {
        if (rule.domain.toLower() == stored.domain) {
            setAddRuleError(domain + QStringLiteral(" is already blocked."));
            co_return false;
        }
    }
    setAddRuleError({});
    setErrorMessage({});

    CustomRule rule;
    rule.userId = *userId;
    rule.domain = stored.domain;
    rule.isActive = true;
    rule.faviconUrl = faviconFor(stored.domain);
    const auto me = thisDeviceId();
    // The new rule applies to this device only; with no device id it gets an empty list.
    rule.deviceIds = me ? QList<QUuid>{*me} : QList<QUuid>();

    const Alive alive(this);
    // select().single() returns the inserted row, and the decoded reply, not `rule`, is what is
    // kept locally.
    const BackendResult result =
        co_await m_services.client->from(QStringLiteral("custom_rules")).insert(rule.encode()).select().single().execute();
    if (!alive)
        co_return false;
    CustomRule added;
    // Both a failed insert and a reply that fails to decode end here with the add error set and
    // false returned; the exception's text becomes the message.
    try {
        if (!result.ok()) {
            setAddRuleError(result.error);
            co_return false;
        }
        added = CustomRule::decode(result.json);
    } catch (const std::exception& error) {
        setAddRuleError(QString::fromUtf8(error.what()));
        co_return false;
    }
    // Prepended, so the newest rule comes first.
    m_rules.prepend(added);
    Twin<CustomRule>::changed(*this);

    // The push's result is not checked: the rule counts as added even if the push fails.
    co_await syncToAGH();
    if (!alive)
        co_return true;
    // The message uses the domain as typed, while the event's domain field uses the stored form.
    co_await logEvent(QStringLiteral("domain_blocked"), QStringLiteral("Blocked ") + domain, added.domain, added.faviconUrl);
    if (alive)
        setDoneMessage(QStringLiteral("Blocked %1.").arg(added.domain));
    co_return true;
}

QCoro::Task<> MacBlocklistViewModel::addService(ServiceDefinition service)
{
    setDoneMessage({});
    const auto userText = storedText("user_id");
    const auto userId = userText ? parseUuid(*userText) : std::nullopt;
    // A second click while the first add is on its way would store the service twice.
    if (!userId || m_addingServiceIds.contains(service.id) || refuseUnread(m_servicesLoad))
        co_return;
    // Any existing entry for this service counts, active or not; toggling an inactive one goes
    // through toggleCatalogService instead.
    for (const BlockedService& entry : m_blockedServices) {
        if (entry.serviceId == service.id) {
            setErrorMessage(service.name + QStringLiteral(" is already blocked."));
            co_return;
        }
    }
    setErrorMessage({});

    BlockedService entry;
    entry.userId = *userId;
    entry.serviceId = service.id;
    entry.serviceName = service.name;
    entry.isActive = true;
    entry.iconUrl = faviconFor(service.primaryDomain);
    const auto me = thisDeviceId();
    entry.deviceIds = me ? QList<QUuid>{*me} : QList<QUuid>();

    const Alive alive(this);
    // The id leaves m_addingServiceIds as soon as the insert answers, whatever the result.
    m_addingServiceIds.insert(service.id);
    const BackendResult result =
        co_await m_services.client->from(QStringLiteral("blocked_services")).insert(entry.encode()).select().single().execute();
    if (!alive)
        co_return;
    m_addingServiceIds.remove(service.id);
    try {
        if (!result.ok()) {
            setErrorMessage(result.error);
            co_return;
        }
        m_blockedServices.prepend(BlockedService::decode(result.json));
    } catch (const std::exception& error) {
        setErrorMessage(QString::fromUtf8(error.what()));
        co_return;
    }
    Twin<BlockedService>::changed(*this);

    // As with rules, the push's result does not undo the add.
    co_await syncServicesToAGH();
    if (!alive)
        co_return;
    co_await logEvent(QStringLiteral("service_blocked"), QStringLiteral("Blocked ") + service.name, std::nullopt,
                      faviconFor(service.primaryDomain), service.id, service.name);
    if (alive)
        setDoneMessage(QStringLiteral("Blocked %1.").arg(service.name));
}

// Deletes the row first and drops the entry locally only after the delete succeeded, then pushes
// and logs.
template <typename Entry>
QCoro::Task<> MacBlocklistViewModel::removeEntry(Entry entry)
{
    setDoneMessage({});
    if (!entry.id || refuseUnread(Twin<Entry>::loadState(*this)))
        co_return;
    const QUuid id = *entry.id;
    const Alive alive(this);
    const BackendResult result =
        co_await m_services.client->from(Twin<Entry>::table()).deleteRows().eq(QStringLiteral("id"), uuidText(id)).execute();
    if (!alive)
        co_return;
    if (!result.ok()) {
        setErrorMessage(result.error);
        co_return;
    }
    // removeIf drops every local entry with this id.
    Twin<Entry>::list(*this).removeIf([&id](const Entry& e) { return e.id == id; });
    Twin<Entry>::changed(*this);

    co_await Twin<Entry>::sync(*this);
    if (!alive)
        co_return;
    const EventValues v = Twin<Entry>::values(entry);
    co_await logEvent(Twin<Entry>::unblockedType(), QStringLiteral("Removed ") + Twin<Entry>::name(entry), v.domain,
                      v.faviconUrl, v.serviceId, v.serviceName);
    if (alive)
        setDoneMessage(QStringLiteral("Removed %1.").arg(Twin<Entry>::name(entry)));
}

QCoro::Task<> MacBlocklistViewModel::removeRule(CustomRule rule)
{
    return removeEntry(std::move(rule));
}

QCoro::Task<> MacBlocklistViewModel::removeService(BlockedService service)
{
    return removeEntry(std::move(service));
}

template <typename Entry>
QCoro::Task<> MacBlocklistViewModel::setEntrySchedule(Entry entry, std::optional<BlockSchedule> schedule)
{
    // Entries without an id, or whose list is not yet read, are left alone.
    if (!entry.id || refuseUnread(Twin<Entry>::loadState(*this)))
        co_return;
    const QUuid id = *entry.id;
    setErrorMessage({});
    // "always" is stored as no schedule at all.
    const std::optional<BlockSchedule> effective =
        schedule && schedule->type == BlockSchedule::ScheduleType::scheduled ? schedule : std::nullopt;
    const Alive alive(this);
    const BackendResult result = co_await m_services.client->from(Twin<Entry>::table())
                                     .update(nullableScheduleUpdate(effective))
                                     .eq(QStringLiteral("id"), uuidText(id))
                                     .execute();
    if (!alive)
        co_return;
    if (!result.ok()) {
        setErrorMessage(result.error);
        co_return;
    }
    // The local schedule changes only after the write succeeded, to the same value that was sent.
    replaceEntry<Entry>(id, [&effective](Entry& e) { e.schedule = effective; });

    co_await Twin<Entry>::sync(*this);
    if (!alive)
        co_return;
    const QString name = Twin<Entry>::name(entry);
    // A scheduled entry reads like "Scheduled <name> <summary>"; no schedule reads "Set <name> to
    // always blocked".
    const QString message = effective ? QStringLiteral("Scheduled %1 %2").arg(name, effective->scheduleSummary())
                                      : QStringLiteral("Set %1 to always blocked").arg(name);
    const EventValues v = Twin<Entry>::values(entry);
    co_await logEvent(Twin<Entry>::scheduledType(), message, v.domain, v.faviconUrl, v.serviceId, v.serviceName);
}

QCoro::Task<> MacBlocklistViewModel::setRuleSchedule(CustomRule rule, std::optional<BlockSchedule> schedule)
{
    return setEntrySchedule(std::move(rule), std::move(schedule));
}

QCoro::Task<> MacBlocklistViewModel::setServiceSchedule(BlockedService service, std::optional<BlockSchedule> schedule)
{
    return setEntrySchedule(std::move(service), std::move(schedule));
}

// Flips lockdown through the resolver push and changes the local flag only if that push was
// accepted.
QCoro::Task<> MacBlocklistViewModel::toggleLockdown()
{
    // m_isTogglingLockdown, set through setTogglingLockdown, turns away a second toggle while one
    // is running.
    if (m_isTogglingLockdown)
        co_return;
    // The push carries the domains along, and the switch flips what was read.
    if (refuseUnread(m_rulesLoad) || (storedText("device_id") && refuseUnread(m_lockdownLoad)))
        co_return;
    const Alive alive(this);
    setTogglingLockdown(true);
    // Computed from the current flag before the push; with lockdown off, `wanted` is true.
    const bool wanted = !m_lockdownEnabled;
    const bool accepted = co_await syncToAGH(wanted);
    if (!alive)
        co_return;
    // Only the resolver knows lockdown: when it did not take the change, nothing changed.
    if (accepted) {
        setLockdownEnabled(wanted);
        // Only the lockdown failure text is cleared, so an unrelated error stays visible.
        if (m_errorMessage == lockdownFailedText())
            setErrorMessage({});
        co_await logEvent(wanted ? QStringLiteral("lockdown_enabled") : QStringLiteral("lockdown_disabled"),
                          wanted ? QStringLiteral("Activated lockdown mode") : QStringLiteral("Deactivated lockdown mode"));
        if (!alive)
            co_return;
    } else {
        // The flag keeps its old value, and the failure text stays until a later accepted toggle
        // clears it.
        setErrorMessage(lockdownFailedText());
    }
    setTogglingLockdown(false);
}

// True only for an active entry. An inactive stored entry counts as not blocked here, while
// blockedEntry still returns it.
bool MacBlocklistViewModel::isServiceBlocked(const QString& serviceId) const
{
    return std::any_of(m_blockedServices.begin(), m_blockedServices.end(),
                       [&serviceId](const BlockedService& s) { return s.serviceId == serviceId && s.isActive; });
}

std::optional<BlockedService> MacBlocklistViewModel::blockedEntry(const QString& serviceId) const
{
    for (const BlockedService& service : m_blockedServices) {
        if (service.serviceId == serviceId)
            return service;
    }
    return std::nullopt;
}

// An existing entry, active or not, is toggled for this device; otherwise a new entry is added for
// this device.
QCoro::Task<> MacBlocklistViewModel::toggleCatalogService(ServiceDefinition service)
{
    if (const auto entry = blockedEntry(service.id))
        return toggleService(*entry);
    return addService(std::move(service));
}

QCoro::Task<> MacBlocklistViewModel::blockAllInCategory(QList<ServiceDefinition> services)
{
    const Alive alive(this);
    // The services run one at a time, each awaited in order. An entry that is already active
    // anywhere is skipped, even if it does not cover this device.
    for (const ServiceDefinition& service : services) {
        // Looked up afresh: earlier steps of this walk change the list.
        const auto entry = blockedEntry(service.id);
        if (!entry)
            co_await addService(service);
        else if (!entry->isActive)
            co_await toggleService(*entry);
        if (!alive)
            co_return;
    }
}

namespace {

// An id text that does not parse matches no entry and gives nullopt.
template <typename Entry>
std::optional<Entry> entryWithId(const QList<Entry>& entries, const QString& id)
{
    const auto uuid = parseUuid(id);
    for (const Entry& entry : entries) {
        if (uuid && entry.id == *uuid)
            return entry;
    }
    return std::nullopt;
}

// Unparsable texts are dropped without a message, so ["x", <valid id>] gives one id.
QList<QUuid> uuidsFrom(const QStringList& texts)
{
    QList<QUuid> ids;
    for (const QString& text : texts) {
        if (const auto id = parseUuid(text))
            ids << *id;
    }
    return ids;
}

// An invalid or null value means no schedule. Otherwise the map goes through compact JSON into
// BlockSchedule::decode, and a decode failure also gives no schedule, which setEntrySchedule then
// stores as always blocked.
std::optional<BlockSchedule> scheduleFrom(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact);
    try {
        return BlockSchedule::decode(Json::parse(text.toStdString()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// The start slots look the entry up by id text in the current lists and run the task with an empty
// continuation; an unknown id starts nothing.
void MacBlocklistViewModel::startToggleRule(const QString& id)
{
    if (const auto rule = entryWithId(m_rules, id))
        QCoro::connect(toggleRule(*rule), this, [] {});
}

void MacBlocklistViewModel::startToggleService(const QString& id)
{
    if (const auto service = entryWithId(m_blockedServices, id))
        QCoro::connect(toggleService(*service), this, [] {});
}

void MacBlocklistViewModel::startSetRuleDevices(const QString& id, const QStringList& deviceIds)
{
    if (const auto rule = entryWithId(m_rules, id))
        QCoro::connect(setRuleDevices(*rule, uuidsFrom(deviceIds)), this, [] {});
}

void MacBlocklistViewModel::startSetServiceDevices(const QString& id, const QStringList& deviceIds)
{
    if (const auto service = entryWithId(m_blockedServices, id))
        QCoro::connect(setServiceDevices(*service, uuidsFrom(deviceIds)), this, [] {});
}

// The only slot here that reports back, emitting addRuleFinished with addRule's result.
void MacBlocklistViewModel::startAddRule(const QString& domain)
{
    QCoro::connect(addRule(domain), this, [this](bool stored) { emit addRuleFinished(stored); });
}

void MacBlocklistViewModel::clearAddRuleError()
{
    setAddRuleError({});
}

void MacBlocklistViewModel::startRemoveRule(const QString& id)
{
    if (const auto rule = entryWithId(m_rules, id))
        QCoro::connect(removeRule(*rule), this, [] {});
}

void MacBlocklistViewModel::startRemoveService(const QString& id)
{
    if (const auto service = entryWithId(m_blockedServices, id))
        QCoro::connect(removeService(*service), this, [] {});
}

void MacBlocklistViewModel::startSetRuleSchedule(const QString& id, const QVariant& schedule)
{
    if (const auto rule = entryWithId(m_rules, id))
        QCoro::connect(setRuleSchedule(*rule, scheduleFrom(schedule)), this, [] {});
}

void MacBlocklistViewModel::startSetServiceSchedule(const QString& id, const QVariant& schedule)
{
    if (const auto service = entryWithId(m_blockedServices, id))
        QCoro::connect(setServiceSchedule(*service, scheduleFrom(schedule)), this, [] {});
}

void MacBlocklistViewModel::startToggleLockdown()
{
    QCoro::connect(toggleLockdown(), this, [] {});
}

// Service ids are looked up with findService; an unknown id starts nothing.
void MacBlocklistViewModel::startToggleCatalogService(const QString& serviceId)
{
    if (const ServiceDefinition* service = findService(serviceId))
        QCoro::connect(toggleCatalogService(*service), this, [] {});
}

// Unknown ids are dropped before the walk. An empty result still starts the task, which then does
// nothing.
void MacBlocklistViewModel::startBlockAllInCategory(const QStringList& serviceIds)
{
    QList<ServiceDefinition> services;
    for (const QString& id : serviceIds) {
        if (const ServiceDefinition* service = findService(id))
            services << *service;
    }
    QCoro::connect(blockAllInCategory(services), this, [] {});
}

} // namespace quelmo
