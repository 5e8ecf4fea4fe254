// What other people wrote is shown as they wrote it. A partner whose display name, device name,
// blocked domain and notes hold markup (an image on a local server of this test) is walked
// through every screen that shows them: Home with its feeds and cards, the partner's dashboard,
// history and blocklist, both alert screens, the partners list. Each such text must be drawn as
// plain text, and the image must never be asked for.
#include "../Alerts/VisibleItems.h"

#include <Alerts/AlertsQml.h>
#include <BackendClient.h>
#include <Dashboard/DashboardQml.h>
#include <DesignModule.h>
#include <PartnerDetail/PartnerDetailQml.h>
#include <Partners/PartnersQml.h>
#include <Partners/PartnersViewModel.h>
#include <SharedDefaults.h>
#include <StandInPeople.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace quelmo;

class MarkupWalkTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QTcpServer m_trap; // stands for any server a tag could point at
    QStringList m_trapHits; // what was asked of it
    std::unique_ptr<StandInPeople> m_standIn;
    std::optional<TestPerson> m_mal;
    QString m_meId;
    QString m_ownAlert;
    QString m_malAlert;
    QSet<QString> m_seen; // which of the markup texts have been found on screen

    QString markup(const QString& what) const
    {
        // A tab, not a space, after the tag's name: the screens that show a first name only cut
        // at the first space.
        return QStringLiteral("<img\tsrc=\"http://127.0.0.1:%1/%2.png\">%2").arg(m_trap.serverPort()).arg(what);
    }

    // The text items under `root` that hold markup, shown or not (a hidden one is laid out too).
    static QList<QQuickItem*> markupTexts(QQuickItem* root)
    {
        QList<QQuickItem*> out;
        for (QQuickItem* child : root->childItems()) {
            if ((child->inherits("QQuickText") || child->inherits("QQuickTextEdit"))
                && child->property("text").toString().contains(QLatin1String("<img")))
                out << child;
            out << markupTexts(child);
        }
        return out;
    }

    // Which of the markup texts are on screen under `root`.
    QSet<QString> kindsIn(QQuickItem* root) const
    {
        QSet<QString> kinds;
        for (QQuickItem* text : markupTexts(root)) {
            for (const char* what : {"name", "device", "domain", "note"}) {
                if (text->property("text").toString().contains(markup(QLatin1String(what))))
                    kinds.insert(QLatin1String(what));
            }
        }
        return kinds;
    }

    // Every text item that holds markup must draw it as plain text.
    void checkTexts(QQuickItem* root)
    {
        for (QQuickItem* text : markupTexts(root)) {
            QVERIFY2(text->property("textFormat").toInt() == 0, // Text.PlainText
                     qPrintable(QStringLiteral("drawn as markup: ") + text->property("text").toString() + QStringLiteral(" in ")
                                + QString::fromLatin1(text->parentItem()->metaObject()->className())));
        }
        m_seen.unite(kindsIn(root));
    }

    void settleAndCheck(QQuickView& view)
    {
        QTest::qWait(300); // images a tag would ask for are fetched as the text is laid out
        checkTexts(view.contentItem());
        QVERIFY2(m_trapHits.isEmpty(), qPrintable(QStringLiteral("asked of the local server: ") + m_trapHits.join(QStringLiteral(", "))));
    }

    std::unique_ptr<QQuickView> show(const QString& destination)
    {
        auto view = std::make_unique<QQuickView>();
        prepareDesignEngine(*view->engine());
        prepareAlertsEngine(*view->engine());
        preparePartnersEngine(*view->engine());
        preparePartnerDetailEngine(*view->engine());
        prepareDashboardEngine(*view->engine());
        view->setInitialProperties({{QStringLiteral("destination"), destination}});
        view->setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_MARKUP_WALK_QML)));
        if (view->status() != QQuickView::Ready)
            qFatal("%s", qPrintable(view->errors().value(0).toString()));
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qFatal("the window did not show");
        return view;
    }

    static QString insertedId(const TestPerson& person, const QString& table, const Json& row)
    {
        return textOf(person.insert(table, row), "id");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_trap.listen(QHostAddress::LocalHost, 0));
        connect(&m_trap, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_trap.nextPendingConnection()) {
                m_trapHits << QString();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_trapHits.last() += QString::fromLatin1(socket->readAll().split('\n').first());
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        m_standIn = std::make_unique<StandInPeople>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        const Json me = m_standIn->signInTheApplication(m_dir.path(), QStringLiteral("Olivia Stone"));
        m_meId = textOf(me, "id").toUpper();

        // Mal watches Olivia and she watches Mal.
        m_mal = m_standIn->signUp(markup(QStringLiteral("name")), markup(QStringLiteral("mail")));
        linkPartner(BackendClient::shared(), m_meId, m_mal->userId, m_mal->code);
        linkPartner(*m_mal->client, m_mal->userId, m_meId, textOf(me, "accountability_code"));

        const QString now = timestampText(QDateTime::currentDateTimeUtc().addSecs(-600));
        const QString malMac = textOf(m_mal->addDevice(markup(QStringLiteral("device")), true,
                                                      QDateTime::currentDateTimeUtc()),
                                      "id");
        m_mal->insert(QStringLiteral("custom_rules"), Json{{"user_id", m_mal->userId.toStdString()},
                                                           {"domain", markup(QStringLiteral("domain")).toStdString()}});
        // Mal's alert, sent to Olivia, explained with a note.
        m_malAlert = insertedId(*m_mal, QStringLiteral("alerts"),
                                Json{{"user_id", m_mal->userId.toStdString()}, {"device_id", malMac.toStdString()},
                                     {"alert_type", "domain_blocked"},
                                     {"domain", markup(QStringLiteral("domain")).toStdString()},
                                     {"message", ("Blocked " + markup(QStringLiteral("domain"))).toStdString()},
                                     {"created_at", now.toStdString()}});
        m_mal->insert(QStringLiteral("alert_recipients"),
                      Json{{"alert_id", m_malAlert.toStdString()}, {"partner_id", m_meId.toStdString()}});
        m_mal->insert(QStringLiteral("alert_notes"), Json{{"alert_id", m_malAlert.toStdString()},
                                                          {"sender_id", m_mal->userId.toStdString()},
                                                          {"message", markup(QStringLiteral("note")).toStdString()}});
        // Olivia's alert, sent to Mal, who answers her in his thread.
        m_ownAlert = textOf(QCoro::waitFor(BackendClient::shared()
                                               .from(QStringLiteral("alerts"))
                                               .insert(Json{{"user_id", m_meId.toStdString()},
                                                            {"alert_type", "tunnel_disabled"},
                                                            {"stop_reason", "user_initiated"},
                                                            {"created_at", now.toStdString()}})
                                               .select()
                                               .single()
                                               .execute())
                                .json,
                            "id");
        QVERIFY(!m_ownAlert.isEmpty());
        QVERIFY(QCoro::waitFor(BackendClient::shared()
                                   .from(QStringLiteral("alert_recipients"))
                                   .insert(Json{{"alert_id", m_ownAlert.toStdString()},
                                                {"partner_id", m_mal->userId.toStdString()}})
                                   .execute())
                    .ok());
        m_mal->insert(QStringLiteral("alert_notes"), Json{{"alert_id", m_ownAlert.toStdString()},
                                                          {"sender_id", m_mal->userId.toStdString()},
                                                          {"recipient_id", m_meId.toStdString()},
                                                          {"message", markup(QStringLiteral("note")).toStdString()}});
    }

    void cleanupTestCase()
    {
        m_mal.reset();
        m_standIn.reset();
    }

    void home()
    {
        auto view = show(QStringLiteral("Home"));
        QQuickItem* root = view->rootObject();
        auto* home = root->property("home").value<QQuickItem*>();
        QVERIFY(home);
        QObject* viewModel = home->property("viewModel").value<QObject*>();
        QTRY_VERIFY_WITH_TIMEOUT(!viewModel->property("isLoadingCore").toBool()
                                     && !viewModel->property("isLoadingPartners").toBool(),
                                 10000);
        QTRY_COMPARE(findAll(home, QStringLiteral("feedRow")).size(), 2);
        QVERIFY(find(home, QStringLiteral("partnerCard")));
        // The device's name shows while the pointer rests on its mark.
        // (The partner's devices come with the realtime service's load.)
        QTRY_VERIFY_WITH_TIMEOUT(!findAll(home, QStringLiteral("deviceIndicator")).isEmpty(), 10000);
        QList<QObject*> tips;
        for (QQuickItem* indicator : findAll(home, QStringLiteral("deviceIndicator")))
            tips << indicator->findChildren<QObject*>(QStringLiteral("deviceToolTip"));
        QVERIFY(!tips.isEmpty());
        for (QObject* tip : tips)
            tip->setProperty("visible", true);
        QTRY_VERIFY(kindsIn(view->contentItem()).contains(QStringLiteral("device"))); // after the tip's delay
        settleAndCheck(*view);
        for (QObject* tip : tips)
            tip->setProperty("visible", false);

        // Each alert's own screen, with its notes.
        for (int row = 0; row < 2; ++row) {
            // Home loads again each time it is back on top.
            QTRY_COMPARE_WITH_TIMEOUT(findAll(home, QStringLiteral("feedRow")).size(), 2, 10000);
            QQuickItem* feedRow = findAll(home, QStringLiteral("feedRow")).value(row);
            QVERIFY(feedRow);
            QMetaObject::invokeMethod(feedRow, "clicked");
            QTRY_VERIFY(root->property("page").value<QQuickItem*>() != home);
            QQuickItem* page = root->property("page").value<QQuickItem*>();
            QTRY_VERIFY_WITH_TIMEOUT(find(page, QStringLiteral("noteMessage")), 10000);
            settleAndCheck(*view);
            QMetaObject::invokeMethod(root, "back");
        }

        // The partner's pages from the card: dashboard, history, blocklist.
        const QList<QPair<const char*, QSet<QString>>> pages = {
            {"openPartnerDashboard", {"name", "domain"}},
            {"openPartnerHistory", {"name", "domain"}},
            {"openPartnerBlocklist", {"domain"}},
        };
        for (const auto& [open, shows] : pages) {
            QMetaObject::invokeMethod(root, open, Q_ARG(QVariant, m_mal->userId));
            QQuickItem* page = root->property("page").value<QQuickItem*>();
            QVERIFY(page && page != home);
            QTRY_VERIFY_WITH_TIMEOUT(kindsIn(page).contains(shows), 10000);
            settleAndCheck(*view);
            QMetaObject::invokeMethod(root, "back");
        }
        QCOMPARE(m_seen, (QSet<QString>{"name", "device", "domain", "note"}));
    }

    void partners()
    {
        auto view = show(QStringLiteral("Partners"));
        QQuickItem* root = view->rootObject();
        auto* screen = root->property("partners").value<QQuickItem*>();
        QVERIFY(screen);
        auto* viewModel = qobject_cast<PartnersViewModel*>(screen->property("viewModel").value<QObject*>());
        QVERIFY(viewModel);
        QTRY_VERIFY_WITH_TIMEOUT(viewModel->partnerships().size() == 2 && !viewModel->isLoading(), 10000);
        QTRY_VERIFY(find(screen, QStringLiteral("monitoredRow")) && find(screen, QStringLiteral("monitorsYouRow")));
        settleAndCheck(*view);
        // Both partnerships' dashboards: the one of the person Olivia watches and the one of the
        // person who watches her.
        for (const PartnershipDisplay& display : viewModel->partnerships()) {
            QMetaObject::invokeMethod(screen, "openDashboard",
                                      Q_ARG(QVariant, QVariant(display.partnership.id.toString(QUuid::WithoutBraces))));
            const bool watching = display.currentUserRole == PartnershipDisplay::Role::Partner;
            const QSet<QString> shows = watching ? QSet<QString>{"name", "domain"} : QSet<QString>{"name"};
            QTRY_VERIFY_WITH_TIMEOUT(kindsIn(screen).contains(shows), 10000);
            settleAndCheck(*view);
            QMetaObject::invokeMethod(screen, "back");
        }
    }
};

QTEST_MAIN(MarkupWalkTest)
#include "tst_markup.moc"
