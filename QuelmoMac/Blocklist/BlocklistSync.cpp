// How the blocklist reaches the filtering resolver and the user's partners.
#include "MacBlocklistViewModel.h"

#include <BackendClient.h>
#include <Console.h>
#include <DNSProxyManager.h>
#include <HttpSession.h>
#include <Models/Alerts.h>
#include <Models/Json.h>

#include <QCoroTimer>

namespace quelmo {

QCoro::Task<bool> MacBlocklistViewModel::syncToAGH(std::optional<bool> lockdown)
{
    // Every rule that is on, whatever its devices and schedule: the function decides per device.
    return push(false, [this, lockdown] {
        Json domains = Json::array();
        for (const CustomRule& rule : m_rules) {
            if (rule.isActive)
                domains.push_back(rule.domain.toStdString());
        }
        Json body = Json::object();
        body["device_id"] = storedText("device_id").value_or(QString()).toStdString();
        body["blocked_domains"] = std::move(domains);
        if (lockdown)
            body["lockdown_toggle"] = *lockdown;
        return body;
    }, lockdown.has_value());
}

QCoro::Task<bool> MacBlocklistViewModel::syncServicesToAGH()
{
    return push(true, [this] {
        Json body = Json::object();
        body["device_id"] = storedText("device_id").value_or(QString()).toStdString();
        // A schedule cannot travel in the list: the function then reads the stored entries.
        const bool anyScheduled = std::any_of(m_blockedServices.begin(), m_blockedServices.end(), [](const BlockedService& s) {
            return s.schedule && s.schedule->type == BlockSchedule::ScheduleType::scheduled;
        });
        if (anyScheduled) {
            body["resync"] = true;
            body["blocked_domains"] = true;
            return body;
        }
        Json services = Json::array();
        for (const BlockedService& service : m_blockedServices) {
            if (service.isActive)
                services.push_back(service.serviceId.toStdString());
        }
        body["blocked_services"] = std::move(services);
        return body;
    }, false);
}

QCoro::Task<bool> MacBlocklistViewModel::push(bool services, std::function<Json()> makeBody, bool lockdown)
{
    const Alive alive(this);
    const QString tag = services ? QStringLiteral("[syncServicesToAGH]") : QStringLiteral("[syncToAGH]");
    // What the flush needs must outlive this model: the flush runs whatever happens to it.
    const QPointer<DNSProxyManager> proxy = m_services.proxy;
    const Settings settings = m_services.settings;
    const std::chrono::milliseconds retryDelay = m_services.retryDelay;
    auto syncError = [&tag](const QString& error) { console().notice(tag + QStringLiteral(" Sync error: ") + error); };

    bool accepted = false;
    const AuthResult<Session> session = co_await m_services.client->auth().session();
    if (!alive) {
        // Signed out or gone meanwhile: nothing of this user is sent any more.
    } else if (!session.value) {
        syncError(session.error);
    } else {
        const QByteArray body = QByteArray::fromStdString(makeBody().dump());
        const QNetworkRequest request = edgeFunctionRequest(settings.backendURL, settings.anonKey,
                                                            QStringLiteral("agh-update-client"), session.value->accessToken);
        HttpResponse reply = co_await HttpSession::shared().post(request, body);
        if (reply.status != 0 && !reply.isSuccess()) {
            co_await QCoro::sleepFor(retryDelay);
            reply = co_await HttpSession::shared().post(request, body);
            if (reply.status != 0 && !reply.isSuccess())
                console().notice(tag + (services ? QStringLiteral(" Failed to sync blocked services (will retry on next load)")
                                                 : QStringLiteral(" Failed to sync blocking rules (will retry on next load)")));
        }
        if (reply.status == 0)
            syncError(reply.errorString);
        accepted = reply.isSuccess();
    }
    // A lockdown push that failed changes nothing, so it leaves the blocklist's state as it was.
    if (alive && (accepted || !lockdown))
        setPushFailed(services, !accepted);
    if (proxy)
        co_await proxy->flushDNSCache();
    co_return accepted;
}

QCoro::Task<> MacBlocklistViewModel::logEvent(QString alertType, QString message, std::optional<QString> domain,
                                               std::optional<QString> faviconUrl, std::optional<QString> serviceId,
                                               std::optional<QString> serviceName)
{
    const auto userId = storedText("user_id");
    if (!userId)
        co_return;
    const Alive alive(this);
    BackendClient* client = m_services.client;
    auto failed = [&alertType](const QString& what, const QString& error) {
        console().notice(QStringLiteral("[logEvent] Failed to insert %1 (%2): %3").arg(what, alertType, error));
    };

    Json alert = Json::object();
    alert["user_id"] = userId->toStdString();
    alert["alert_type"] = alertType.toStdString();
    alert["severity"] = "info";
    alert["message"] = message.toStdString();
    if (const auto deviceId = storedText("device_id"))
        alert["device_id"] = deviceId->toStdString();
    const std::pair<const char*, const std::optional<QString>*> optionalValues[] = {
        {"domain", &domain}, {"favicon_url", &faviconUrl}, {"service_id", &serviceId}, {"service_name", &serviceName}};
    for (const auto& [key, value] : optionalValues) {
        if (*value)
            alert[key] = (*value)->toStdString();
    }

    const BackendResult inserted = co_await client->from(QStringLiteral("alerts")).insert(alert).select().execute();
    if (!alive)
        co_return;
    QUuid alertId;
    try {
        if (!inserted.ok()) {
            failed(QStringLiteral("alert"), inserted.error);
            co_return;
        }
        const QList<QuelmoAlert> stored = decodeList<QuelmoAlert>(inserted.json);
        if (stored.isEmpty())
            co_return;
        alertId = stored.first().id;
    } catch (const std::exception& error) {
        failed(QStringLiteral("alert"), QString::fromUtf8(error.what()));
        co_return;
    }

    const BackendResult partnerships = co_await client->from(QStringLiteral("partnerships"))
                                           .select()
                                           .eq(QStringLiteral("protected_id"), *userId)
                                           .eq(QStringLiteral("status"), QStringLiteral("active"))
                                           .execute();
    if (!alive)
        co_return;
    // Partners learn of a lockdown change at once; other changes wait for the backend's push.
    const bool lockdownType = alertType == QLatin1String("lockdown_enabled") || alertType == QLatin1String("lockdown_disabled");
    const QString pushedAt = m_services.clock().toUTC().toString(Qt::ISODate);
    Json recipients = Json::array();
    try {
        if (!partnerships.ok()) {
            failed(QStringLiteral("alert"), partnerships.error);
            co_return;
        }
        if (!partnerships.json.is_array())
            throw DecodeError({}, "expected an array");
        for (const Json& partnership : partnerships.json) {
            const auto partnerId = json::optional<QUuid>(json::expectObject(partnership), "partner_id");
            if (!partnerId)
                continue;
            Json row = Json::object();
            row["alert_id"] = uuidText(alertId).toStdString();
            row["partner_id"] = uuidText(*partnerId).toStdString();
            if (lockdownType)
                row["pushed_at"] = pushedAt.toStdString();
            recipients.push_back(std::move(row));
        }
    } catch (const std::exception& error) {
        failed(QStringLiteral("alert"), QString::fromUtf8(error.what()));
        co_return;
    }
    if (recipients.empty())
        co_return;
    const BackendResult addressed = co_await client->from(QStringLiteral("alert_recipients")).insert(recipients).execute();
    // A partner left out is worth a line: the alert exists but that partner will not see it.
    if (!addressed.ok())
        failed(QStringLiteral("alert recipients"), addressed.error);
}

} // namespace quelmo
