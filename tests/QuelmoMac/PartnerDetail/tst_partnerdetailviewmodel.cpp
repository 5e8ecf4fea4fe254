// The partner screens' view model and state against the running stand-in: what a load reads and
// stores, a failed and a superseded load, the realtime refresh after a burst, the sharing
// switches (row, no row, failure) in both roles, the relation and the device a dashboard shows.
#include "PartnerEntries.h"

#include <PartnerDetail/PartnerDetailViewModel.h>
#include <PartnerDetail/PartnerScreenState.h>
#include <Partners/PartnershipListModel.h>
#include <RealtimeService.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

CalendarContext utcNow()
{
    return CalendarContext{QDateTime::currentDateTimeUtc(), QTimeZone::utc(), QLocale::c()};
}

QStringList names(const QList<Device>& devices)
{
    QStringList out;
    for (const Device& d : devices)
        out << d.deviceName.value_or(QString());
    return out;
}

} // namespace

class PartnerDetailViewModelTest : public StandInPeopleTestCase {
    Q_OBJECT

    struct Screen {
        std::unique_ptr<RealtimeService> realtime;
        std::unique_ptr<PartnerDetailViewModel> viewModel;
        std::unique_ptr<PartnerScreenState> state;
    };
    // A screen of `me` looking at `userId`'s data, over a realtime service of its own.
    Screen screenOf(const TestPerson& me, const QString& userId, const QVariantMap& entry = {})
    {
        Screen screen;
        screen.realtime = std::make_unique<RealtimeService>(RealtimeService::Services{me.client.get()});
        screen.viewModel = std::make_unique<PartnerDetailViewModel>(
            userId, PartnerDetailViewModel::Services{me.client.get(), screen.realtime.get(),
                                                     QStringLiteral("https://icons.test"), &utcNow});
        screen.state = std::make_unique<PartnerScreenState>(
            PartnerScreenState::Services{me.client.get(), me.defaults.get(), screen.realtime.get(), &utcNow});
        screen.state->setPartnership(entry);
        screen.state->setViewModel(screen.viewModel.get());
        return screen;
    }

private slots:
    void loadReadsTheWatchedPerson()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson ann = m_standIn->signUp(QStringLiteral("Ann Lee"));
        const TestPerson bob = m_standIn->signUp(QStringLiteral("Bob"));
        m_standIn->link(me, ann);
        m_standIn->link(me, bob);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime lockedAt = now.addSecs(-600);

        ann.addDevice(QStringLiteral("Old"), false, now.addSecs(-7200));
        ann.addDevice(QStringLiteral("Never seen"), false);
        const Json newest = ann.addDevice(QStringLiteral("New"), false, now.addSecs(-60));
        ann.update(QStringLiteral("devices"), textOf(newest, "id"),
                   {{"lockdown_enabled", true}, {"lockdown_enabled_at", timestampOf(lockedAt)}});
        const Json bobsDevice = bob.addDevice(QStringLiteral("Bob's"), true, now);

        Json alerts = Json::array();
        for (int i = 0; i < 60; ++i)
            alerts.push_back({{"user_id", ann.userId.toStdString()}, {"alert_type", "domain_blocked"}, {"severity", "info"},
                              {"message", "n" + std::to_string(i)}, {"created_at", timestampOf(now.addSecs(-3600 + i * 30))}});
        // Protection went off a moment ago and is still off: today is a gap day.
        alerts.push_back({{"user_id", ann.userId.toStdString()}, {"alert_type", "tunnel_disabled"}, {"severity", "critical"},
                          {"stop_reason", "user_initiated"}, {"created_at", timestampOf(now.addSecs(-20))}});
        ann.insert(QStringLiteral("alerts"), alerts);
        ann.insert(QStringLiteral("custom_rules"), Json::array({{{"user_id", ann.userId.toStdString()}, {"domain", "a.example"}},
                                                                {{"user_id", ann.userId.toStdString()}, {"domain", "b.example"},
                                                                 {"is_active", false}}}));
        ann.insert(QStringLiteral("blocked_services"),
                   {{"user_id", ann.userId.toStdString()}, {"service_id", "tiktok"}, {"service_name", "TikTok"}});

