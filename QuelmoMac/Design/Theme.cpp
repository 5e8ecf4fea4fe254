#include "Theme.h"

#include "DesignModule.h"
#include "HexColor.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <algorithm>

namespace quelmo {
namespace {

struct ColorPair {
    const char* dark;
    const char* light;
};

// In the order of Theme::pick's indices; accentTint is derived from accent.
constexpr ColorPair kColors[Theme::colorCount] = {
    {"191919", "FFFFFF"}, // background
    {"222222", "FFFFFF"}, // backgroundAlt
    {"1E1E1E", "F7F7F5"}, // surface
    {"3D8B6E", "2B5E49"}, // accent
    {"EDEDEC", "37352F"}, // textPrimary
    {"B4B4B1", "52514C"}, // textSecondary: 4.5:1 on every background, the warm ones too
    {"9A9995", "676662"}, // textTertiary: 4.5:1 on pages, cards, sheets and their hover washes
    {"2D2D2B", "EBEBEA"}, // border
    {"363633", "E3E2E0"}, // borderStrong
    {"D4463A", "C0392B"}, // danger
    {"E5BD5A", "D4A844"}, // warning
    {"B88B1E", "8B6914"}, // warningStrong
    {"2390AD", "1A6B8A"}, // info
    {"D0D0CE", "333334"}, // inverse
    {"2A2826", "F0EBE6"}, // warmSurface
    {"332F2B", "EDE8E2"}, // warmSurfaceStrong
    {"C04040", "8B1A1A"}, // dangerStrong
    {"30D158", "34C759"}, // success
    {"57A588", "2B5E49"}, // accentText
    {"F06357", "C0392B"}, // dangerText
    {"E5BD5A", "8B6914"}, // warningText
    {"30D158", "13792C"}, // successText
    {"367B61", "2B5E49"}, // accentFill
    {"C5403A", "C0392B"}, // dangerFill
    {"3BA6C4", "1A6B8A"}, // infoText
};

constexpr qreal kAccentTintDark = 0.15;
constexpr qreal kAccentTintLight = 0.08;

QFont sized(QFont font, qreal size, int weight)
{
    font.setPixelSize(qRound(size));
    font.setWeight(QFont::Weight(weight));
    return font;
}

QFont makeDisplayFont(const QString& family, bool italic, qreal size)
{
    QFont font(family);
    font.setItalic(italic);
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(qRound(size));
    return font;
}

} // namespace

Theme* Theme::instance()
{
    static Theme* theme = new Theme; // lives until the process ends
    return theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*)
{
    Theme* theme = instance();
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

Theme::Theme()
{
    for (int i = 0; i < colorCount; ++i) {
        m_darkColors[i] = colorFromHex(QString::fromLatin1(kColors[i].dark));
        m_lightColors[i] = colorFromHex(QString::fromLatin1(kColors[i].light));
    }

    m_displayItalic48 = displayFont(48, true);
    m_displayItalic36 = displayFont(36, true);
    m_serif24 = displayFont(24, false);
    m_serif20 = displayFont(20, false);

    m_body16 = systemFont(16);
    m_body16Medium = systemFont(16, QFont::Medium);
    m_headline = m_body16Medium;
    m_body14 = systemFont(14);
    m_body14Medium = systemFont(14, QFont::Medium);
    m_caption12 = systemFont(12);
    m_mono14 = monoFont(14);
    m_mono11Medium = monoFont(11, QFont::Medium);
    m_mono10 = monoFont(10);
    m_mono10Semibold = monoFont(10, QFont::DemiBold);

    m_easeOut045 = new ThemeAnimation(450, QEasingCurve::OutQuad, this);
    m_easeInOut03 = new ThemeAnimation(300, QEasingCurve::InOutQuad, this);
    m_hover = new ThemeAnimation(150, QEasingCurve::InOutQuad, this);
    // The press spring (response 0.2 s, damping fraction 0.7) overshoots by about 4.6 % and settles
    // in about a quarter second; OutBack with this overshoot peaks at the same height.
    m_pressSpring = new ThemeAnimation(250, QEasingCurve::OutBack, this, 1.12);
}

void Theme::setDark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    emit darkChanged();
}

QColor Theme::accentTint() const
{
    QColor color = accent();
    color.setAlphaF(float(m_dark ? kAccentTintDark : kAccentTintLight));
    return color;
}

QColor Theme::textColor(const QColor& hue) const
{
    const QRgb rgb = hue.rgb();
    const std::pair<QColor, QColor> forms[] = {
        {accent(), accentText()}, {danger(), dangerText()}, {warning(), warningText()},
        {success(), successText()}, {info(), infoText()},
    };
    for (const auto& [color, text] : forms) {
        if (color.rgb() == rgb) {
            QColor result = text;
            result.setAlphaF(hue.alphaF());
            return result;
        }
    }
    return hue;
}

QColor Theme::hex(const QString& text) const
{
    return colorFromHex(text);
}

QFont Theme::systemFont(qreal size, int weight) const
{
    return sized(QGuiApplication::font(), size, weight);
}

QFont Theme::monoFont(qreal size, int weight) const
{
    return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), size, weight);
}

QFont Theme::displayFont(qreal size, bool italic) const
{
    return makeDisplayFont(displayFontFamily(), italic, size);
}

QFont Theme::tracked(const QFont& font, qreal spacing) const
{
    QFont copy = font;
    copy.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return copy;
}

qreal Theme::hairline(qreal devicePixelRatio) const
{
    return devicePixelRatio > 0 ? std::max(0.5, 1 / devicePixelRatio) : 0.5;
}

QColor Theme::alpha(const QColor& color, qreal opacity) const
{
    QColor copy = color;
    copy.setAlphaF(float(color.alphaF() * opacity));
    return copy;
}

} // namespace quelmo
