// Pictures of the home screen in its states (loading, unprotected, protected with a streak, with
// partners, and a whole feed), in the light and the dark appearance: PNG files in the build
// folder, for a person to look at, with checks of what each state must show. The view model is
// the real one, loaded from the running stand-in.
#include "DashboardScenario.h"

#include <Dashboard/DashboardQml.h>
#include <Dashboard/MacDashboardViewModel.h>
#include <PixelChecks.h>
#include <RealtimeService.h>
#include <SceneRows.h>
#include <SceneView.h>
#include <SharedDefaults.h>
#include <SilentBackend.h>
#include <Theme.h>

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

namespace {

QQuickItem* find(QQuickItem* root, const QString& name)
{
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name && child->isVisible())
            return child;
        if (QQuickItem* found = find(child, name))
            return found;
    }
    return nullptr;
}

} // namespace

class DashboardScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInPeople> m_standIn;
    std::unique_ptr<DashboardScenario> m_scenario;
    std::optional<TestPerson> m_newcomer;
    std::optional<TestPerson> m_steady;

    quelmo::testing::SilentBackend m_silent; // the loading picture's load stays under way

    struct Home {
        std::unique_ptr<BackendClient> silentClient;
        std::unique_ptr<RealtimeService> realtime;
        std::unique_ptr<MacDashboardViewModel> viewModel;
    };
    Home homeOf(const TestPerson& person, bool loaded)
    {
        Home home;
        BackendClient* client = person.client.get();
        if (!loaded) {
            home.silentClient = std::make_unique<BackendClient>(
                m_silent.url(), m_standIn->process().anonKey());
            client = home.silentClient.get();
        }
        home.realtime = std::make_unique<RealtimeService>(RealtimeService::Services{client});
        home.viewModel = std::make_unique<MacDashboardViewModel>(MacDashboardViewModel::Services{
            client, person.defaults.get(), home.realtime.get(), nullptr, &CalendarContext::current});
        if (loaded)
            QCoro::waitFor(home.viewModel->loadData());
        return home;
    }

