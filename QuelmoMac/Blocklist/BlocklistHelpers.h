#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// The pure rules of the blocklist's views, for QML: the service catalogue, the device badge's
// mode and the schedule sheet's times and zones.
class Blocklist : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // [{category, services: [{id, name, primaryDomain, iconUrl}]}] in catalogue order.
    Q_PROPERTY(QVariantList servicesByCategory READ servicesByCategory CONSTANT)
    // [{id, label}]: the menu of the schedule sheet.
    Q_PROPERTY(QVariantList timeZoneChoices READ timeZoneChoices CONSTANT)

public:
    explicit Blocklist(QObject* parent = nullptr);

    QVariantList servicesByCategory() const;
    QVariantList timeZoneChoices() const;

    // `deviceIds`: null (every device) or a list of UUID texts; `allDevices`: [{id, platform}].
    // Gives {kind: "all" | "thisDevice" | "count" | "none", count, symbol}.
    Q_INVOKABLE QVariantMap badgeMode(const QVariant& deviceIds, const QVariantList& allDevices,
                                      const QString& thisDeviceId) const;
    // The ids the device picker starts with: the list, or every device when there is none.
    Q_INVOKABLE QStringList effectiveDeviceIds(const QVariant& deviceIds, const QVariantList& allDevices) const;

    // {hour, minute} of a stored time text as the schedule sheet's picker shows it.
    Q_INVOKABLE QVariantMap parseTime(const QString& text) const;
    // "HH:mm" of a picker's hour and minute.
    Q_INVOKABLE QString timeText(int hour, int minute) const;
    // The identifier of the zone a stored schedule selects (null: none stored).
    Q_INVOKABLE QString timeZoneId(const QVariant& schedule) const;
    Q_INVOKABLE QString timeZoneLabel(const QString& zoneId) const;
};

} // namespace quelmo
