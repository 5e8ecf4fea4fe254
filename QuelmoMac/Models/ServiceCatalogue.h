#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <utility>

namespace quelmo {

// A blockable service. `id` is the filtering resolver's id for it (stored as `service_id`);
// `primaryDomain` is where its icon is fetched. Identified by `id`; no equality.
struct ServiceDefinition {
    QString id;
    QString name;
    QString primaryDomain;
};

// The eight groups of the catalogue. Raw values are the display titles; equal by case and
// hashed as the raw value text.
class ServiceCategory {
public:
    enum Case { socialMedia, dating, gambling, streaming, gaming, messaging, ai, shopping };

    constexpr ServiceCategory(Case value)
        : m_case(value)
    {
    }

    // Every case, in the order of the catalogue and of every grouping.
    static const std::array<ServiceCategory, 8>& allCases();
    // Exact, case-sensitive match of a raw value; any other text gives none.
    static std::optional<ServiceCategory> fromRawValue(QStringView text);

    QString rawValue() const;
    constexpr Case value() const { return m_case; }

    constexpr bool operator==(const ServiceCategory&) const = default;

private:
    Case m_case;
};

size_t qHash(ServiceCategory category, size_t seed = 0);

// The 78 built-in services, grouped by category in `allCases` order. Built once; reading it
// allocates nothing.
const QList<ServiceDefinition>& serviceCatalogue();

// Service id → category, built once (thread-safe) from a table of its own, never from positions
// in the catalogue.
const QHash<QString, ServiceCategory>& categoryMap();
std::optional<ServiceCategory> categoryOf(const QString& serviceId);

// The catalogue grouped by category, in `allCases` order, each group in catalogue order;
// categories without a service are left out. Computed afresh at every call.
QList<std::pair<ServiceCategory, QList<ServiceDefinition>>> servicesByCategory();

// The first service whose id is exactly `id` (case-sensitive), or null.
const ServiceDefinition* findService(QStringView id);

// A search engine whose safe search can be switched on. `id` is its switch in SafeSearchConfig.
// Identified by `id`; no equality.
struct SafeSearchEngine {
    QString id;
    QString name;
    QString domain;

    // The seven engines in display order, which is the order of the switches in SafeSearchConfig.
    static const QList<SafeSearchEngine>& all();
};

// The same list as SafeSearchEngine::all().
const QList<SafeSearchEngine>& safeSearchEngines();

} // namespace quelmo
