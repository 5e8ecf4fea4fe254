#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Alerts`.
void prepareAlertsEngine(QQmlEngine& engine);

// The alert rules for the views, over the item maps of AlertItems.h.
class AlertRulesQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AlertRules)
    QML_SINGLETON
    Q_PROPERTY(QStringList devicePalette READ devicePalette CONSTANT)

public:
    explicit AlertRulesQml(QObject* parent = nullptr) : QObject(parent) {}

    QStringList devicePalette() const;

    // relativeTime against the clock now.
    Q_INVOKABLE QString relativeTime(const QDateTime& date) const;
    // relativeDateText against the clock now.
    Q_INVOKABLE QString relativeDate(const QDateTime& date) const;
    // The status dot's and the summary's theme role for an alert type.
    Q_INVOKABLE QString tint(const QString& alertType) const;
    // {kind: "none" | "state" | "uninstalled" | "domain" | "service" | "safeSearch" | "message",
    //  title, from, to, symbol, stateRole, verb, name, detail (undefined for none), faviconUrl, message}
    Q_INVOKABLE QVariantMap eventLine(const QVariantMap& alert) const;
    // eventLineWords of the alert's line.
    Q_INVOKABLE QString eventWords(const QVariantMap& alert) const;
    // The device's palette position among the feed's devices, -1 for the neutral colour.
    Q_INVOKABLE int deviceColorIndex(const QString& deviceId, const QVariantList& allDeviceInfos) const;
    // {avatarId, initials} of the "RESPOND TO" button of a partner's thread.
    Q_INVOKABLE QVariantMap respondAvatar(const QString& partnerName, const QVariantList& recipients) const;
    // Whether a feed item is the signed-in user's own alert (its alert's user id is theirs).
    Q_INVOKABLE bool isOwnAlert(const QVariantMap& item) const;
    // The feed item named by the environment variable QUELMO_OPEN_ALERT (JSON, as the
    // stand-in's demo answers it) for the window to open once it is ready; undefined when there
    // is none or it was handed out already.
    Q_INVOKABLE QVariant startupItem() const;
    // Whether a composer's text holds more than white space.
    Q_INVOKABLE bool hasText(const QString& text) const { return !text.trimmed().isEmpty(); }
};

} // namespace quelmo
