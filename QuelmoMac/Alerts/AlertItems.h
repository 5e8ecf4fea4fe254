#pragma once

// Feed items as the alert views take them in QML. A feed builder turns each ActivityFeedItem
// into a map with feedItemToVariant and hands the maps to `AlertRow { item; allDeviceInfos }`,
// and an opened item to the alert screens:
//
//   { id, alert: { id, userId, alertType, message, domain, faviconUrl, serviceName, createdAt },
//     actorName, avatarId, initials, recipients: [{ name, avatarId, initials, pushed }],
//     noteCount, deviceInfo: { deviceId, deviceName, platform } }
//
// Ids are upper-case canonical text, dates are dates, and a missing optional value is undefined.

#include <Models/Feed.h>

#include <QVariantList>
#include <QVariantMap>

namespace quelmo {

QVariantMap alertToVariant(const QuelmoAlert& alert);
QVariantMap deviceInfoToVariant(const DeviceInfo& info);
QVariantMap recipientToVariant(const RecipientInfo& recipient);
QVariantMap feedItemToVariant(const ActivityFeedItem& item);
QVariantList deviceInfosToVariant(const QList<DeviceInfo>& infos);

// The way back, for what the views hand to the rules. Keys that are missing, undefined or not of
// their type read as none; an alert without a valid id or creation time gets null ones.
QuelmoAlert alertFromVariant(const QVariantMap& map);
std::optional<DeviceInfo> deviceInfoFromVariant(const QVariant& value);
QList<DeviceInfo> deviceInfosFromVariant(const QVariantList& list);
QList<RecipientInfo> recipientsFromVariant(const QVariantList& list);
// A whole item; none without an alert whose id is valid.
std::optional<ActivityFeedItem> feedItemFromVariant(const QVariantMap& map);

// A feed item map written as JSON (the alert's `createdAt` as ISO-8601 text); none for text that
// is not a JSON object with an alert.
std::optional<QVariantMap> feedItemFromJson(const QByteArray& json);

} // namespace quelmo
