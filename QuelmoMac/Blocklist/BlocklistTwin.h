#pragma once

// What differs between the blocklist's two kinds of entry, so that every operation is written
// once for both: table, list, resolver push and the words of its events.

#include "MacBlocklistViewModel.h"

namespace quelmo {

// What an event about an entry carries besides its type and message.
struct EventValues {
    std::optional<QString> domain;
    std::optional<QString> faviconUrl;
    std::optional<QString> serviceId;
    std::optional<QString> serviceName;
};

template <>
struct MacBlocklistViewModel::Twin<CustomRule> {
    static QString table() { return QStringLiteral("custom_rules"); }
    static QList<CustomRule>& list(MacBlocklistViewModel& model) { return model.m_rules; }
    static LoadState& loadState(MacBlocklistViewModel& model) { return model.m_rulesLoad; }
    static void changed(MacBlocklistViewModel& model)
    {
        emit model.rulesChanged();
        model.refreshRows();
    }
    static QString name(const CustomRule& rule) { return rule.domain; }
    static bool activeHere(const MacBlocklistViewModel& model, const CustomRule& rule)
    {
        return model.isRuleActiveOnThisDevice(rule);
    }
    static QCoro::Task<bool> sync(MacBlocklistViewModel& model) { return model.syncToAGH(); }
    static bool pushFailed(const MacBlocklistViewModel& model) { return model.m_domainPushFailed; }
    static QString toggledType() { return QStringLiteral("domain_toggled"); }
    static QString unblockedType() { return QStringLiteral("domain_unblocked"); }
    static QString scheduledType() { return QStringLiteral("domain_scheduled"); }
    static EventValues values(const CustomRule& rule) { return {rule.domain, rule.faviconUrl, {}, {}}; }
    static EventValues deviceListValues(const CustomRule& rule) { return values(rule); }
};

template <>
struct MacBlocklistViewModel::Twin<BlockedService> {
    static QString table() { return QStringLiteral("blocked_services"); }
    static QList<BlockedService>& list(MacBlocklistViewModel& model) { return model.m_blockedServices; }
    static LoadState& loadState(MacBlocklistViewModel& model) { return model.m_servicesLoad; }
    static void changed(MacBlocklistViewModel& model)
    {
        emit model.blockedServicesChanged();
        model.refreshRows();
    }
    static QString name(const BlockedService& service) { return service.serviceName; }
    static bool activeHere(const MacBlocklistViewModel& model, const BlockedService& service)
    {
        return model.isServiceActiveOnThisDevice(service);
    }
    static QCoro::Task<bool> sync(MacBlocklistViewModel& model) { return model.syncServicesToAGH(); }
    static bool pushFailed(const MacBlocklistViewModel& model) { return model.m_servicePushFailed; }
    static QString toggledType() { return QStringLiteral("service_toggled"); }
    static QString unblockedType() { return QStringLiteral("service_unblocked"); }
    static QString scheduledType() { return QStringLiteral("service_scheduled"); }
    static EventValues values(const BlockedService& service)
    {
        return {{}, service.iconUrl, service.serviceId, service.serviceName};
    }
    // A device-list change names the service without its icon.
    static EventValues deviceListValues(const BlockedService& service)
    {
        return {{}, {}, service.serviceId, service.serviceName};
    }
};

} // namespace quelmo
