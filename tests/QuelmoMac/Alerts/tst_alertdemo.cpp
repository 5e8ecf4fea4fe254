// The stand-in's alert demo (`scripts/run --alerts`) in the main view, signed in as the user of
// its sign-in page over the process's own services: the alert handed over at start reads as the
// same alert opened from Home (names and pictures of the same people), an alert opened before
// the people's records arrive follows them when they do, and the demo's partners show the
// protection run their days show.
#include "VisibleItems.h"

#include <AppQml.h>
#include <BackendClient.h>
#include <Dashboard/MacDashboardViewModel.h>
#include <SharedDefaults.h>
#include <ShellTestSupport.h>
#include <StandInPeople.h>
#include <Theme.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

using namespace quelmo;

namespace {

// What a screen shows of people, in the order drawn: every visible text, and every avatar as its
// face or as the initials it falls back to.
QStringList peopleShown(QQuickItem* root)
{
    QStringList out;
    for (QQuickItem* child : root->childItems()) {
        if (!child->isVisible())
            continue;
        if (child->property("hasFace").isValid()) {
            out << (child->property("hasFace").toBool() ? QStringLiteral("face ") + child->property("avatarId").toString()
                                                         : QStringLiteral("initials ") + child->property("initials").toString());
            continue;
        }
        if (child->inherits("QQuickText") && !child->property("text").toString().isEmpty())
            out << child->property("text").toString();
        out << peopleShown(child);
    }
    return out;
}

QString idOf(const QVariant& item)
{
    return item.toMap().value(QStringLiteral("id")).toString();
}

// The demo's window, shown; its error when it does not load.
QString showWindow(QQuickView& view)
{
    prepareAppEngine(*view.engine());
    view.setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_ALERT_DEMO_WINDOW_QML)));
    if (view.status() != QQuickView::Ready)
        return view.errors().value(0).toString();
    view.show();
    return {};
}

// The item the main view shows in its content area (a destination's screen or stack).
QQuickItem* contentOf(QQuickItem* main)
{
    return find(main, QStringLiteral("content"))->property("item").value<QQuickItem*>();
}

} // namespace

class AlertDemoTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        m_standIn = std::make_unique<StandInPeople>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        qputenv("QUELMO_CONFIG", QFile::encodeName(m_standIn->process().writeConfigFile()));

        // What `scripts/run --alerts` hands the app: the demo's own alert to open.
        m_startItem = m_standIn->control("POST", QStringLiteral("/control/demo/alerts")).body;
        const QJsonObject start = QJsonDocument::fromJson(m_startItem).object();
        QVERIFY(start.value(QStringLiteral("alert")).isObject());
        // It names no one: the app names the people from their records.
        QVERIFY(!start.contains(QStringLiteral("actorName")) && !start.contains(QStringLiteral("recipients")));
        qputenv("QUELMO_OPEN_ALERT", m_startItem);

        // Signed in as the user of the sign-in page, as the app is after its callback.
        QNetworkAccessManager network;
        QNetworkRequest page(QUrl(m_standIn->process().backendURL() + QStringLiteral("/login?provider=google")));
        page.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(network.get(page));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        const QUrlQuery callback(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
        const auto session = QCoro::waitFor(BackendClient::shared().auth().setSession(
            callback.queryItemValue(QStringLiteral("access_token")), callback.queryItemValue(QStringLiteral("refresh_token"))));
        QVERIFY(session.ok());
        m_me = start.value(QStringLiteral("alert")).toObject().value(QStringLiteral("userId")).toString();
        SharedDefaults::shared().setString(QStringLiteral("user_id"), m_me);
    }

    void cleanupTestCase() { m_standIn.reset(); }

    // Opened before any record is held, the screen shows what it knows (the user's own alert,
    // no one to notify yet) and fills in the partners when their records arrive.
    void anAlertOpenedBeforeThePeopleArriveFollowsThem()
    {
        QQmlEngine engine;
        prepareAppEngine(engine);
        MacDashboardViewModel source;
        QQmlComponent component(&engine);
        component.setData("import Quelmo.Alerts\nMacAlertScreen { width: 800; height: 560 }", QUrl());
        std::unique_ptr<QQuickItem> screen(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("item"), QJsonDocument::fromJson(m_startItem).toVariant()},
             {QStringLiteral("itemSource"), QVariant::fromValue<QObject*>(&source)}})));
        QVERIFY2(screen, qPrintable(component.errorString()));
        QQuickWindow window;
        window.resize(800, 560);
        screen->setParentItem(window.contentItem());
        window.show();

        QVERIFY(find(screen.get(), QStringLiteral("alertDetail")));
        QVERIFY(!find(screen.get(), QStringLiteral("notifies")));
        QVERIFY(!peopleShown(screen.get()).contains(QStringLiteral("Maya")));

        // The screen asks for the records itself: nothing else loads them here.
        QTRY_VERIFY_WITH_TIMEOUT(find(screen.get(), QStringLiteral("notifies")), 10000);
        const QStringList shown = peopleShown(find(screen.get(), QStringLiteral("notifies")));
        QCOMPARE(shown, (QStringList{"Notifies", "face fox", "Maya", ",", "face owl", "Theo"}));
    }

    // The alert handed over at start, then the same alert opened from Home's feed: the same
    // people under the same names with the same kind of picture, on the detail of the user's own
    // alert and on the conversation of a partner's.
    void theStartAlertReadsAsTheSameAlertOpenedFromHome()
    {
        QQuickView view;
        const QString error = showWindow(view);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* root = view.rootObject();
        QQuickItem* main = root->property("main").value<QQuickItem*>();
        auto* dashboard = qobject_cast<MacDashboardViewModel*>(root->property("dashboard").value<QObject*>());
        QVERIFY(main && dashboard);
        auto home = [main] { return contentOf(main); };

        // At start: the window opens it on Home once ready; it settles when the notes and the
        // partners' records are in.
        QTRY_VERIFY(home() && home()->property("depth").toInt() == 2);
        QQuickItem* opened = home()->property("currentItem").value<QQuickItem*>();
        QTRY_VERIFY_WITH_TIMEOUT(find(opened, QStringLiteral("notifies")) && findAll(opened, QStringLiteral("threadRespond")).size() == 2,
                                 10000);
        const QStringList atStart = peopleShown(opened);
        for (const char* expected : {"Maya", "Theo", "face fox", "face owl"})
            QVERIFY2(atStart.contains(QLatin1String(expected)), qPrintable(atStart.join(QLatin1Char('|'))));
        QVERIFY(!atStart.contains(QStringLiteral("Maya Chen")));
        // "RESPOND TO" in each partner's thread shows that partner's face.
        for (QQuickItem* respond : findAll(opened, QStringLiteral("threadRespond")))
            QVERIFY(peopleShown(respond).filter(QStringLiteral("face ")).size() == 1);
        // Pictures of it, for a person to look at, once the push and the scroll to the end settle.
        QTRY_VERIFY(!home()->property("busy").toBool());
        QDir().mkpath(QStringLiteral(QUELMO_ALERT_DEMO_OUT));
        for (const bool dark : {false, true}) {
            Theme::instance()->setDark(dark);
            QTest::qWait(450);
            QVERIFY(view.grabWindow().save(QStringLiteral(QUELMO_ALERT_DEMO_OUT "/alert-demo-start-%1.png").arg(dark ? "dark" : "light")));
        }
        Theme::instance()->setDark(false);

        // From Home: back, then the row of the same alert in the feed of alerts sent.
        QMetaObject::invokeMethod(find(opened, QStringLiteral("backButton")), "clicked");
        QTRY_COMPARE(home()->property("depth").toInt(), 1);
        const QString startId = idOf(QJsonDocument::fromJson(m_startItem).toVariant());
        QCOMPARE(openFromHome(home(), startId, atStart), atStart);

        // A partner's alert: handed over as the demo hands it (the alert alone), and from Home.
        const QVariantList received = dashboard->receivedFeedValue();
        const auto theirs = std::find_if(received.begin(), received.end(), [](const QVariant& item) {
            return item.toMap().value(QStringLiteral("alert")).toMap().value(QStringLiteral("alertType")) == QStringLiteral("domain_toggled");
        });
        QVERIFY(theirs != received.end());
        const QVariantMap handedOver{{QStringLiteral("id"), idOf(*theirs)},
                                     {QStringLiteral("alert"), theirs->toMap().value(QStringLiteral("alert"))}};
        QVERIFY(QMetaObject::invokeMethod(main, "openAlert", Q_ARG(QVariant, QVariant(handedOver))));
        QTRY_COMPARE(home()->property("depth").toInt(), 2);
        opened = home()->property("currentItem").value<QQuickItem*>();
        QTRY_VERIFY_WITH_TIMEOUT(peopleShown(opened).contains(QStringLiteral("Maya added an explanation")), 10000);
        const QStringList handed = peopleShown(opened);
        QCOMPARE(find(opened, QStringLiteral("screenTitle"))->property("text").toString(), QStringLiteral("Maya"));
        QVERIFY(handed.contains(QStringLiteral("face fox")));
        QMetaObject::invokeMethod(find(opened, QStringLiteral("backButton")), "clicked");
        QTRY_COMPARE(home()->property("depth").toInt(), 1);
        QCOMPARE(openFromHome(home(), idOf(*theirs), handed), handed);
    }

    // The demo's partner has been protected since her computer first connected: her card on
    // Home and her row on the partners screen show that run before the counts.
    void theDemoPartnerShowsHerProtectionRun()
    {
        QQuickView view;
        const QString error = showWindow(view);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* main = view.rootObject()->property("main").value<QQuickItem*>();
        auto content = [main] { return contentOf(main); };
        QTRY_VERIFY(content());
        QQuickItem* home = content();
        // The start alert was handed out already: Home is on top.
        QTRY_VERIFY_WITH_TIMEOUT(find(home, QStringLiteral("cardStatsLine")), 10000);
        QQuickItem* cardTime = find(find(home, QStringLiteral("cardStatsLine")), QStringLiteral("statsTime"));
        QVERIFY(cardTime);
        const QString cardText = cardTime->property("text").toString();
        QVERIFY2(cardText.startsWith(QStringLiteral("42D")), qPrintable(cardText));

        main->setProperty("selection", QStringLiteral("Partners"));
        QTRY_VERIFY_WITH_TIMEOUT(content() && find(content(), QStringLiteral("monitoredRow"))
                                     && find(find(content(), QStringLiteral("monitoredRow")), QStringLiteral("statsTime")),
                                 10000);
        const QString rowTime =
            find(find(content(), QStringLiteral("monitoredRow")), QStringLiteral("statsTime"))->property("text").toString();
        QCOMPARE(rowTime, QStringLiteral("🔥 ") + cardText);
    }

