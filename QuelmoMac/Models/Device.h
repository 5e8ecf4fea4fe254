#pragma once

#include "Json.h"

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

namespace quelmo {

// The safe-search part of a device's filters: a master switch and one switch per engine, keyed
// by the engine ids of `safeSearchEngines`. All eight keys are required and always written.
struct SafeSearchConfig {
    bool enabled = false;
    bool google = false;
    bool bing = false;
    bool duckduckgo = false;
    bool youtube = false;
    bool ecosia = false;
    bool pixabay = false;
    bool yandex = false;

    static SafeSearchConfig decode(const Json& json);
    Json encode() const;

    // The switch of the engine with this id; none for an id that is not an engine.
    std::optional<bool> engine(QStringView engineId) const;
    // Sets that switch; false (and nothing changed) for an id that is not an engine.
    bool setEngine(QStringView engineId, bool on);

    bool operator==(const SafeSearchConfig&) const = default;
};

// A device's filter switches, stored as the `filter_config` object of its row. `safe_search` is
// read as one Boolean for all eight switches or as the object; it is always written as the object.
struct FilterConfig {
    bool parental = false;
    SafeSearchConfig safeSearch;
    bool safeBrowsing = false;

    static FilterConfig decode(const Json& json);
    Json encode() const;

    bool operator==(const FilterConfig&) const = default;
};

// One row of `devices`. Identified by `id`; no equality. `platform` and `stopReason` carry any text.
struct Device {
    QUuid id;
    QUuid userId;
    std::optional<QString> aghClientId;
    std::optional<QString> apnsToken;
    bool tunnelConnected = false;
    std::optional<QDateTime> lastSeen;
    std::optional<QDateTime> lastHeartbeat;
    std::optional<QString> stopReason;
    FilterConfig filterConfig;
    std::optional<QString> appVersion;
    std::optional<QString> platform;
    std::optional<QString> deviceName;
    bool notificationsEnabled = false;
    bool lockdownEnabled = false;
    std::optional<QDateTime> lockdownEnabledAt;
    QDateTime createdAt;

    static Device decode(const Json& json);
    Json encode() const;
};

} // namespace quelmo
