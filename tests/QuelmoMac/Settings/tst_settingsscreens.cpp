// The filter and settings screens inside the main window, on the stand-in's data, in the light
// and the dark appearance: pictures to the build folder for a person to look at, a few pixels
// that carry the theme, and clicks that reach the backend.
#include "SettingsTestSupport.h"

#include <AppQml.h>
#include <Theme.h>

#include <QCoroTask>
#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;

namespace {

QQuickItem* find(QQuickItem* root, const QString& name)
{
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find(child, name))
            return found;
    return nullptr;
}

QColor pixelAt(const QImage& image, QQuickItem* item, QPointF local)
{
    return image.pixelColor(item->mapToScene(local).toPoint());
}

bool near(const QColor& actual, const QColor& expected, int tolerance = 8)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace

class SettingsScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandIn> m_standIn;
    std::unique_ptr<TestAccount> m_me;
    QTemporaryDir m_dir;

    std::unique_ptr<QQuickView> show(const QString& selection, bool dark)
    {
        Theme::instance()->setDark(dark);
        auto view = std::make_unique<QQuickView>();
        prepareAppEngine(*view->engine());
        view->setColor(Theme::instance()->background());
        view->setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_SETTINGS_SCREENS_QML)));
        if (view->status() != QQuickView::Ready)
            qFatal("%s", qPrintable(view->errors().value(0).toString()));
        view->rootObject()->setProperty("selection", selection);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qFatal("the window did not show");
        return view;
    }

    void save(QQuickView& view, const QString& name, bool dark, QImage* image)
    {
        QTest::qWait(400); // the switches' knobs and the favicons settle
        *image = view.grabWindow();
        const QString dir = QStringLiteral(QUELMO_SETTINGS_SCREENS_OUT);
        QDir().mkpath(dir);
        QVERIFY(image->save(QStringLiteral("%1/%2-%3.png").arg(dir, name, dark ? "dark" : "light")));
        QVERIFY(near(image->pixelColor(790, 550), Theme::instance()->background(), 3));
    }

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        m_standIn = std::make_unique<StandIn>();
        QVERIFY(m_standIn->start());
        // The screens make their own view models over the process's client and store.
        const QString config = m_dir.filePath(QStringLiteral("quelmo.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_standIn->configText());
        file.close();
        qputenv("QUELMO_CONFIG", QFile::encodeName(config));
        TestAccount::Options options;
        options.processWide = true;
        QString error;
        m_me = TestAccount::create(*m_standIn, options, &error);
        QVERIFY2(m_me, qPrintable(error));
    }

    void filters_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void filters()
    {
        QFETCH(bool, dark);
        Json safeSearch = {{"enabled", true}, {"google", true}, {"bing", true}, {"duckduckgo", false}, {"youtube", true},
                           {"ecosia", false}, {"pixabay", false}, {"yandex", false}};
        QVERIFY(QCoro::waitFor(m_me->client->from(QStringLiteral("devices"))
                                   .update(Json{{"filter_config", {{"parental", true}, {"safe_search", safeSearch},
                                                                   {"safe_browsing", false}}}})
                                   .eq(QStringLiteral("id"), m_me->deviceId)
                                   .execute())
                    .ok());

        auto view = show(QStringLiteral("Filters"), dark);
        QQuickItem* root = view->rootObject();
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("filterList")), 10000);
        QImage image;
        save(*view, QStringLiteral("filters"), dark, &image);

        const Theme& theme = *Theme::instance();
        QQuickItem* adult = find(root, QStringLiteral("toggle-parental"));
        QQuickItem* browsing = find(root, QStringLiteral("toggle-safe_browsing"));
        QQuickItem* master = find(root, QStringLiteral("toggle-safe_search_all"));
        QQuickItem* google = find(root, QStringLiteral("toggle-google"));
        QVERIFY(adult && browsing && master && google);
        QVERIFY(near(pixelAt(image, adult, {4, adult->height() / 2}), theme.accent()));
        QVERIFY(!near(pixelAt(image, browsing, {4, browsing->height() / 2}), theme.accent()));
        QVERIFY(!near(pixelAt(image, master, {4, master->height() / 2}), theme.accent())); // three of seven
        QVERIFY(near(pixelAt(image, google, {4, google->height() / 2}), theme.accent()));
        QVERIFY(!find(root, QStringLiteral("filtersError")));

        // A click saves: the row follows.
        if (!dark) {
            QTest::mouseClick(view.get(), Qt::LeftButton, {}, master->mapToScene({17, 10}).toPoint());
            QTRY_VERIFY(master->property("isOn").toBool());
            QTRY_VERIFY_WITH_TIMEOUT(m_me->select(QStringLiteral("devices"), QStringLiteral("id"), m_me->deviceId)[0]
                                         ["filter_config"]["safe_search"]["yandex"] == true,
                                     10000);
        }
    }
};

QTEST_MAIN(SettingsScreensTest)
#include "tst_settingsscreens.moc"