        Screen screen = screenOf(me, ann.userId, partnershipEntry(me, ann, PartnershipDisplay::Role::Partner, QStringLiteral("Ann Lee")));
        PartnerDetailViewModel& vm = *screen.viewModel;
        // What another screen put into the shared list stays there.
        screen.realtime->setPartnerDevices(*parseUuid(bob.userId), {Device::decode(bobsDevice)});
        QSignalSpy loading(&vm, &PartnerDetailViewModel::isLoadingChanged);
        QCoro::waitFor(vm.load());

        QCOMPARE(loading.count(), 2);
        QVERIFY(!vm.isLoading());
        QCOMPARE(vm.errorMessage(), QString());
        QVERIFY(vm.lastUpdated());
        // In the order they were registered, however recently each was seen.
        QCOMPARE(names(vm.devices()), (QStringList{"Old", "Never seen", "New"}));
        QVERIFY(vm.lockdownEnabled());
        QCOMPARE(vm.lockdownEnabledAt()->toMSecsSinceEpoch(), lockedAt.toMSecsSinceEpoch());
        QCOMPARE(vm.alerts().size(), 50);
        QCOMPARE(vm.alerts().first().alertType, QStringLiteral("tunnel_disabled"));
        QCOMPARE(vm.alerts().last().message, QStringLiteral("n11"));
        QCOMPARE(vm.rules().size(), 2);
        QCOMPARE(vm.blockedServices().size(), 1);
        QCOMPARE(vm.monthDisconnectDays(), (std::set<int>{now.date().day()}));
        QCOMPARE(names(screen.realtime->partnerDevices(*parseUuid(ann.userId))), names(vm.devices()));
        QCOMPARE(names(screen.realtime->partnerDevices(*parseUuid(bob.userId))), QStringList{"Bob's"});

