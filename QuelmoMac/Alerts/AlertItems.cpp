#include "AlertItems.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quelmo {

namespace {

QVariant optionalText(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}

QVariant idText(const std::optional<QUuid>& id)
{
    return id ? QVariant(uuidText(*id)) : QVariant();
}

std::optional<QString> textOf(const QVariantMap& map, const QString& key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<QUuid> idOf(const QVariantMap& map, const QString& key)
{
    const auto text = textOf(map, key);
    return text ? parseUuid(*text) : std::nullopt;
}

} // namespace

QVariantMap alertToVariant(const QuelmoAlert& alert)
{
    return {
        {QStringLiteral("id"), uuidText(alert.id)},
        {QStringLiteral("userId"), idText(alert.userId)},
        {QStringLiteral("alertType"), alert.alertType},
        {QStringLiteral("message"), optionalText(alert.message)},
        {QStringLiteral("domain"), optionalText(alert.domain)},
        {QStringLiteral("faviconUrl"), optionalText(alert.faviconUrl)},
        {QStringLiteral("serviceName"), optionalText(alert.serviceName)},
        {QStringLiteral("createdAt"), alert.createdAt},
    };
}

QVariantMap deviceInfoToVariant(const DeviceInfo& info)
{
    return {
        {QStringLiteral("deviceId"), uuidText(info.deviceId)},
        {QStringLiteral("deviceName"), optionalText(info.deviceName)},
        {QStringLiteral("platform"), optionalText(info.platform)},
    };
}

QVariantMap recipientToVariant(const RecipientInfo& recipient)
{
    return {
        {QStringLiteral("name"), recipient.name},
        {QStringLiteral("avatarId"), optionalText(recipient.avatarId)},
        {QStringLiteral("initials"), recipient.initials},
        {QStringLiteral("pushed"), recipient.pushed},
    };
}

QVariantMap feedItemToVariant(const ActivityFeedItem& item)
{
    QVariantList recipients;
    for (const RecipientInfo& recipient : item.recipients)
        recipients << recipientToVariant(recipient);
    return {
        {QStringLiteral("id"), uuidText(item.alert.id)},
        {QStringLiteral("alert"), alertToVariant(item.alert)},
        {QStringLiteral("actorName"), item.actorName},
        {QStringLiteral("avatarId"), optionalText(item.avatarId)},
        {QStringLiteral("initials"), item.initials},
        {QStringLiteral("recipients"), recipients},
        {QStringLiteral("noteCount"), item.noteCount},
        {QStringLiteral("deviceInfo"), item.deviceInfo ? QVariant(deviceInfoToVariant(*item.deviceInfo)) : QVariant()},
    };
}

QVariantList deviceInfosToVariant(const QList<DeviceInfo>& infos)
{
    QVariantList list;
    for (const DeviceInfo& info : infos)
        list << deviceInfoToVariant(info);
    return list;
}

QuelmoAlert alertFromVariant(const QVariantMap& map)
{
    QuelmoAlert alert;
    alert.id = idOf(map, QStringLiteral("id")).value_or(QUuid());
    alert.userId = idOf(map, QStringLiteral("userId"));
    alert.alertType = textOf(map, QStringLiteral("alertType")).value_or(QString());
    alert.message = textOf(map, QStringLiteral("message"));
    alert.domain = textOf(map, QStringLiteral("domain"));
    alert.faviconUrl = textOf(map, QStringLiteral("faviconUrl"));
    alert.serviceName = textOf(map, QStringLiteral("serviceName"));
    alert.createdAt = map.value(QStringLiteral("createdAt")).toDateTime();
    return alert;
}

std::optional<DeviceInfo> deviceInfoFromVariant(const QVariant& value)
{
    const QVariantMap map = value.toMap();
    const auto id = idOf(map, QStringLiteral("deviceId"));
    if (!id)
        return std::nullopt;
    return DeviceInfo{*id, textOf(map, QStringLiteral("deviceName")), textOf(map, QStringLiteral("platform"))};
}

QList<DeviceInfo> deviceInfosFromVariant(const QVariantList& list)
{
    QList<DeviceInfo> infos;
    for (const QVariant& value : list) {
        if (const auto info = deviceInfoFromVariant(value))
            infos << *info;
    }
    return infos;
}

QList<RecipientInfo> recipientsFromVariant(const QVariantList& list)
{
    QList<RecipientInfo> recipients;
    for (const QVariant& value : list) {
        const QVariantMap map = value.toMap();
        recipients << RecipientInfo{map.value(QStringLiteral("name")).toString(), textOf(map, QStringLiteral("avatarId")),
                                    map.value(QStringLiteral("initials")).toString(),
                                    map.value(QStringLiteral("pushed")).toBool()};
    }
    return recipients;
}

std::optional<ActivityFeedItem> feedItemFromVariant(const QVariantMap& map)
{
    ActivityFeedItem item;
    item.alert = alertFromVariant(map.value(QStringLiteral("alert")).toMap());
    if (item.alert.id.isNull())
        return std::nullopt;
    item.actorName = map.value(QStringLiteral("actorName")).toString();
    item.avatarId = textOf(map, QStringLiteral("avatarId"));
    item.initials = map.value(QStringLiteral("initials")).toString();
    item.recipients = recipientsFromVariant(map.value(QStringLiteral("recipients")).toList());
    item.noteCount = map.value(QStringLiteral("noteCount")).toLongLong();
    item.deviceInfo = deviceInfoFromVariant(map.value(QStringLiteral("deviceInfo")));
    return item;
}

std::optional<QVariantMap> feedItemFromJson(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject() || !document.object().value(QStringLiteral("alert")).isObject())
        return std::nullopt;
    QVariantMap item = document.object().toVariantMap();
    QVariantMap alert = item.value(QStringLiteral("alert")).toMap();
    const auto createdAt = parseTimestamp(alert.value(QStringLiteral("createdAt")).toString());
    alert.insert(QStringLiteral("createdAt"), createdAt ? QVariant(*createdAt) : QVariant());
    item.insert(QStringLiteral("alert"), alert);
    return item;
}

} // namespace quelmo
