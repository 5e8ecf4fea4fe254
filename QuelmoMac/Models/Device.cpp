#include "Device.h"

#include <array>
#include <utility>

namespace quelmo {

namespace {

using json::field;

constexpr auto safeSearchFields = std::make_tuple(
    field("enabled", &SafeSearchConfig::enabled), field("google", &SafeSearchConfig::google),
    field("bing", &SafeSearchConfig::bing), field("duckduckgo", &SafeSearchConfig::duckduckgo),
    field("youtube", &SafeSearchConfig::youtube), field("ecosia", &SafeSearchConfig::ecosia),
    field("pixabay", &SafeSearchConfig::pixabay), field("yandex", &SafeSearchConfig::yandex));

constexpr std::array<std::pair<std::u16string_view, bool SafeSearchConfig::*>, 7> engineSwitches{{
    {u"google", &SafeSearchConfig::google},
    {u"bing", &SafeSearchConfig::bing},
    {u"duckduckgo", &SafeSearchConfig::duckduckgo},
    {u"youtube", &SafeSearchConfig::youtube},
    {u"ecosia", &SafeSearchConfig::ecosia},
    {u"pixabay", &SafeSearchConfig::pixabay},
    {u"yandex", &SafeSearchConfig::yandex},
}};

bool SafeSearchConfig::* engineSwitch(QStringView engineId)
{
    for (const auto& [id, member] : engineSwitches)
        if (engineId == QStringView(id))
            return member;
    return nullptr;
}

constexpr auto filterFields = std::make_tuple(field("parental", &FilterConfig::parental),
                                              field("safe_search", &FilterConfig::safeSearch),
                                              field("safe_browsing", &FilterConfig::safeBrowsing));

constexpr auto deviceFields = std::make_tuple(
    field("id", &Device::id), field("user_id", &Device::userId), field("agh_client_id", &Device::aghClientId),
    field("apns_token", &Device::apnsToken), field("tunnel_connected", &Device::tunnelConnected),
    field("last_seen", &Device::lastSeen), field("last_heartbeat", &Device::lastHeartbeat),
    field("stop_reason", &Device::stopReason), field("filter_config", &Device::filterConfig),
    field("app_version", &Device::appVersion), field("platform", &Device::platform),
    field("device_name", &Device::deviceName), field("notifications_enabled", &Device::notificationsEnabled, false),
    field("lockdown_enabled", &Device::lockdownEnabled, false),
    field("lockdown_enabled_at", &Device::lockdownEnabledAt), field("created_at", &Device::createdAt));

} // namespace

SafeSearchConfig SafeSearchConfig::decode(const Json& json)
{
    return json::decodeFields<SafeSearchConfig>(json, safeSearchFields);
}

Json SafeSearchConfig::encode() const
{
    return json::encodeFields(*this, safeSearchFields);
}

std::optional<bool> SafeSearchConfig::engine(QStringView engineId) const
{
    if (const auto member = engineSwitch(engineId))
        return this->*member;
    return std::nullopt;
}

bool SafeSearchConfig::setEngine(QStringView engineId, bool on)
{
    const auto member = engineSwitch(engineId);
    if (member)
        this->*member = on;
    return member != nullptr;
}

FilterConfig FilterConfig::decode(const Json& json)
{
    const Json& object = json::expectObject(json);
    FilterConfig config;
    config.parental = json::required<bool>(object, "parental");
    config.safeBrowsing = json::required<bool>(object, "safe_browsing");
    // Older rows hold one Boolean for every safe-search switch; anything else must be the object.
    const auto safeSearch = object.find("safe_search");
    if (safeSearch != object.end() && safeSearch->is_boolean()) {
        const bool on = safeSearch->get<bool>();
        config.safeSearch = {on, on, on, on, on, on, on, on};
    } else {
        config.safeSearch = json::required<SafeSearchConfig>(object, "safe_search");
    }
    return config;
}

Json FilterConfig::encode() const
{
    return json::encodeFields(*this, filterFields);
}

Device Device::decode(const Json& json)
{
    return json::decodeFields<Device>(json, deviceFields);
}

Json Device::encode() const
{
    return json::encodeFields(*this, deviceFields);
}

} // namespace quelmo
