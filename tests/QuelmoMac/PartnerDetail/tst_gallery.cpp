// Pictures of every partner screen in the states worth looking at, in the light and the dark
// appearance (PNG files in the build folder), filled from the running stand-in, with the pixels
// that carry the theme checked.
#include "PartnerEntries.h"

#include <functional>

#include <DesignModule.h>
#include <PartnerDetail/PartnerDetailQml.h>
#include <PartnerDetail/PartnerDetailViewModel.h>
#include <PartnerDetail/PartnerScreenState.h>
#include <Partners/PartnershipListModel.h>
#include <PixelChecks.h>
#include <RealtimeService.h>
#include <SceneRows.h>
#include <SceneView.h>
#include <SilentBackend.h>
#include <Theme.h>

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

class PartnerDetailGalleryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandInPeople> m_standIn;
    TestPerson m_me;
    TestPerson m_ann;     // watched: a full blocklist, devices, alerts; watches the user too
    TestPerson m_newbie;  // watched: nothing yet
    TestPerson m_watcher; // watches the user, who shares no blocklist changes
    quelmo::testing::SilentBackend m_silent; // the loading pictures' loads stay under way

    static QString longDomain() { return QStringLiteral("averyverylongsubdomainname.shopping.example.co.uk"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_silent.isListening());
        m_standIn = std::make_unique<StandInPeople>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        m_me = m_standIn->signUp(QStringLiteral("Me"));
        m_ann = m_standIn->signUp(QStringLiteral("Ann Lee"));
        m_newbie = m_standIn->signUp(QStringLiteral("Noah Newman"));
        m_watcher = m_standIn->signUp(QStringLiteral("Wren Park"));
        m_standIn->link(m_me, m_ann);
        m_standIn->link(m_ann, m_me);
        m_standIn->link(m_me, m_newbie);
        m_standIn->link(m_watcher, m_me);
        m_me.insert(QStringLiteral("notification_preferences"), {{"user_id", m_me.userId.toStdString()},
                                                                 {"share_protection_alerts", true},
                                                                 {"share_blocklist_changes", false}});

        const QDateTime now = QDateTime::currentDateTimeUtc();
        const Json mac = m_ann.addDevice(QStringLiteral("Ann's MacBook"), true, now.addSecs(-30));
        m_ann.addDevice(QStringLiteral("Ann's iPhone"), false, now.addSecs(-86400));
        m_ann.update(QStringLiteral("devices"), textOf(mac, "id"),
                     {{"lockdown_enabled", true}, {"lockdown_enabled_at", timestampOf(now.addSecs(-3 * 3600))},
                      {"filter_config", {{"parental", true}, {"safe_browsing", false},
                                         {"safe_search", {{"enabled", true}, {"google", true}, {"bing", true},
                                                          {"duckduckgo", false}, {"youtube", true}, {"ecosia", false},
                                                          {"pixabay", false}, {"yandex", false}}}}}});
        const std::string user = m_ann.userId.toStdString();
        const std::string device = textOf(mac, "id").toStdString();
        Json alerts = Json::array();
        auto add = [&](const char* type, int minutesAgo, Json extra) {
            Json row = {{"user_id", user}, {"device_id", device}, {"alert_type", type}, {"severity", "info"},
                        {"created_at", timestampOf(now.addSecs(-60 * minutesAgo))}};
            row.update(extra);
            alerts.push_back(row);
        };
        add("tunnel_enabled", 5, Json::object());
        add("domain_blocked", 40, {{"domain", "reddit.com"}});
        add("tunnel_disabled", 60, {{"stop_reason", "stale_connection"}});
        add("service_blocked", 120, {{"service_id", "tiktok"}, {"service_name", "TikTok"}});
        add("tunnel_disabled", 60 * 26, {{"stop_reason", "user_initiated"}, {"severity", "critical"}});
        add("domain_unblocked", 60 * 30, {{"domain", "news.example"}});
        add("domain_blocked", 50, {{"domain", longDomain().toStdString()}});
        m_ann.insert(QStringLiteral("alerts"), alerts);
        m_ann.insert(QStringLiteral("custom_rules"),
                     Json::array({{{"user_id", user}, {"domain", "reddit.com"}, {"favicon_url", ""}},
                                  {{"user_id", user}, {"domain", "News.example"}, {"is_active", false}},
                                  {{"user_id", user},
                                   {"domain", "games.example"},
                                   {"schedule", {{"type", "scheduled"}, {"days", {1, 2, 3, 4, 5}}, {"startTime", "09:00"},
                                                 {"endTime", "17:00"}, {"timezone", "UTC"}}}},
                                  {{"user_id", user},
                                   {"domain", longDomain().toStdString()},
                                   {"schedule", {{"type", "scheduled"}, {"days", {0, 1, 2, 3, 5, 6}}, {"startTime", "22:30"},
                                                 {"endTime", "23:45"}, {"timezone", "UTC"}}}}}));
        m_ann.insert(QStringLiteral("blocked_services"),
                     Json::array({{{"user_id", user}, {"service_id", "tiktok"}, {"service_name", "TikTok"}},
                                  {{"user_id", user}, {"service_id", "youtube"}, {"service_name", "YouTube"},
                                   {"is_active", false}}}));
    }

    void cleanupTestCase() { m_standIn.reset(); }

    void render_data()
    {
        addSceneRows("state", {"dashboard", "dashboard-end", "dashboard-keys", "dashboard-focus", "dashboard-watched",
                               "dashboard-empty", "dashboard-failed", "blocklist", "blocklist-empty",
                               "blocklist-loading", "history", "history-focus", "history-loading", "filters", "filters-empty",
                               "filters-loading"});
    }

    void render()
    {
        QFETCH(QString, state);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        const bool empty = state.endsWith(QLatin1String("-empty"));
        const bool loading = state.endsWith(QLatin1String("-loading"));
        const bool watched = state == QLatin1String("dashboard-watched");
        const TestPerson& other = watched ? m_watcher : (empty ? m_newbie : m_ann);
        const auto role = watched ? PartnershipDisplay::Role::Protected : PartnershipDisplay::Role::Partner;
        const QString name = watched ? QStringLiteral("Wren Park") : (empty ? QStringLiteral("Noah Newman") : QStringLiteral("Ann Lee"));
        const auto avatar = empty || watched ? std::nullopt : std::optional<QString>(QStringLiteral("fox"));
        const QVariantMap entry = partnershipEntry(m_me, other, role, name, avatar);

        BackendClient silentClient(m_silent.url(), m_standIn->process().anonKey());
        BackendClient* client = loading ? &silentClient : m_me.client.get();
        RealtimeService realtime(RealtimeService::Services{client});
        PartnerDetailViewModel viewModel(other.userId, PartnerDetailViewModel::Services{client, &realtime, QString(), {}});
        PartnerScreenState screenState(PartnerScreenState::Services{client, m_me.defaults.get(), &realtime, {}});
        screenState.setPartnership(entry);
        screenState.setViewModel(&viewModel);

        QQuickView view;
        prepareDesignEngine(*view.engine());
        preparePartnerDetailEngine(*view.engine());
        const QString error = loadScene(view, QStringLiteral(QUELMO_GALLERY_QML), theme.background());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* root = view.rootObject();

        QString screen;
        QVariantMap properties{{QStringLiteral("viewModel"), QVariant::fromValue(&viewModel)}};
        if (state.startsWith(QLatin1String("dashboard"))) {
            screen = QStringLiteral("MacPartnerDashboardView");
            properties.insert(QStringLiteral("partnership"), entry);
            properties.insert(QStringLiteral("state"), QVariant::fromValue(&screenState));
        } else if (state.startsWith(QLatin1String("history"))) {
            screen = QStringLiteral("MacPartnerHistoryView");
            properties.insert(QStringLiteral("partnership"), entry);
            properties.insert(QStringLiteral("state"), QVariant::fromValue(&screenState));
        } else {
            screen = state.startsWith(QLatin1String("blocklist")) ? QStringLiteral("MacPartnerBlocklistView")
                                                                   : QStringLiteral("MacPartnerFilterSettingsView");
            properties.insert(QStringLiteral("protectedUserId"), other.userId);
        }
        QMetaObject::invokeMethod(root, "show", Q_ARG(QVariant, screen), Q_ARG(QVariant, properties));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        if (watched) // the protected layout loads nothing on its own: its refresh does
            viewModel.reload();
        if (loading)
            QVERIFY(waitUntil([&] { return viewModel.isLoading(); }));
        else
            QVERIFY(waitUntil([&] { return !viewModel.isLoading() && viewModel.lastUpdated().has_value(); }));
        if (state.startsWith(QLatin1String("dashboard")) || (state.startsWith(QLatin1String("history")) && !loading))
            QVERIFY(waitUntil([&] { return screenState.sharingKnown(); }));
        // A refresh over the shown data fails: the note under the header says so.
        if (state == QLatin1String("dashboard-failed")) {
            m_standIn->failNext("GET", QStringLiteral("/rest/v1/blocked_services"));
            viewModel.reload();
            QVERIFY(waitUntil([&] { return !viewModel.isLoading() && !viewModel.errorMessage().isEmpty(); }));
            auto* note = root->findChild<QQuickItem*>(QStringLiteral("loadErrorText"));
            QVERIFY(note && note->isVisible());
            QVERIFY(note->property("text").toString().startsWith(QLatin1String("Couldn't refresh, so this may be out of date: ")));
        } else if (!loading) {
            // Nothing failed: the note has no words, so a screen reader is told of no failure.
            auto* note = root->findChild<QQuickItem*>(QStringLiteral("loadErrorText"));
            QVERIFY(note);
            QCOMPARE(note->property("said").toString(), QString());
        }
        // The empty state's fade-in.
        QTest::qWait(700);
        if (state == QLatin1String("dashboard-end")) {
            auto* scroller = root->findChild<QQuickItem*>(QStringLiteral("dashboardScroller"));
            QVERIFY(scroller);
            scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
            QTest::qWait(50);
        }
        // Tab walks the controls; each one that takes the focus is scrolled into view, those
        // below the fold included.
        if (state == QLatin1String("dashboard-keys")) {
            view.requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(&view));
            auto* scroller = root->findChild<QQuickItem*>(QStringLiteral("dashboardScroller"));
            QVERIFY(scroller);
            auto* content = scroller->property("contentItem").value<QQuickItem*>();
            QList<QQuickItem*> seen;
            int belowTheFold = 0;
            for (int i = 0; i < 80; ++i) {
                QTest::keyClick(&view, Qt::Key_Tab);
                QQuickItem* focused = view.activeFocusItem();
                if (!focused || seen.contains(focused))
                    break;
                seen << focused;
                if (!content->isAncestorOf(focused))
                    continue;
                const QRectF box(0, 0, focused->width(), focused->height());
                belowTheFold += focused->mapRectToItem(content, box).top() > scroller->height();
                const QRectF area = focused->mapRectToItem(scroller, box);
                QVERIFY2(area.top() >= -0.5 && area.bottom() <= scroller->height() + 0.5, qPrintable(focused->objectName()));
            }
            QVERIFY(belowTheFold > 0);
            QTest::qWait(50);
        }

        // Tab to the Filters row, below the fold: it is scrolled into view with its ring, drawn
        // whole inside the card and the scroller. On the history, the first row sits at the top
        // of its scroller: its ring is whole there too.
        QQuickItem* ring = nullptr;
        if (state.endsWith(QLatin1String("-focus"))) {
            const bool history = state.startsWith(QLatin1String("history"));
            QQuickItem* row = tabTo(view, history ? QStringLiteral("historyRow") : QStringLiteral("filtersRow"));
            QVERIFY(row);
            auto* scroller = root->findChild<QQuickItem*>(history ? QStringLiteral("historyScroller") : QStringLiteral("dashboardScroller"));
            QVERIFY(scroller);
            if (history)
                QCOMPARE(scroller->property("contentY").toReal(), 0.0);
            ring = ringShownInside(row, scroller);
            QVERIFY(ring);
            QTest::qWait(50);
        }

        // The long domain gives way in the middle, keeping its site; the switch stays inside.
        if (state == QLatin1String("blocklist")) {
            // Rows are a repeater's: looked up through the item tree.
            std::function<QQuickItem*(QQuickItem*, const QString&)> item = [&](QQuickItem* in, const QString& name) {
                if (in->objectName() == name)
                    return in;
                for (QQuickItem* child : in->childItems())
                    if (QQuickItem* found = item(child, name))
                        return found;
                return static_cast<QQuickItem*>(nullptr);
            };
            QQuickItem* row = item(root, QStringLiteral("row-") + longDomain());
            QVERIFY(row);
            QQuickItem* name = item(row, QStringLiteral("entryName"));
            QVERIFY(name && name->property("truncated").toBool());
            QVERIFY(name->property("shownText").toString().endsWith(QStringLiteral("\u2026example.co.uk")));
            QQuickItem* toggle = item(row, QStringLiteral("toggle-") + longDomain());
            QVERIFY(toggle);
            QVERIFY(toggle->mapToScene(QPointF(toggle->width(), 0)).x() <= 600 - 24);
        }

        const QImage image = view.grabWindow();
        QCOMPARE(image.size(), QSize(600, 560));
        const QString dir = QStringLiteral(QUELMO_GALLERY_OUT);
        QDir().mkpath(dir);
        QVERIFY(image.save(QStringLiteral("%1/partnerdetail-%2-%3.png").arg(dir, state, dark ? "dark" : "light")));
        QVERIFY(near(image.pixelColor(2, 558), theme.background(), 3));
        // The middle of the ring's top and bottom lines.
        if (ring) {
            QVERIFY(near(pixelAt(image, ring, {ring->width() / 2, 1}), theme.accent(), 12));
            QVERIFY(near(pixelAt(image, ring, {ring->width() / 2, ring->height() - 1}), theme.accent(), 12));
        }
    }
};

QTEST_MAIN(PartnerDetailGalleryTest)
#include "tst_gallery.moc"
