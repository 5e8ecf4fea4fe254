#include "Alerts.h"

#include "Hashing.h"

namespace quelmo {

namespace {

using json::field;

constexpr auto alertFields = std::make_tuple(
    field("id", &QuelmoAlert::id), field("user_id", &QuelmoAlert::userId), field("device_id", &QuelmoAlert::deviceId),
    field("alert_type", &QuelmoAlert::alertType), field("severity", &QuelmoAlert::severity),
    field("stop_reason", &QuelmoAlert::stopReason), field("message", &QuelmoAlert::message),
    field("acknowledged", &QuelmoAlert::acknowledged), field("created_at", &QuelmoAlert::createdAt),
    field("domain", &QuelmoAlert::domain), field("favicon_url", &QuelmoAlert::faviconUrl),
    field("service_id", &QuelmoAlert::serviceId), field("service_name", &QuelmoAlert::serviceName));

constexpr auto recipientFields =
    std::make_tuple(field("id", &AlertRecipient::id), field("alert_id", &AlertRecipient::alertId),
                    field("partner_id", &AlertRecipient::partnerId), field("pushed_at", &AlertRecipient::pushedAt));

constexpr auto noteFields = std::make_tuple(
    field("id", &AlertNote::id), field("alert_id", &AlertNote::alertId), field("sender_id", &AlertNote::senderId),
    field("recipient_id", &AlertNote::recipientId), field("message", &AlertNote::message),
    field("created_at", &AlertNote::createdAt));

} // namespace

QuelmoAlert QuelmoAlert::decode(const Json& json)
{
    return json::decodeFields<QuelmoAlert>(json, alertFields);
}

Json QuelmoAlert::encode() const
{
    return json::encodeFields(*this, alertFields);
}

size_t qHash(const QuelmoAlert& a, size_t seed)
{
    return hashing::fields(seed, a.id, a.userId, a.deviceId, a.alertType, a.severity, a.stopReason, a.message,
                           a.acknowledged, a.createdAt, a.domain, a.faviconUrl, a.serviceId, a.serviceName);
}

AlertRecipient AlertRecipient::decode(const Json& json)
{
    return json::decodeFields<AlertRecipient>(json, recipientFields);
}

Json AlertRecipient::encode() const
{
    return json::encodeFields(*this, recipientFields);
}

AlertNote AlertNote::decode(const Json& json)
{
    return json::decodeFields<AlertNote>(json, noteFields);
}

Json AlertNote::encode() const
{
    return json::encodeFields(*this, noteFields);
}

} // namespace quelmo
