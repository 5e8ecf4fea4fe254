#include "PixelChecks.h"
#include "Theme.h"

#include <QGuiApplication>
#include <QTest>

#include <cmath>
#include <functional>

// Every text colour a control draws, on the background it is drawn on, reads at 4.5:1 (3:1 for
// large text: 18 px and up, or bold from 14 px; none of these is), in light and in dark, by the
// WCAG 2 formula.
class ContrastTest : public QObject {
    Q_OBJECT

private:
    using Pick = std::function<QColor(const quelmo::Theme&)>;

    static double ratio(const QColor& a, const QColor& b) { return quelmo::test::contrastRatio(a, b); }
    // `top` drawn at its own alpha over the opaque `bottom`, as a wash over a page.
    static QColor over(const QColor& top, const QColor& bottom)
    {
        const double a = top.alphaF();
        return QColor::fromRgbF(float(a * top.redF() + (1 - a) * bottom.redF()),
                                float(a * top.greenF() + (1 - a) * bottom.greenF()),
                                float(a * top.blueF() + (1 - a) * bottom.blueF()));
    }

    struct Pair {
        const char* name;
        Pick text;
        Pick background;
        int pixelSize;
    };

    static QList<Pair> pairs()
    {
        using T = quelmo::Theme;
        const Pick background = &T::background;
        const Pick sheet = &T::backgroundAlt;
        const Pick surface = &T::surface;
        const Pick warm = &T::warmSurface;
        const Pick warmChip = &T::warmSurfaceStrong;
        const Pick white = [](const T&) { return QColor(Qt::white); };
        const Pick lockdownOn = [](const T& t) {
            QColor wash = t.warning();
            wash.setAlphaF(0.11f);
            return over(wash, t.background());
        };
        const Pick lockdownOff = [](const T& t) {
            return over(t.alpha(t.textPrimary(), 0.05), t.background());
        };
        const Pick badgeOn = [](const T& t) { return over(t.alpha(t.accent(), 0.08), t.background()); };
        const Pick badgeOff = [](const T& t) { return over(t.alpha(t.textPrimary(), 0.04), t.background()); };
        return {
            // Buttons: the primary's white label on its fill, the others' labels on pages and sheets.
            {"primary button", white, &T::accentFill, 13},
            {"destructive primary button", white, &T::dangerFill, 13},
            {"secondary button", &T::accentText, background, 13},
            {"secondary button in a sheet", &T::accentText, sheet, 13},
            {"destructive secondary button", &T::dangerText, background, 13},
            {"destructive secondary button in a sheet", &T::dangerText, sheet, 13},
            {"text button", &T::accentText, background, 12},
            {"text button in a sheet", &T::accentText, sheet, 12},
            // Sign-in and the setup steps.
            {"continue as guest", &T::textSecondary, background, 12},
            {"continue as guest, hovered", &T::textPrimary, background, 12},
            {"setup status, working", &T::textSecondary, background, 14},
            {"setup status, installed", &T::successText, background, 14},
            {"setup status, needs approval", &T::warningText, background, 14},
            {"setup error", &T::dangerText, background, 14},
            // The explainer and its consent step.
            {"explainer subtitle", &T::textSecondary, background, 16},
            {"consent sentence", &T::textSecondary, background, 14},
            {"consent sentence, accent words", &T::accentText, background, 14},
            // The blocklist's lockdown card and schedule badges.
            {"lockdown heading, on", &T::warningText, lockdownOn, 12},
            {"lockdown heading, off", &T::textPrimary, lockdownOff, 12},
            {"lockdown description, on", &T::textSecondary, lockdownOn, 11},
            {"lockdown description, off", &T::textSecondary, lockdownOff, 11},
            {"schedule badge", &T::accentText, badgeOn, 9},
            {"schedule badge, entry off", &T::textSecondary, badgeOff, 9},
            // Notes of an alert: the card, the composer, the pill buttons.
            {"note title", &T::textPrimary, warm, 13},
            {"note message and time", &T::textSecondary, warm, 11},
            {"composer prompt", &T::textSecondary, warm, 14},
            {"composer send", &T::accentText, warm, 11},
            {"respond pill", &T::textPrimary, warmChip, 11},
            {"cancel pill", &T::textSecondary, warmChip, 11},
            // Secondary and tertiary text on pages, cards, sheets and the sidebar's washes.
            {"secondary text on a card", &T::textSecondary, surface, 12},
            {"tertiary caption", &T::textTertiary, background, 12},
            {"tertiary caption on a card", &T::textTertiary, surface, 12},
            {"tertiary caption in a sheet", &T::textTertiary, sheet, 11},
            {"count badge", &T::textTertiary, [](const T& t) { return over(t.alpha(t.textPrimary(), 0.06), t.background()); }, 10},
            {"count badge on a hovered row", &T::textTertiary, [](const T& t) {
                 return over(t.alpha(t.textPrimary(), 0.06), over(t.alpha(t.textPrimary(), 0.04), t.background()));
             }, 10},
            {"count badge on the selected row", &T::textTertiary, [](const T& t) {
                 return over(t.alpha(t.textPrimary(), 0.06), over(t.alpha(t.accent(), 0.08), t.background()));
             }, 10},
            // Protection status words, errors and tags in the hues' text forms.
            {"status, protected", &T::accentText, background, 13},
            {"status, unprotected", &T::dangerText, background, 13},
            {"sign-in error in a sheet", &T::dangerText, sheet, 14},
            {"error on a card", &T::dangerText, surface, 14},
            {"notice on a card", &T::warningStrong, surface, 14},
            {"info tag", &T::infoText, background, 9},
            {"info tag on a card", &T::infoText, surface, 9},
            {"info chip suffix", &T::infoText, [](const T& t) { return over(t.alpha(t.info(), 0.15), t.background()); }, 8},
            {"this device badge", &T::accentText, [](const T& t) { return over(t.accentTint(), t.surface()); }, 9},
        };
    }

private slots:
    void textsReadOnTheirBackgrounds_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("index");
        const QList<Pair> all = pairs();
        for (bool dark : {false, true})
            for (int i = 0; i < all.size(); ++i)
                QTest::addRow("%s, %s", all[i].name, dark ? "dark" : "light") << dark << i;
    }

    void textsReadOnTheirBackgrounds()
    {
        QFETCH(bool, dark);
        QFETCH(int, index);
        const Pair pair = pairs().at(index);
        quelmo::Theme* theme = quelmo::Theme::instance();
        theme->setDark(dark);
        const double needed = pair.pixelSize >= 18 ? 3.0 : 4.5;
        const QColor text = pair.text(*theme);
        const QColor background = pair.background(*theme);
        const double got = ratio(text, background);
        QVERIFY2(got >= needed, qPrintable(QStringLiteral("%1 on %2: %3:1, needs %4:1")
                                               .arg(text.name(), background.name())
                                               .arg(got, 0, 'f', 2)
                                               .arg(needed)));
    }

    // The chosen segment of a segmented choice is told from the others by its fill too, not by
    // its label's colour alone: 3:1 against them (WCAG's non-text contrast), light and dark.
    void chosenSegmentStandsOut_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("onWash");
        for (bool dark : {false, true}) {
            // Appearance's segments lie on a faint wash; the schedule sheet's on the page.
            QTest::addRow("appearance, %s", dark ? "dark" : "light") << dark << true;
            QTest::addRow("schedule type, %s", dark ? "dark" : "light") << dark << false;
        }
    }

    void chosenSegmentStandsOut()
    {
        QFETCH(bool, dark);
        QFETCH(bool, onWash);
        quelmo::Theme* t = quelmo::Theme::instance();
        t->setDark(dark);
        const QColor others = onWash ? over(t->alpha(t->textPrimary(), 0.04), t->background()) : t->background();
        const double got = ratio(t->accentFill(), others);
        QVERIFY2(got >= 3.0, qPrintable(QStringLiteral("%1 against %2: %3:1").arg(t->accentFill().name(), others.name()).arg(got, 0, 'f', 2)));
    }

    // Words written in a hue take its text form, at the hue's alpha; other colours stay as given.
    void textColorOfAHue()
    {
        quelmo::Theme* t = quelmo::Theme::instance();
        for (bool dark : {false, true}) {
            t->setDark(dark);
            QCOMPARE(t->textColor(t->accent()), t->accentText());
            QCOMPARE(t->textColor(t->danger()), t->dangerText());
            QCOMPARE(t->textColor(t->warning()), t->warningText());
            QCOMPARE(t->textColor(t->success()), t->successText());
            QCOMPARE(t->textColor(t->info()), t->infoText());
            QCOMPARE(t->textColor(t->alpha(t->danger(), 0.5)), t->alpha(t->dangerText(), 0.5));
            QCOMPARE(t->textColor(t->textTertiary()), t->textTertiary());
        }
    }

    // The formula itself, on pairs whose ratios are known.
    void ratioOfKnownPairs()
    {
        QCOMPARE(ratio(Qt::black, Qt::white), 21.0);
        QCOMPARE(ratio(Qt::white, Qt::white), 1.0);
        QVERIFY(std::abs(ratio(QColor(0x9B, 0x9A, 0x97), Qt::white) - 2.81) < 0.01);
        QVERIFY(std::abs(ratio(QColor(0x76, 0x76, 0x76), Qt::white) - 4.54) < 0.01);
    }
};

QTEST_MAIN(ContrastTest)
#include "tst_contrast.moc"
