// Pictures of the partners screen in each state worth looking at, in the light and the dark
// appearance (PNG files in the build folder), with the pixels that carry the theme checked.
#include <DesignModule.h>
#include <PartnerDetail/PartnerDetailQml.h>
#include <Partners/PartnersQml.h>
#include <PixelChecks.h>
#include <SceneRows.h>
#include <SceneView.h>
#include <Theme.h>

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

// Each data row yields one picture: render sets the theme, loads the gallery scene, brings it to
// the row's state, saves the window as a PNG and then checks one corner pixel against the theme.
class PartnersGalleryTest : public QObject {
    Q_OBJECT

private slots:
    void render_data()
    {
        // render fetches a bool "dark" column as well as "state", so the rows built from these
        // names must carry both.
        addSceneRows("state", {"list", "list-errors", "empty", "loading", "sheet", "sheet-submitting", "cards",
                                 "focus-row", "focus-accept"});
    }

    void render()
    {
        QFETCH(QString, state);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        // The theme is switched before the view exists, so the colour passed to loadScene and the
        // scene's own colours both follow this row's appearance.
        theme.setDark(dark);

        QQuickView view;
        prepareDesignEngine(*view.engine());
        preparePartnersEngine(*view.engine());
        preparePartnerDetailEngine(*view.engine());
        const QString error = loadScene(view, QStringLiteral(QUELMO_GALLERY_QML), theme.background());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* root = view.rootObject();
        QVERIFY(showScene(view, state));
        // Both "sheet" and "sheet-submitting" match, so both get the opening wait and the
        // dimmed-corner check below.
        const bool sheet = state.startsWith(QLatin1String("sheet"));
        if (sheet) {
            QTest::qWait(300); // the sheet's opening
            // Plain "sheet" is shown with a half-typed code, while "sheet-submitting" submits a
            // full six-character code so the picture catches the submission under way.
            if (state == QLatin1String("sheet"))
                QMetaObject::invokeMethod(root, "typeCode", Q_ARG(QVariant, QStringLiteral("k7q")));
            else
                QMetaObject::invokeMethod(root, "submitCode", Q_ARG(QVariant, QStringLiteral("K7QX2M")));
        }
        if (state == QLatin1String("list-errors")) {
            QTest::qWait(100);
            // The wait before scrolling lets the list lay out first, so the picture shows its end.
            QMetaObject::invokeMethod(root, "scrollToEnd");
        }
        // The empty state's fade-in.
        QTest::qWait(state == QLatin1String("empty") ? 700 : 100);

        const QImage image = view.grabWindow();
        QCOMPARE(image.size(), QSize(600, 560));
        const QString dir = QStringLiteral(QUELMO_GALLERY_OUT);
        QDir().mkpath(dir);
        QVERIFY(image.save(QStringLiteral("%1/partners-%2-%3.png").arg(dir, state, dark ? "dark" : "light")));

        // (598, 558) is the bottom-right pixel of the 600x560 frame checked above: behind a sheet
        // it must be more than 10 lightness below the background, and otherwise within 3 of it.
        if (sheet) // the screen behind the sheet is dimmed
            QVERIFY(image.pixelColor(598, 558).lightness() < theme.background().lightness() - 10);
        else
            QVERIFY(near(image.pixelColor(598, 558), theme.background(), 3));
    }
};

QTEST_MAIN(PartnersGalleryTest)
#include "tst_gallery.moc"
