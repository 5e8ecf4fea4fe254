#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QQmlEngine>
#include <QVariantMap>

namespace quelmo {

// A spring (its response, the period of the undamped swing, and its damping fraction) drawn as
// a QML animation: Easing.OutBack with the spring's overshoot, lasting until the spring has
// settled within half a percent.
struct SpringCurve {
    int durationMs = 0;
    qreal overshoot = 0; // OutBack's parameter; 0 is a plain cubic ease-out
    qreal peak = 0;      // how far past its target the spring swings, as a fraction of the move
};
SpringCurve springCurve(qreal responseSeconds, qreal dampingFraction);

// The curves the demonstrations' steps name, for QML animations: each is a map with `duration`
// (ms), `type` (a QML easing type) and `overshoot`.
class Motion : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit Motion(QObject* parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE QVariantMap easeIn(qreal seconds) const { return curve(seconds, QEasingCurve::InQuad); }
    Q_INVOKABLE QVariantMap easeOut(qreal seconds) const { return curve(seconds, QEasingCurve::OutQuad); }
    Q_INVOKABLE QVariantMap easeInOut(qreal seconds) const { return curve(seconds, QEasingCurve::InOutQuad); }
    Q_INVOKABLE QVariantMap spring(qreal responseSeconds, qreal dampingFraction) const;

private:
    static QVariantMap curve(qreal seconds, QEasingCurve::Type type, qreal overshoot = 0);
};

} // namespace quelmo
