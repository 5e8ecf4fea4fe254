#pragma once

#include <QDateTime>
#include <QFont>
#include <QLocale>
#include <QObject>
#include <QQmlEngine>
#include <QTimeZone>

#include <Models/BlockSchedule.h>

#include <optional>

namespace quelmo {

// "Mar 18, 2026, 9:41 AM": the abbreviated date and the short time of a moment in a locale and zone.
QString formatAddedTimestamp(const QDateTime& moment, const QLocale& locale = QLocale(),
                             const QTimeZone& zone = QTimeZone::systemTimeZone());

// What a schedule badge says: "ALWAYS" without a schedule or for one of type always, else the
// schedule's summary ("M-F 9A-5P").
QString scheduleBadgeText(const std::optional<BlockSchedule>& schedule);
// The same in words, for a screen reader: "always", "Monday to Friday, 9 AM to 5 PM".
QString scheduleBadgeWords(const std::optional<BlockSchedule>& schedule);

// Text helpers of the shared views.
class Format : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit Format(QObject* parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE QString addedTimestamp(const QDateTime& moment) const { return formatAddedTimestamp(moment); }
    // elideMiddle (Elision.h) of a text in a font.
    Q_INVOKABLE QString elidedMiddle(const QString& text, const QFont& font, qreal width) const;
};

// The pixel faces for QML: their raw texts in order, and whether a text names one.
class Avatars : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList all READ all CONSTANT)
public:
    explicit Avatars(QObject* parent = nullptr) : QObject(parent) {}
    QStringList all() const;
    Q_INVOKABLE bool isFace(const QString& raw) const;
};

} // namespace quelmo
