#include "AlertsQml.h"

#include "AlertItems.h"
#include "AlertRules.h"

#include <SharedDefaults.h>

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quelmo_AlertsPlugin)

namespace quelmo {

namespace {

QString kindName(AlertEventLine::Kind kind)
{
    switch (kind) {
    case AlertEventLine::Kind::StateChange: return QStringLiteral("state");
    case AlertEventLine::Kind::Uninstalled: return QStringLiteral("uninstalled");
    case AlertEventLine::Kind::Domain: return QStringLiteral("domain");
    case AlertEventLine::Kind::Service: return QStringLiteral("service");
    case AlertEventLine::Kind::SafeSearch: return QStringLiteral("safeSearch");
    case AlertEventLine::Kind::Message: return QStringLiteral("message");
    case AlertEventLine::Kind::None: break;
    }
    return QStringLiteral("none");
}

QVariant optionalText(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}

} // namespace

void prepareAlertsEngine(QQmlEngine& engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QStringList AlertRulesQml::devicePalette() const
{
    return quelmo::devicePalette();
}

QString AlertRulesQml::relativeTime(const QDateTime& date) const
{
    return quelmo::relativeTime(date, QDateTime::currentDateTimeUtc());
}

QString AlertRulesQml::relativeDate(const QDateTime& date) const
{
    return relativeDateText(date, QDateTime::currentDateTimeUtc());
}

QString AlertRulesQml::tint(const QString& alertType) const
{
    return alertTint(alertType);
}

QVariantMap AlertRulesQml::eventLine(const QVariantMap& alert) const
{
    const AlertEventLine line = alertEventLine(alertFromVariant(alert));
    return {
        {QStringLiteral("kind"), kindName(line.kind)},
        {QStringLiteral("title"), line.title},
        {QStringLiteral("from"), line.from},
        {QStringLiteral("to"), line.to},
        {QStringLiteral("symbol"), line.symbol},
        {QStringLiteral("stateRole"), line.stateRole},
        {QStringLiteral("verb"), line.verb},
        {QStringLiteral("name"), line.name},
        {QStringLiteral("detail"), optionalText(line.detail)},
        {QStringLiteral("faviconUrl"), optionalText(line.faviconUrl)},
        {QStringLiteral("message"), line.message},
    };
}

QString AlertRulesQml::eventWords(const QVariantMap& alert) const
{
    return eventLineWords(alertEventLine(alertFromVariant(alert)));
}

int AlertRulesQml::deviceColorIndex(const QString& deviceId, const QVariantList& allDeviceInfos) const
{
    const auto id = parseUuid(deviceId);
    return quelmo::deviceColorIndex(id.value_or(QUuid()), deviceInfosFromVariant(allDeviceInfos)).value_or(-1);
}

QVariantMap AlertRulesQml::respondAvatar(const QString& partnerName, const QVariantList& recipients) const
{
    const RespondAvatar avatar = quelmo::respondAvatar(partnerName, recipientsFromVariant(recipients));
    return {{QStringLiteral("avatarId"), optionalText(avatar.avatarId)}, {QStringLiteral("initials"), avatar.initials}};
}

bool AlertRulesQml::isOwnAlert(const QVariantMap& item) const
{
    const QString signedIn = SharedDefaults::shared().string(QStringLiteral("user_id")).value_or(QString());
    return quelmo::isOwnAlert(alertFromVariant(item.value(QStringLiteral("alert")).toMap()).userId, signedIn);
}

QVariant AlertRulesQml::startupItem() const
{
    static bool handedOut = false;
    if (handedOut)
        return {};
    handedOut = true;
    const auto item = feedItemFromJson(qgetenv("QUELMO_OPEN_ALERT"));
    return item ? QVariant(*item) : QVariant();
}

} // namespace quelmo