private slots:
    void initTestCase()
    {
        // Weekday letters as a desktop in English shows them (the C locale numbers the days).
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
        QVERIFY(m_silent.isListening());
        m_standIn = std::make_unique<StandInPeople>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        m_scenario = std::make_unique<DashboardScenario>(*m_standIn, now);

        // Someone who has just set up: one Mac, switched off a while ago.
        m_newcomer = m_standIn->signUp(QStringLiteral("Nora Quinn"));
        const QString noraMac = DashboardScenario::addDevice(*m_newcomer, "Nora's Mac", "macos", false, now.addSecs(-3 * 3600),
                                                             now.addDays(-2));
        DashboardScenario::addAlert(*m_newcomer, "tunnel_disabled", now.addSecs(-3 * 3600), noraMac,
                                    QStringLiteral("user_initiated"));

        // Protected for days, with a rule and a partner who watches them.
        m_steady = m_standIn->signUp(QStringLiteral("Sam Rivera"));
        const QString samMac = DashboardScenario::addDevice(*m_steady, "Sam's Mac", "macos", true, now.addSecs(-60),
                                                            now.addDays(-40));
        DashboardScenario::addAlert(*m_steady, "tunnel_enabled", now.addSecs(-(3 * 86400 + 5 * 3600)), samMac);
        DashboardScenario::addAlert(*m_steady, "domain_blocked", now.addSecs(-(4 * 86400)), samMac, std::nullopt,
                                    QStringLiteral("news.example"));
        m_steady->insert(QStringLiteral("custom_rules"),
                         Json{{"user_id", m_steady->userId.toStdString()}, {"domain", "news.example"}, {"is_active", true}});
        const TestPerson kim = m_standIn->signUp(QStringLiteral("Kim Park"));
        m_standIn->link(kim, *m_steady);
        m_standIn->link(*m_steady, kim);
    }

    void cleanupTestCase()
    {
        m_scenario.reset();
        m_standIn.reset();
    }

    void render_data()
    {
        addSceneRows("state", {"loading", "unprotected", "protected", "partners", "partners-scrolled", "all-sent"});
    }

    void render()
    {
        QFETCH(QString, state);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        const bool partners = state.startsWith(QLatin1String("partners")) || state == QLatin1String("all-sent");
        const TestPerson& person = partners ? m_scenario->olivia : state == QLatin1String("protected") ? *m_steady : *m_newcomer;
        // Signed in as that person: their alerts are the user's own.
        SharedDefaults::shared().setString(QStringLiteral("user_id"), person.userId);
        Home home = homeOf(person, state != QLatin1String("loading"));

        QQuickView view;
        prepareDashboardEngine(*view.engine());
        view.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue(home.viewModel.get())},
                                   {QStringLiteral("protectedNow"), state != QLatin1String("unprotected") && state != QLatin1String("loading")}});
        const QString error = loadScene(view, QStringLiteral(QUELMO_DASHBOARD_SCREENS_QML), theme.background());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* root = view.rootObject();
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* dashboard = root->property("home").value<QQuickItem*>();
        QVERIFY(dashboard);
        // The screen's own load on showing has run too: wait for it.
        QTRY_VERIFY(state == QLatin1String("loading") || !home.viewModel->isLoadingPartners());
        if (state == QLatin1String("partners-scrolled")) {
            QQuickItem* scroller = find(dashboard, QStringLiteral("homeScroller"));
            QVERIFY(scroller);
            scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
        }
        if (state == QLatin1String("all-sent"))
            QMetaObject::invokeMethod(dashboard, "showAllSent");
        QTest::qWait(400); // the refresh arrow settles

        const QImage image = view.grabWindow();
        const QString dir = QStringLiteral(QUELMO_DASHBOARD_SCREENS_OUT);
        QDir().mkpath(dir);
        QVERIFY(image.save(QStringLiteral("%1/dashboard-%2-%3.png").arg(dir, state, dark ? "dark" : "light")));
        QVERIFY(near(image.pixelColor(image.width() - 3, image.height() - 3), theme.background(), 4));
        // The refresh button keeps to the right margin, with or without a reason under the status.
        if (state != QLatin1String("all-sent")) {
            QQuickItem* refresh = find(dashboard, QStringLiteral("refreshButton"));
            QVERIFY(refresh);
            QCOMPARE(refresh->mapToScene({refresh->width(), 0}).x(), view.width() - 24.0);
        }

        if (state == QLatin1String("loading")) {
            QVERIFY(find(dashboard, QStringLiteral("activitySpinner")));
            QVERIFY(!find(dashboard, QStringLiteral("gettingStarted")));
            QVERIFY(!find(dashboard, QStringLiteral("weekStrip")));
        } else if (state == QLatin1String("unprotected")) {
            QCOMPARE(find(dashboard, QStringLiteral("statusText"))->property("text").toString(), QStringLiteral("Unprotected"));
            QVERIFY(find(dashboard, QStringLiteral("lastActive"))->property("text").toString().startsWith(QLatin1String("Last active 3 hours")));
            QVERIFY(find(dashboard, QStringLiteral("step-enableProtection")));
            QVERIFY(find(dashboard, QStringLiteral("step-addPartner")));
            QVERIFY(find(dashboard, QStringLiteral("step-setUpBlocklist")));
        } else if (state == QLatin1String("protected")) {
            QCOMPARE(find(dashboard, QStringLiteral("durationText"))->property("text").toString(), QStringLiteral("3D 5H"));
            QVERIFY(!find(dashboard, QStringLiteral("gettingStarted")));
            QVERIFY(find(dashboard, QStringLiteral("partnerCard")));
        } else if (state == QLatin1String("partners")) {
            QVERIFY(find(dashboard, QStringLiteral("sentSection")));
            QVERIFY(find(dashboard, QStringLiteral("seeAll")));
        } else if (state == QLatin1String("all-sent")) {
            auto* page = root->property("currentPage").value<QQuickItem*>();
            QCOMPARE(page->objectName(), QStringLiteral("page-allSentAlerts"));
            QVERIFY(find(page, QStringLiteral("feedRow")));
        }
    }
};

QTEST_MAIN(DashboardScreensTest)
#include "tst_screens.moc"
