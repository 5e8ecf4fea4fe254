#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QObject>
#include <QQmlEngine>

namespace quelmo {

// A standard animation: duration in milliseconds, a QML easing type and, for springs drawn with
// Easing.OutBack, the overshoot.
class ThemeAnimation : public QObject
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int duration MEMBER m_duration CONSTANT)
    Q_PROPERTY(int easingType MEMBER m_easingType CONSTANT)
    Q_PROPERTY(qreal overshoot MEMBER m_overshoot CONSTANT)
public:
    ThemeAnimation(int duration, QEasingCurve::Type easing, QObject* parent, qreal overshoot = 1.70158)
        : QObject(parent), m_duration(duration), m_easingType(easing), m_overshoot(overshoot) {}
    int duration() const { return m_duration; }
    QEasingCurve::Type easingType() const { return QEasingCurve::Type(m_easingType); }

private:
    int m_duration;
    int m_easingType;
    qreal m_overshoot;
};

// The palette, type scale and standard animations. One instance per process, shared by every
// QML engine, so the one appearance flag `dark` recolours every window at once.
class Theme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)

    Q_PROPERTY(QColor background READ background NOTIFY darkChanged)
    Q_PROPERTY(QColor backgroundAlt READ backgroundAlt NOTIFY darkChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY darkChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY darkChanged)
    Q_PROPERTY(QColor accentTint READ accentTint NOTIFY darkChanged)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY darkChanged)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY darkChanged)
    Q_PROPERTY(QColor textTertiary READ textTertiary NOTIFY darkChanged)
    Q_PROPERTY(QColor border READ border NOTIFY darkChanged)
    Q_PROPERTY(QColor borderStrong READ borderStrong NOTIFY darkChanged)
    Q_PROPERTY(QColor danger READ danger NOTIFY darkChanged)
    Q_PROPERTY(QColor warning READ warning NOTIFY darkChanged)
    Q_PROPERTY(QColor warningStrong READ warningStrong NOTIFY darkChanged)
    Q_PROPERTY(QColor info READ info NOTIFY darkChanged)
    Q_PROPERTY(QColor inverse READ inverse NOTIFY darkChanged)
    Q_PROPERTY(QColor warmSurface READ warmSurface NOTIFY darkChanged)
    Q_PROPERTY(QColor warmSurfaceStrong READ warmSurfaceStrong NOTIFY darkChanged)
    Q_PROPERTY(QColor dangerStrong READ dangerStrong NOTIFY darkChanged)
    Q_PROPERTY(QColor success READ success NOTIFY darkChanged)
    // Text drawn in the accent, danger, warning or success colour: the same hue, light enough (dark) or
    // deep enough (light) to read at small sizes on every background of the theme (4.5:1).
    Q_PROPERTY(QColor accentText READ accentText NOTIFY darkChanged)
    Q_PROPERTY(QColor dangerText READ dangerText NOTIFY darkChanged)
    Q_PROPERTY(QColor warningText READ warningText NOTIFY darkChanged)
    Q_PROPERTY(QColor successText READ successText NOTIFY darkChanged)
    Q_PROPERTY(QColor infoText READ infoText NOTIFY darkChanged)
    // Fills under white labels (primary buttons): deep enough for the white to read (4.5:1).
    Q_PROPERTY(QColor accentFill READ accentFill NOTIFY darkChanged)
    Q_PROPERTY(QColor dangerFill READ dangerFill NOTIFY darkChanged)

    Q_PROPERTY(QFont displayItalic48 READ displayItalic48 CONSTANT)
    Q_PROPERTY(QFont displayItalic36 READ displayItalic36 CONSTANT)
    Q_PROPERTY(QFont serif24 READ serif24 CONSTANT)
    Q_PROPERTY(QFont serif20 READ serif20 CONSTANT)
    Q_PROPERTY(QFont body16 READ body16 CONSTANT)
    Q_PROPERTY(QFont body16Medium READ body16Medium CONSTANT)
    Q_PROPERTY(QFont headline READ headline CONSTANT)
    Q_PROPERTY(QFont body14 READ body14 CONSTANT)
    Q_PROPERTY(QFont body14Medium READ body14Medium CONSTANT)
    Q_PROPERTY(QFont caption12 READ caption12 CONSTANT)
    Q_PROPERTY(QFont mono14 READ mono14 CONSTANT)
    Q_PROPERTY(QFont mono11Medium READ mono11Medium CONSTANT)
    Q_PROPERTY(QFont mono10 READ mono10 CONSTANT)
    Q_PROPERTY(QFont mono10Semibold READ mono10Semibold CONSTANT)

    Q_PROPERTY(quelmo::ThemeAnimation* easeOut045 READ easeOut045 CONSTANT)
    Q_PROPERTY(quelmo::ThemeAnimation* easeInOut03 READ easeInOut03 CONSTANT)
    // Pointer reactions of controls (ease-in-out, 0.15 s) and the press spring of styled buttons.
    Q_PROPERTY(quelmo::ThemeAnimation* hover READ hover CONSTANT)
    Q_PROPERTY(quelmo::ThemeAnimation* pressSpring READ pressSpring CONSTANT)
    // Opacity of a control that takes no input, so it reads as unavailable.
    Q_PROPERTY(qreal disabledOpacity READ disabledOpacity CONSTANT)