private:
    // Opens the alert `id` from a row of Home's feeds; what its screen shows once it shows
    // `expected`, else after a generous wait.
    QStringList openFromHome(QQuickItem* home, const QString& id, const QStringList& expected)
    {
        QQuickItem* page = home->property("currentItem").value<QQuickItem*>();
        QQuickItem* row = nullptr;
        const auto rowOf = [&] {
            for (QQuickItem* candidate : findAll(page, QStringLiteral("feedRow"))) {
                if (idOf(candidate->property("contentItem").value<QQuickItem*>()->property("item")) == id)
                    return candidate;
            }
            return static_cast<QQuickItem*>(nullptr);
        };
        if (!QTest::qWaitFor([&] { return (row = rowOf()) != nullptr; }, 10000))
            return {QStringLiteral("no row for ") + id};
        QMetaObject::invokeMethod(row, "clicked");
        if (!QTest::qWaitFor([&] { return home->property("depth").toInt() == 2; }))
            return {QStringLiteral("not opened")};
        QQuickItem* opened = home->property("currentItem").value<QQuickItem*>();
        // Once it shows what the other way showed (its notes load anew), or after the wait.
        QStringList shown;
        QTest::qWaitFor([&] { return (shown = peopleShown(opened)) == expected; }, 10000);
        QMetaObject::invokeMethod(find(opened, QStringLiteral("backButton")), "clicked");
        QTest::qWaitFor([&] { return home->property("depth").toInt() == 1; });
        return shown;
    }

    std::unique_ptr<StandInPeople> m_standIn;
    QByteArray m_startItem;
    QString m_me;
};

QTEST_MAIN(AlertDemoTest)
#include "tst_alertdemo.moc"
