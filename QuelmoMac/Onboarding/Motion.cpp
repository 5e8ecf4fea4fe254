#include "Motion.h"

#include <QtMath>

#include <cmath>

namespace quelmo {
namespace {

constexpr qreal kSettled = 0.005;

// OutBack's highest point past its target for the parameter s: at u = t - 1 = -2s / (3(s + 1))
// the curve u²((s + 1)u + s) + 1 peaks at 1 + 4s³ / (27(s + 1)²).
qreal outBackPeak(qreal s)
{
    return 4 * s * s * s / (27 * (s + 1) * (s + 1));
}

} // namespace

SpringCurve springCurve(qreal responseSeconds, qreal dampingFraction)
{
    SpringCurve result;
    if (responseSeconds <= 0)
        return result;
    const qreal omega = 2 * M_PI / responseSeconds;
    const qreal zeta = std::max<qreal>(dampingFraction, 0.01);
    qreal settle = 0;
    if (zeta < 1) {
        const qreal root = std::sqrt(1 - zeta * zeta);
        result.peak = std::exp(-M_PI * zeta / root);
        // The swing stays inside its envelope e^(-ζωt) / √(1 - ζ²).
        settle = std::log(1 / (kSettled * root)) / (zeta * omega);
        // Solve outBackPeak(s) = peak; it grows with s.
        qreal low = 0, high = 20;
        for (int i = 0; i < 60; ++i) {
            const qreal mid = (low + high) / 2;
            (outBackPeak(mid) < result.peak ? low : high) = mid;
        }
        result.overshoot = (low + high) / 2;
    } else {
        // Critically damped or slower: 1 - (1 + ωt)e^(-ωt), which only approaches its target.
        const qreal slowOmega = omega / (zeta + std::sqrt(zeta * zeta - 1));
        qreal t = 0;
        while ((1 + slowOmega * t) * std::exp(-slowOmega * t) > kSettled)
            t += 0.001;
        settle = t;
    }
    result.durationMs = qRound(settle * 1000);
    return result;
}

QVariantMap Motion::curve(qreal seconds, QEasingCurve::Type type, qreal overshoot)
{
    return {{QStringLiteral("duration"), qRound(seconds * 1000)},
            {QStringLiteral("type"), int(type)},
            {QStringLiteral("overshoot"), overshoot}};
}

QVariantMap Motion::spring(qreal responseSeconds, qreal dampingFraction) const
{
    const SpringCurve spring = springCurve(responseSeconds, dampingFraction);
    return curve(spring.durationMs / 1000.0, QEasingCurve::OutBack, spring.overshoot);
}

} // namespace quelmo
