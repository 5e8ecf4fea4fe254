#include "BlocklistRules.h"

namespace quelmo {

namespace {

using json::field;

constexpr auto customRuleFields = std::make_tuple(
    field("id", &CustomRule::id), field("user_id", &CustomRule::userId), field("domain", &CustomRule::domain),
    field("is_active", &CustomRule::isActive), field("created_at", &CustomRule::createdAt),
    field("favicon_url", &CustomRule::faviconUrl), field("schedule", &CustomRule::schedule),
    field("device_ids", &CustomRule::deviceIds));

constexpr auto blockedServiceFields = std::make_tuple(
    field("id", &BlockedService::id), field("user_id", &BlockedService::userId),
    field("service_id", &BlockedService::serviceId), field("service_name", &BlockedService::serviceName),
    field("is_active", &BlockedService::isActive), field("icon_url", &BlockedService::iconUrl),
    field("created_at", &BlockedService::createdAt), field("schedule", &BlockedService::schedule),
    field("device_ids", &BlockedService::deviceIds));

} // namespace

CustomRule CustomRule::decode(const Json& json)
{
    return json::decodeFields<CustomRule>(json, customRuleFields);
}

Json CustomRule::encode() const
{
    return json::encodeFields(*this, customRuleFields);
}

BlockedService BlockedService::decode(const Json& json)
{
    return json::decodeFields<BlockedService>(json, blockedServiceFields);
}

Json BlockedService::encode() const
{
    return json::encodeFields(*this, blockedServiceFields);
}

} // namespace quelmo