public:
    static Theme* instance();
    static Theme* create(QQmlEngine*, QJSEngine*);

    bool dark() const { return m_dark; }
    void setDark(bool dark);

    QColor background() const { return pick(0); }
    QColor backgroundAlt() const { return pick(1); }
    QColor surface() const { return pick(2); }
    QColor accent() const { return pick(3); }
    QColor accentTint() const;
    QColor textPrimary() const { return pick(4); }
    QColor textSecondary() const { return pick(5); }
    QColor textTertiary() const { return pick(6); }
    QColor border() const { return pick(7); }
    QColor borderStrong() const { return pick(8); }
    QColor danger() const { return pick(9); }
    QColor warning() const { return pick(10); }
    QColor warningStrong() const { return pick(11); }
    QColor info() const { return pick(12); }
    QColor inverse() const { return pick(13); }
    QColor warmSurface() const { return pick(14); }
    QColor warmSurfaceStrong() const { return pick(15); }
    QColor dangerStrong() const { return pick(16); }
    QColor success() const { return pick(17); }
    QColor accentText() const { return pick(18); }
    QColor dangerText() const { return pick(19); }
    QColor warningText() const { return pick(20); }
    QColor successText() const { return pick(21); }
    QColor accentFill() const { return pick(22); }
    QColor dangerFill() const { return pick(23); }
    QColor infoText() const { return pick(24); }

    static constexpr int colorCount = 25;

    QFont displayItalic48() const { return m_displayItalic48; }
    QFont displayItalic36() const { return m_displayItalic36; }
    QFont serif24() const { return m_serif24; }
    QFont serif20() const { return m_serif20; }
    QFont body16() const { return m_body16; }
    QFont body16Medium() const { return m_body16Medium; }
    QFont headline() const { return m_headline; }
    QFont body14() const { return m_body14; }
    QFont body14Medium() const { return m_body14Medium; }
    QFont caption12() const { return m_caption12; }
    QFont mono14() const { return m_mono14; }
    QFont mono11Medium() const { return m_mono11Medium; }
    QFont mono10() const { return m_mono10; }
    QFont mono10Semibold() const { return m_mono10Semibold; }

    ThemeAnimation* easeOut045() const { return m_easeOut045; }
    ThemeAnimation* easeInOut03() const { return m_easeInOut03; }
    ThemeAnimation* hover() const { return m_hover; }
    ThemeAnimation* pressSpring() const { return m_pressSpring; }
    static constexpr qreal disabledOpacity() { return 0.4; }

    // Colour from hexadecimal text carried as data (see colorFromHex).
    Q_INVOKABLE QColor hex(const QString& text) const;
    // The system font, or its monospaced design, at a size in logical pixels and a weight.
    Q_INVOKABLE QFont systemFont(qreal size, int weight = QFont::Normal) const;
    Q_INVOKABLE QFont monoFont(qreal size, int weight = QFont::Normal) const;
    // The serif display face at another size ("InstrumentSerif-Italic" when italic).
    Q_INVOKABLE QFont displayFont(qreal size, bool italic) const;
    // A copy of `font` with letter spacing (tracking) in logical pixels.
    Q_INVOKABLE QFont tracked(const QFont& font, qreal spacing) const;
    // The colour to write words in `hue`: the text form of the accent, danger, warning, success
    // and info hues (at `hue`'s alpha), any other colour as it is.
    Q_INVOKABLE QColor textColor(const QColor& hue) const;
    // `color` at `opacity` times its own alpha.
    Q_INVOKABLE QColor alpha(const QColor& color, qreal opacity) const;
    // The width of a hairline (a divider, a box's border): half a point, or one device pixel where
    // that is more. At scale 1 the renderer drops a thinner line, and two edges of a thinner border.
    Q_INVOKABLE qreal hairline(qreal devicePixelRatio) const;

signals:
    void darkChanged();

private:
    Theme();
    QColor pick(int index) const { return m_dark ? m_darkColors[index] : m_lightColors[index]; }

    bool m_dark = false;
    QColor m_darkColors[colorCount];
    QColor m_lightColors[colorCount];
    QFont m_displayItalic48, m_displayItalic36, m_serif24, m_serif20;
    QFont m_body16, m_body16Medium, m_headline, m_body14, m_body14Medium, m_caption12;
    QFont m_mono14, m_mono11Medium, m_mono10, m_mono10Semibold;
    ThemeAnimation* m_easeOut045;
    ThemeAnimation* m_easeInOut03;
    ThemeAnimation* m_hover;
    ThemeAnimation* m_pressSpring;
};

} // namespace quelmo