        // The dashboard shows Ann's own most recent device, though Bob's is newer and connected.
        const auto shown = screen.state->partnerDevice();
        QVERIFY(shown);
        QCOMPARE(shown->deviceName, QStringLiteral("New"));
        QCOMPARE(screen.state->feedItems().size(), 50);
        QCOMPARE(screen.state->feedItems().first().actorName, QStringLiteral("Ann Lee"));
        QCOMPARE(screen.state->feedItems().first().deviceInfo, std::nullopt);
    }

    void aFailedLoadKeepsWhatItStored()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson ann = m_standIn->signUp(QStringLiteral("Ann"));
        m_standIn->link(me, ann);
        ann.insert(QStringLiteral("custom_rules"), {{"user_id", ann.userId.toStdString()}, {"domain", "a.example"}});
        ann.insert(QStringLiteral("blocked_services"),
                   {{"user_id", ann.userId.toStdString()}, {"service_id", "tiktok"}, {"service_name", "TikTok"}});
        Screen screen = screenOf(me, ann.userId);
        PartnerDetailViewModel& vm = *screen.viewModel;
        QCoro::waitFor(vm.load());
        const auto firstUpdate = vm.lastUpdated();

        ann.addDevice(QStringLiteral("Mac"), true, QDateTime::currentDateTimeUtc());
        ann.insert(QStringLiteral("custom_rules"), {{"user_id", ann.userId.toStdString()}, {"domain", "b.example"}});
        ann.insert(QStringLiteral("blocked_services"),
                   {{"user_id", ann.userId.toStdString()}, {"service_id", "reddit"}, {"service_name", "Reddit"}});
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/blocked_services"));
        QCoro::waitFor(vm.load());
        QVERIFY(!vm.isLoading());
        QVERIFY(!vm.errorMessage().isEmpty());
        QCOMPARE(vm.devices().size(), 1);
        QCOMPARE(vm.rules().size(), 2);
        QCOMPARE(vm.blockedServices().size(), 1);
        QCOMPARE(vm.lastUpdated(), firstUpdate);
    }

    void aSupersededLoadNeitherStoresNorReports()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson ann = m_standIn->signUp(QStringLiteral("Ann"));
        m_standIn->link(me, ann);
        ann.addDevice(QStringLiteral("Mac"), true, QDateTime::currentDateTimeUtc());
        Screen screen = screenOf(me, ann.userId);
        PartnerDetailViewModel& vm = *screen.viewModel;
        QSignalSpy loading(&vm, &PartnerDetailViewModel::isLoadingChanged);

        // The first load's devices read fails after the second load started: the second one's
        // results stand, with no error, and the screen loads until both ended.
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/devices"));
        auto first = vm.load();
        auto second = vm.load();
        QCoro::waitFor(std::move(first));
        QVERIFY(vm.isLoading() || second.isReady());
        QCoro::waitFor(std::move(second));
        QVERIFY(!vm.isLoading());
        QCOMPARE(loading.count(), 2);
        QCOMPARE(vm.errorMessage(), QString());
        QCOMPARE(vm.devices().size(), 1);
    }

    // A load overtaken by a later run that fails still stores its lists, which are newer than the
    // ones shown; only the user's own load that failed is told.
    void anOvertakenLoadStoresWhatNoLaterRunStored()
    {
        // The overtaking run's devices read fails: a load that fails there stores nothing, a
        // refresh reads the devices last, for lockdown, after storing rules and services.
        struct Case {
            const char* what;
            bool overtakenByLoad; // else by a realtime refresh
            bool toldFailure;
        };
        for (const Case& c : {
                 Case{"a failing realtime refresh", false, false},
                 Case{"a failing load", true, true},
             }) {
            const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
            const TestPerson ann = m_standIn->signUp(QStringLiteral("Ann"));
            m_standIn->link(me, ann);
            Screen screen = screenOf(me, ann.userId);
            PartnerDetailViewModel& vm = *screen.viewModel;
            QCoro::waitFor(vm.load());
            QCOMPARE(vm.rules().size(), 0);

            const Json device = ann.addDevice(QStringLiteral("Mac"), true, QDateTime::currentDateTimeUtc());
            ann.update(QStringLiteral("devices"), textOf(device, "id"), {{"lockdown_enabled", true}});
            ann.insert(QStringLiteral("custom_rules"), {{"user_id", ann.userId.toStdString()}, {"domain", "a.example"}});
            ann.insert(QStringLiteral("blocked_services"),
                       {{"user_id", ann.userId.toStdString()}, {"service_id", "tiktok"}, {"service_name", "TikTok"}});
            // The second devices read is the overtaking run's: the load's own was answered before
            // that run starts. (Its other reads reach the stand-in beside the load's, in any order.)
            m_standIn->control("POST", QStringLiteral("/control/faults?method=GET&skip=1&status=503&path=/rest/v1/devices"));

            // The overtaking run starts once the load has its devices, its other reads on their way.
            std::optional<QCoro::Task<>> overtaking;
            auto connection = connect(&vm, &PartnerDetailViewModel::devicesChanged, &vm, [&] {
                if (!overtaking)
                    overtaking.emplace(c.overtakenByLoad ? vm.load() : vm.refreshRulesAndServices());
            });
            QCoro::waitFor(vm.load());
            QVERIFY2(overtaking, c.what);
            QCoro::waitFor(std::move(*overtaking));
            disconnect(connection);
            m_standIn->control("DELETE", QStringLiteral("/control/faults"));

            QVERIFY(!vm.isLoading());
            QVERIFY2(vm.rules().size() == 1, c.what);
            QCOMPARE(vm.blockedServices().size(), 1);
            QCOMPARE(vm.devices().size(), 1);
            QVERIFY2(vm.lockdownEnabled(), c.what);
            QVERIFY2(vm.errorMessage().isEmpty() != c.toldFailure, qPrintable(vm.errorMessage()));
            // The next good load clears what was told.
            QCoro::waitFor(vm.load());
            QCOMPARE(vm.errorMessage(), QString());
        }
    }

    // A second computer registered mid-month: the days before it keep their status (the month
    // starts at the first computer's registration), and the filters and lockdown start come from
    // the first registered device, whichever was seen last.
    void aDeviceAddedMidMonthKeepsTheEarlierDays()
    {
        const QTimeZone zone = QTimeZone::utc();
        const QDateTime now(QDate(2030, 6, 20), QTime(12, 0), zone);
        auto on = [&](int day) { return QDateTime(QDate(2030, 6, day), QTime(9, 0), zone); };
        struct Case {
            const char* what;
            int firstSeenDay;
            int secondSeenDay;
        };
        for (const Case& c : {
                 Case{"the new computer seen last", 18, 20},
                 Case{"the first computer seen last", 20, 18},
             }) {
            const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
            const TestPerson ann = m_standIn->signUp(QStringLiteral("Ann"));
            m_standIn->link(me, ann);
            // A computer registered, locked down a day later, last seen, with its filters all on or off.
            auto registerDevice = [&](const char* name, int registered, int seen, bool filtersOn) {
                ann.insert(QStringLiteral("devices"),
                           Json{{"user_id", ann.userId.toStdString()}, {"device_name", name}, {"platform", "macos"},
                                {"tunnel_connected", true}, {"created_at", timestampOf(on(registered))},
                                {"last_seen", timestampOf(on(seen))}, {"lockdown_enabled", true},
                                {"lockdown_enabled_at", timestampOf(on(registered + 1))},
                                {"filter_config", {{"parental", filtersOn}, {"safe_browsing", filtersOn},
                                                   {"safe_search", {{"enabled", filtersOn}, {"google", filtersOn},
                                                                    {"bing", filtersOn}, {"duckduckgo", filtersOn},
                                                                    {"youtube", filtersOn}, {"ecosia", filtersOn},
                                                                    {"pixabay", filtersOn}, {"yandex", filtersOn}}}}}});
            };
            registerDevice("First", 3, c.firstSeenDay, true);
            registerDevice("Second", 15, c.secondSeenDay, false);
            ann.insert(QStringLiteral("alerts"),
                       Json{{"user_id", ann.userId.toStdString()}, {"alert_type", "tunnel_disabled"}, {"severity", "critical"},
                            {"stop_reason", "user_initiated"}, {"created_at", timestampOf(on(10))}});

            Screen screen = screenOf(me, ann.userId, partnershipEntry(me, ann, PartnershipDisplay::Role::Partner, QStringLiteral("Ann")));
            const auto fixed = [now, zone] { return CalendarContext{now, zone, QLocale::c()}; };
            screen.viewModel = std::make_unique<PartnerDetailViewModel>(
                ann.userId, PartnerDetailViewModel::Services{me.client.get(), screen.realtime.get(), QString(), fixed});
            screen.state = std::make_unique<PartnerScreenState>(
                PartnerScreenState::Services{me.client.get(), me.defaults.get(), screen.realtime.get(), fixed});
            screen.state->setPartnership(partnershipEntry(me, ann, PartnershipDisplay::Role::Partner, QStringLiteral("Ann")));
            screen.state->setViewModel(screen.viewModel.get());
            QCoro::waitFor(screen.viewModel->load());
            QCOMPARE(screen.viewModel->errorMessage(), QString());

            QStringList days; // day 1 onwards
            for (const QVariant& cell : screen.state->dayStatusesVariant()) {
                const QString status = cell.toMap().value(QStringLiteral("status")).toString();
                if (status != QLatin1String("empty"))
                    days << status;
            }
            QCOMPARE(days.size(), 30);
            QVERIFY2(days.at(1) == QLatin1String("preRegistration"), qPrintable(days.join(' ')));
            QVERIFY2(days.at(2) == QLatin1String("pass"), c.what);  // the first computer's day
            QVERIFY2(days.at(9) == QLatin1String("fail"), c.what);  // the day protection went off
            QVERIFY2(days.at(13) == QLatin1String("pass"), c.what); // the day before the second computer
            QCOMPARE(days.at(19), QStringLiteral("today"));
            QCOMPARE(days.at(20), QStringLiteral("future"));

            const QVariantMap filters = screen.viewModel->filterDevice().toMap();
            QVERIFY2(filters.value(QStringLiteral("name")).toString() == QLatin1String("First"), c.what);
            QCOMPARE(filters.value(QStringLiteral("summary")).toString(), QStringLiteral("ALL ACTIVE"));
            QCOMPARE(screen.viewModel->lockdownEnabledAt()->toSecsSinceEpoch(), on(4).toSecsSinceEpoch());
        }
    }

    void aBurstOfBlocklistChangesRefreshesOnce()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson ann = m_standIn->signUp(QStringLiteral("Ann"));
        m_standIn->link(me, ann);
        Screen screen = screenOf(me, ann.userId);
        PartnerDetailViewModel& vm = *screen.viewModel;
        QCoro::waitFor(screen.realtime->subscribeToPartnerRules({ann.userId}));
        // A change before the subscription does not count.
        ann.insert(QStringLiteral("custom_rules"), {{"user_id", ann.userId.toStdString()}, {"domain", "early.example"}});
        QVERIFY(waitUntil([&] { return screen.realtime->partnerRulesVersion() == 1; }));

        // With no pause, a refresh the current value started would be under way at the next turn
        // of the event loop: it would have its rules before a refresh started now has made its
        // three reads one after another.
        vm.setRefreshDelay(0ms);
        vm.observeRealtime();
        vm.observeRealtime(); // again: still one subscription
        QSignalSpy refreshed(&vm, &PartnerDetailViewModel::rulesChanged);
        QCoro::waitFor(vm.refreshRulesAndServices());
        QCOMPARE(refreshed.count(), 1);
        refreshed.clear();

        // The whole burst arrives within the pause, however slowly the machine runs: the pause
        // ends only once every change of it has been counted.
        vm.setRefreshDelay(1h);
        for (const char* domain : {"x.example", "y.example"})
            ann.insert(QStringLiteral("custom_rules"), {{"user_id", ann.userId.toStdString()}, {"domain", domain}});
        ann.insert(QStringLiteral("blocked_services"),
                   {{"user_id", ann.userId.toStdString()}, {"service_id", "tiktok"}, {"service_name", "TikTok"}});
        QVERIFY(waitUntil([&] { return screen.realtime->partnerRulesVersion() == 4; }));
        QCOMPARE(refreshed.count(), 0);
        vm.setRefreshDelay(0ms); // the waiting refresh is due now
        QVERIFY(waitUntil([&] { return vm.blockedServices().size() == 1; }));
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(vm.rules().size(), 3);
        QVERIFY(!vm.isLoading());
    }

    void sharingSwitchesInBothRoles()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson withRow = m_standIn->signUp(QStringLiteral("With row"));
        const TestPerson withoutRow = m_standIn->signUp(QStringLiteral("Without row"));
        const TestPerson watcher = m_standIn->signUp(QStringLiteral("Watcher"));
        m_standIn->link(me, withRow);
        m_standIn->link(me, withoutRow);
        m_standIn->link(watcher, me);
        withRow.insert(QStringLiteral("notification_preferences"), {{"user_id", withRow.userId.toStdString()},
                                                                    {"share_protection_alerts", true},
                                                                    {"share_blocklist_changes", false}});
        me.insert(QStringLiteral("notification_preferences"),
                  {{"user_id", me.userId.toStdString()}, {"share_protection_alerts", false}, {"share_blocklist_changes", true}});
        using Role = PartnershipDisplay::Role;

        struct Case {
            const char* what;
            const TestPerson* other;
            Role role;
            bool failRead;
            bool known;
            bool protection;
            bool blocklist;
            bool failed;
        };
        for (const Case& c : {
                 Case{"a row", &withRow, Role::Partner, false, true, true, false, false},
                 Case{"no row shares everything", &withoutRow, Role::Partner, false, true, true, true, false},
                 Case{"a failed read hides both and says so", &withRow, Role::Partner, true, true, false, false, true},
                 Case{"watched: the user's own row", &watcher, Role::Protected, false, true, false, true, false},
             }) {
            Screen screen = screenOf(me, c.other->userId, partnershipEntry(me, *c.other, c.role, QStringLiteral("Other")));
            if (c.failRead)
                m_standIn->failNext("GET", QStringLiteral("/rest/v1/notification_preferences"));
            QCoro::waitFor(screen.state->loadPartnerSharing());
            const PartnerScreenState& state = *screen.state;
            QVERIFY2(state.sharingKnown() == c.known, c.what);
            QVERIFY2(state.sharesProtection() == c.protection, c.what);
            QVERIFY2(state.sharesBlocklist() == c.blocklist, c.what);
            QVERIFY2(state.sharingReadFailed() == c.failed, c.what);
        }

        // Watched, without a signed-in user: nothing is read, nothing is known.
        Screen screen = screenOf(me, watcher.userId, partnershipEntry(me, watcher, Role::Protected, QStringLiteral("Watcher")));
        me.defaults->remove(QStringLiteral("user_id"));
        QCoro::waitFor(screen.state->loadPartnerSharing());
        QVERIFY(!screen.state->sharingKnown());
        me.defaults->setString(QStringLiteral("user_id"), me.userId);
    }

    void theRelationIsMutualOnlyWithAnActiveReverse()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson oneWay = m_standIn->signUp(QStringLiteral("One way"));
        const TestPerson pending = m_standIn->signUp(QStringLiteral("Pending"));
        const TestPerson both = m_standIn->signUp(QStringLiteral("Both"));
        for (const TestPerson* p : {&oneWay, &pending, &both})
            m_standIn->link(me, *p);
        m_standIn->link(both, me);
        // The reverse partnership exists but is not active.
        const BackendResult found = QCoro::waitFor(pending.client->from(QStringLiteral("users"))
                                                       .select(QStringLiteral("id"))
                                                       .eq(QStringLiteral("accountability_code"), me.code)
                                                       .execute());
        QVERIFY(found.ok());
        pending.insert(QStringLiteral("partnerships"), {{"protected_id", me.userId.toStdString()},
                                                        {"partner_id", pending.userId.toStdString()},
                                                        {"status", "pending"}});
        using Role = PartnershipDisplay::Role;
        struct Case {
            const TestPerson* other;
            Role role;
            bool mutual;
        };
        for (const Case& c : {Case{&oneWay, Role::Partner, false}, Case{&pending, Role::Partner, false},
                              Case{&both, Role::Partner, true}}) {
            Screen screen = screenOf(me, c.other->userId, partnershipEntry(me, *c.other, c.role, QStringLiteral("Other")));
            QCoro::waitFor(screen.state->checkMutual());
            QCOMPARE(screen.state->isMutual(), c.mutual);
        }
        // From the other side the same pair reads mutual too.
        Screen theirs = screenOf(both, me.userId, partnershipEntry(both, me, Role::Protected, QStringLiteral("Me")));
        QCoro::waitFor(theirs.state->checkMutual());
        QVERIFY(theirs.state->isMutual());
    }
};

QTEST_GUILESS_MAIN(PartnerDetailViewModelTest)
#include "tst_partnerdetailviewmodel.moc"
