// The settings screen's state and actions against the running stand-in: the three loads, every
// save and its failure, the switches' delayed save, sign-out and account deletion.
#include "SettingsTestSupport.h"

#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <ExtensionManager.h>
#include <MacAuthService.h>
#include <SystemConfigStore.h>
#include <SystemExtensionActivator.h>

#include <Settings/MacSettingsViewModel.h>

#include <QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

// The session service of one test account, over protection managers of its own.
struct Login {
    QTemporaryDir dir;
    SystemConfigStore store{dir.filePath(QStringLiteral("system"))};
    DNSProxyManager proxy{store};
    ContentFilterManager filter{store, proxy};
    ScriptedExtensionManager extensions;
    SystemExtensionActivator activator{extensions};
    std::unique_ptr<MacAuthService> auth;

    Login(const StandIn& standIn, const TestAccount& account, BackendClient* client = nullptr)
    {
        MacAuthService::Services services;
        services.client = client ? client : account.client;
        services.defaults = account.defaults;
        services.proxy = &proxy;
        services.filter = &filter;
        services.activator = &activator;
        services.settings = standIn.settings();
        auth = std::make_unique<MacAuthService>(services);
    }
};

const QDateTime kNow(QDate(2026, 3, 18), QTime(12, 0), Qt::UTC);

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandIn> m_standIn;

    std::unique_ptr<TestAccount> account(TestAccount::Options options = {})
    {
        return TestAccount::create(*m_standIn, options);
    }

    static MacSettingsViewModel::Services services(const TestAccount& account, MacAuthService* auth = nullptr)
    {
        MacSettingsViewModel::Services s;
        s.client = account.client;
        s.defaults = account.defaults;
        s.auth = auth;
        s.now = [] { return kNow; };
        s.notificationSaveDelay = 100ms;
        s.webURL = QStringLiteral("https://quelmo.example/");
        return s;
    }

    static Json row(const TestAccount& account, const QString& table, const QString& column, const QString& value)
    {
        const Json rows = account.select(table, column, value);
        return rows.is_array() && rows.size() == 1 ? rows[0] : Json();
    }

    static void update(const TestAccount& account, const QString& table, const QString& id, const Json& changes)
    {
        const auto result = QCoro::waitFor(account.client->from(table).update(changes).eq(QStringLiteral("id"), id).execute());
        QVERIFY2(result.ok(), qPrintable(result.error));
    }

    static void settle(MacSettingsViewModel& viewModel)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!viewModel.hasPendingSaves(), 10000);
    }

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        m_standIn = std::make_unique<StandIn>();
        QVERIFY(m_standIn->start());
    }

    void loadsProfileSwitchesAndDevices()
    {
        auto me = account();
        update(*me, QStringLiteral("users"), me->userId, Json{{"email", "alex@quelmo.test"}, {"avatar_id", "fox"}});
        QVERIFY(!me->insert(QStringLiteral("notification_preferences"),
                            Json{{"user_id", me->userId.toStdString()}, {"protection_alerts", false}, {"blocklist_changes", false}})
                     .is_null());
        update(*me, QStringLiteral("devices"), me->deviceId, Json{{"last_seen", "2026-03-18T11:00:00Z"}, {"device_name", "Desk"}});
        QVERIFY(!me->insert(QStringLiteral("devices"), Json{{"user_id", me->userId.toStdString()}, {"platform", "ios"},
                                                            {"device_name", "Pocket"}, {"last_seen", "2026-03-18T11:59:00Z"}})
                     .is_null());
        QVERIFY(!me->insert(QStringLiteral("devices"), Json{{"user_id", me->userId.toStdString()}}).is_null());

        MacSettingsViewModel viewModel(services(*me));
        QVERIFY(viewModel.isLoadingProfile() && viewModel.isLoadingNotifs());
        QCoro::waitFor(viewModel.loadAll());
        QVERIFY(!viewModel.isLoadingProfile() && !viewModel.isLoadingNotifs());
        QCOMPARE(viewModel.profileError(), QString());
        QCOMPARE(viewModel.displayName(), QStringLiteral("Alex Rivera"));
        QCOMPARE(viewModel.initials(), QStringLiteral("AR"));
        QCOMPARE(viewModel.email(), QStringLiteral("alex@quelmo.test"));
        QCOMPARE(viewModel.selectedAvatar(), QStringLiteral("fox"));
        // A guest has no sign-in provider, so no badge names one.
        QCOMPARE(viewModel.authProvider(), std::nullopt);
        QCOMPARE(viewModel.protectionAlerts(), false);
        QCOMPARE(viewModel.blocklistChanges(), false);
        QVERIFY(!viewModel.hasPendingSaves()); // what a load sets is not saved back
        QCOMPARE(viewModel.deviceName(), QStringLiteral("Desk"));

        // Most recently seen first, never seen last; this computer marked; texts from the clock.
        const QVariantList rows = viewModel.deviceRows();
        QCOMPARE(rows.size(), 3);
        const QVariantMap first = rows[0].toMap(), second = rows[1].toMap(), third = rows[2].toMap();
        QCOMPARE(first.value("name").toString(), QStringLiteral("Pocket"));
        QCOMPARE(first.value("statusText").toString(), QStringLiteral("Just now"));
        QCOMPARE(first.value("platformLabel").toString(), QStringLiteral("iPhone"));
        QCOMPARE(first.value("symbol").toString(), QStringLiteral("iphone"));
        QCOMPARE(first.value("isThisDevice").toBool(), false);
        QCOMPARE(second.value("id").toString(), me->deviceId);
        QCOMPARE(second.value("isThisDevice").toBool(), true);
        QCOMPARE(second.value("statusText").toString(), QStringLiteral("Protected")); // connected, whatever its last-seen
        QCOMPARE(second.value("symbol").toString(), QStringLiteral("laptopcomputer"));
        QCOMPARE(third.value("name").toString(), QStringLiteral("Unknown"));
        QCOMPARE(third.value("statusText").toString(), QStringLiteral("Offline"));

        // This computer's row follows the rename field as it is typed; an empty name shows the platform.
        viewModel.setDeviceName(QString());
        QCOMPARE(viewModel.deviceRows()[1].toMap().value("name").toString(), QStringLiteral("Computer"));

        QStringList links;
        for (const QVariant& link : viewModel.links())
            links << link.toMap().value("url").toUrl().toString();
        QCOMPARE(links, (QStringList{"https://quelmo.example/privacy", "https://quelmo.example/terms",
                                     "https://quelmo.example/support"}));
    }

    void loadsWithoutUserOrRows()
    {
        // No user id: nothing is asked, both flags end, saves do nothing.
        auto me = account();
        me->defaults->remove(QStringLiteral("user_id"));
        MacSettingsViewModel nobody(services(*me));
        QCoro::waitFor(nobody.loadAll());
        QVERIFY(!nobody.isLoadingProfile() && !nobody.isLoadingNotifs());
        QVERIFY(nobody.devices().isEmpty());
        QCOMPARE(nobody.profileError(), QString());
        nobody.setProtectionAlerts(false);
        settle(nobody);

        // Someone else's user id: the profile query finds no row of mine and says so; the
        // switches stay on and the device list empty.
        auto other = account();
        me->defaults->setString(QStringLiteral("user_id"), other->userId);
        MacSettingsViewModel stranger(services(*me));
        QCoro::waitFor(stranger.loadAll());
        QCOMPARE(stranger.profileError(), QStringLiteral("JSON object requested, multiple (or no) rows returned"));
        QCOMPARE(stranger.displayName(), QString());
        QVERIFY(stranger.protectionAlerts() && stranger.blocklistChanges());
        QVERIFY(stranger.devices().isEmpty());
        QCOMPARE(stranger.deviceName(), QString());

        // A face the application does not know is no avatar.
        auto odd = account();
        update(*odd, QStringLiteral("users"), odd->userId, Json{{"avatar_id", "Fox"}});
        MacSettingsViewModel oddFace(services(*odd));
        QCoro::waitFor(oddFace.loadProfile());
        QCOMPARE(oddFace.selectedAvatar(), QString());
    }

    void profileSaves()
    {
        auto me = account();
        MacSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadAll());

        // Names are sent as typed, one after another: the last one is stored.
        viewModel.setEditingName(true);
        viewModel.setDisplayName(QStringLiteral("  First  "));
        viewModel.saveDisplayName();
        QVERIFY(!viewModel.isEditingName());
        viewModel.setDisplayName(QString());
        viewModel.saveDisplayName();
        settle(viewModel);
        QCOMPARE(viewModel.profileError(), QString());
        QVERIFY(row(*me, QStringLiteral("users"), QStringLiteral("id"), me->userId)["display_name"] == "");

        // An avatar, then none: stored, then cleared as null, and this computer's copy follows.
        viewModel.setSelectedAvatar(QStringLiteral("owl"));
        viewModel.saveAvatar();
        settle(viewModel);
        QVERIFY(row(*me, QStringLiteral("users"), QStringLiteral("id"), me->userId)["avatar_id"] == "owl");
        QCOMPARE(me->defaults->string(QStringLiteral("avatar_id")), std::optional<QString>(QStringLiteral("owl")));
        viewModel.setSelectedAvatar(QString());
        viewModel.saveAvatar();
        settle(viewModel);
        QVERIFY(row(*me, QStringLiteral("users"), QStringLiteral("id"), me->userId)["avatar_id"].is_null());
        QCOMPARE(me->defaults->string(QStringLiteral("avatar_id")), std::nullopt);

        // Renaming always targets the stored device id.
        viewModel.setDeviceName(QStringLiteral("Studio"));
        viewModel.renameDevice();
        settle(viewModel);
        QVERIFY(row(*me, QStringLiteral("devices"), QStringLiteral("id"), me->deviceId)["device_name"] == "Studio");
        me->defaults->remove(QStringLiteral("device_id"));
        viewModel.setDeviceName(QStringLiteral("Nowhere"));
        viewModel.renameDevice();
        QVERIFY(!viewModel.hasPendingSaves());
        QCOMPARE(viewModel.profileError(), QString());
    }

    void failedProfileSavesSayWhy()
    {
        auto me = account();
        me->defaults->setString(QStringLiteral("avatar_id"), QStringLiteral("cat"));
        BackendClient offline(unreachableURL(), m_standIn->anonKey(), QStringLiteral("settings-offline"));
        MacSettingsViewModel::Services s = services(*me);
        s.client = &offline;
        MacSettingsViewModel viewModel(s);

        viewModel.setSelectedAvatar(QStringLiteral("panda"));
        viewModel.saveAvatar();
        settle(viewModel);
        QVERIFY2(viewModel.profileError().contains(QStringLiteral("refused")), qPrintable(viewModel.profileError()));
        QCOMPARE(viewModel.selectedAvatar(), QStringLiteral("panda"));
        QCOMPARE(me->defaults->string(QStringLiteral("avatar_id")), std::optional<QString>(QStringLiteral("cat")));

        // The next save clears the message first; a refused update shows the server's words.
        me->defaults->setString(QStringLiteral("device_id"), QStringLiteral("not-a-device"));
        MacSettingsViewModel refused(services(*me));
        refused.setDeviceName(QStringLiteral("x"));
        refused.renameDevice();
        QCOMPARE(refused.profileError(), QString());
        settle(refused);
        QVERIFY2(refused.profileError().contains(QStringLiteral("invalid input syntax for type uuid")),
                 qPrintable(refused.profileError()));
    }

    void switchesSaveOnceAfterTheLastChange()
    {
        auto me = account();
        // A row that lets partners see nothing: the settings screen must not change that.
        QVERIFY(!me->insert(QStringLiteral("notification_preferences"),
                            Json{{"user_id", me->userId.toStdString()}, {"share_protection_alerts", false}})
                     .is_null());
        MacSettingsViewModel viewModel(services(*me));
        QSignalSpy saves(&viewModel, &MacSettingsViewModel::saveFinished);

        // While loading, a change is not saved.
        viewModel.setBlocklistChanges(false);
        QVERIFY(!viewModel.hasPendingSaves());
        QCoro::waitFor(viewModel.loadNotificationPreferences());
        QVERIFY(viewModel.blocklistChanges()); // the row's value replaced it

        viewModel.setProtectionAlerts(false);
        QTest::qWait(30);
        viewModel.setBlocklistChanges(false);
        QTest::qWait(30);
        viewModel.setProtectionAlerts(true);
        settle(viewModel);
        QCOMPARE(saves.count(), 1);
        const Json stored = row(*me, QStringLiteral("notification_preferences"), QStringLiteral("user_id"), me->userId);
        QVERIFY(stored["protection_alerts"] == true && stored["blocklist_changes"] == false);
        QVERIFY(stored["share_protection_alerts"] == false && stored["share_blocklist_changes"] == true);
    }

    void aFirstSwitchChangeMakesTheRow()
    {
        auto me = account();
        MacSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadNotificationPreferences());
        QVERIFY(!viewModel.isLoadingNotifs());
        viewModel.setProtectionAlerts(false);
        settle(viewModel);
        const Json stored = row(*me, QStringLiteral("notification_preferences"), QStringLiteral("user_id"), me->userId);
        QVERIFY(stored["protection_alerts"] == false && stored["blocklist_changes"] == true);
        QVERIFY(stored["share_protection_alerts"] == true && stored["share_blocklist_changes"] == true);
    }

    // After a failed read the switches take no change, so no save writes one switch's value
    // that was never read over the stored one; "Try again" reads them, and then a change saves
    // that switch with the other as stored.
    void switchesAfterAFailedRead_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("protection alerts") << "protectionAlerts";
        QTest::newRow("blocklist changes") << "blocklistChanges";
    }

    void switchesAfterAFailedRead()
    {
        QFETCH(QString, name);
        auto me = account();
        QVERIFY(!me->insert(QStringLiteral("notification_preferences"),
                            Json{{"user_id", me->userId.toStdString()}, {"protection_alerts", false},
                                 {"blocklist_changes", false}, {"share_protection_alerts", false}})
                     .is_null());
        auto stored = [&] {
            const Json row = this->row(*me, QStringLiteral("notification_preferences"), QStringLiteral("user_id"), me->userId);
            return Json{{"protection_alerts", row["protection_alerts"]}, {"blocklist_changes", row["blocklist_changes"]},
                        {"share_protection_alerts", row["share_protection_alerts"]}};
        };
        const Json before = stored();
        m_standIn->fail(QStringLiteral("/rest/v1/notification_preferences"), "GET");
        MacSettingsViewModel viewModel(services(*me));
        QSignalSpy saves(&viewModel, &MacSettingsViewModel::saveFinished);
        QCoro::waitFor(viewModel.loadNotificationPreferences());
        QVERIFY(!viewModel.isLoadingNotifs());
        QVERIFY(viewModel.notificationsLoadFailed());

        const QByteArray property = name.toLatin1();
        QVERIFY(viewModel.setProperty(property, false));
        QTest::qWait(300); // three times the save's delay
        QCOMPARE(saves.count(), 0);
        QVERIFY(viewModel.property(property).toBool());
        QVERIFY(stored() == before);

        viewModel.reloadNotificationPreferences();
        QTRY_VERIFY(!viewModel.isLoadingNotifs());
        QVERIFY(!viewModel.notificationsLoadFailed());
        QVERIFY(!viewModel.protectionAlerts() && !viewModel.blocklistChanges());
        QVERIFY(viewModel.setProperty(property, true));
        settle(viewModel);
        Json expected = before;
        expected[name == QLatin1String("protectionAlerts") ? "protection_alerts" : "blocklist_changes"] = true;
        QVERIFY2(stored() == expected, stored().dump().c_str());
    }

    void aPendingSwitchSaveOutlivesTheScreen()
    {
        auto me = account();
        {
            MacSettingsViewModel viewModel(services(*me));
            QCoro::waitFor(viewModel.loadNotificationPreferences());
            viewModel.setBlocklistChanges(false);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            row(*me, QStringLiteral("notification_preferences"), QStringLiteral("user_id"), me->userId)["blocklist_changes"] == false,
            10000);
    }

    void signOut()
    {
        // Without the backend's word nothing is removed, and the screen says why.
        auto me = account();
        BackendClient offline(unreachableURL(), m_standIn->anonKey(), me->keychainAccount);
        Login unreachable(*m_standIn, *me, &offline);
        MacSettingsViewModel failing(services(*me, unreachable.auth.get()));
        QCoro::waitFor(failing.performSignOut());
        QVERIFY2(failing.profileError().contains(QStringLiteral("refused")), qPrintable(failing.profileError()));
        QCOMPARE(me->defaults->string(QStringLiteral("device_id")), std::optional<QString>(me->deviceId));

        Login session(*m_standIn, *me);
        MacSettingsViewModel viewModel(services(*me, session.auth.get()));
        QCoro::waitFor(viewModel.performSignOut());
        QCOMPARE(viewModel.profileError(), QString());
        QCOMPARE(me->defaults->string(QStringLiteral("user_id")), std::nullopt);
        QCOMPARE(me->defaults->string(QStringLiteral("device_id")), std::nullopt);
    }

    void deleteAccount()
    {
        auto me = account();
        auto partner = account({QStringLiteral("Sam Lee")});
        QVERIFY(!me->insert(QStringLiteral("custom_rules"), Json{{"user_id", me->userId.toStdString()}, {"domain", "a.example"}})
                     .is_null());
        QVERIFY(!partner->insert(QStringLiteral("custom_rules"), Json{{"user_id", partner->userId.toStdString()}, {"domain", "b.example"}})
                     .is_null());
        Login session(*m_standIn, *me);
        MacSettingsViewModel viewModel(services(*me, session.auth.get()));
        QSignalSpy signedOut(session.auth.get(), &MacAuthService::signedOut);

        auto deleting = viewModel.performDeleteAccount();
        QVERIFY(viewModel.isDeleting());
        QCoro::waitFor(std::move(deleting));
        QCOMPARE(viewModel.profileError(), QString());
        QCOMPARE(signedOut.count(), 1);
        QCOMPARE(me->defaults->string(QStringLiteral("user_id")), std::nullopt);
        // The sign-in is gone, and with it the rows; the partner keeps theirs.
        QVERIFY(!me->client->auth().currentSession());
        QVERIFY(row(*partner, QStringLiteral("custom_rules"), QStringLiteral("user_id"), partner->userId)["domain"] == "b.example");
        QVERIFY(row(*partner, QStringLiteral("users"), QStringLiteral("id"), partner->userId).is_object());
        // The partner was told first, through this computer's row, while it still named the
        // account; nothing was reported after it was gone.
        QStringList calls;
        for (const StandIn::FunctionCall& call : m_standIn->functionCalls()) {
            if (call.name == QLatin1String("dying-breath") && call.body.value("device_id", std::string()) != me->deviceId.toStdString())
                continue;
            calls << QStringLiteral("%1 %2").arg(call.name).arg(call.status);
            if (call.name == QLatin1String("dying-breath"))
                QVERIFY(call.body == Json({{"device_id", me->deviceId.toStdString()}, {"stop_reason", "user_initiated"},
                                           {"severity", "critical"}}));
        }
        QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^(dying-breath|delete-account) "))),
                 (QStringList{QStringLiteral("dying-breath 200"), QStringLiteral("delete-account 200")}));
    }

    // With no device id stored on this computer, partners are still told through one of the
    // account's devices; an account without any deletes as ever, and a lookup that fails stops.
    void deleteAccountWithoutThisComputersDevice_data()
    {
        QTest::addColumn<bool>("withDevice");
        QTest::addColumn<bool>("lookupFails");
        QTest::newRow("a device elsewhere") << true << false;
        QTest::newRow("no device at all") << false << false;
        QTest::newRow("devices unreadable") << true << true;
    }

    void deleteAccountWithoutThisComputersDevice()
    {
        QFETCH(bool, withDevice);
        QFETCH(bool, lookupFails);
        TestAccount::Options options;
        options.withDevice = withDevice;
        auto me = account(options);
        QString told;
        if (withDevice) {
            // Another computer of the account, seen more lately than the one set up first.
            const Json other = me->insert(QStringLiteral("devices"), Json{{"user_id", me->userId.toStdString()},
                                                                          {"last_seen", "2026-03-18T11:59:00Z"}});
            QVERIFY(other.is_object());
            told = QString::fromStdString(other["id"].get<std::string>()).toUpper();
            me->defaults->remove(QStringLiteral("device_id"));
        }
        Login session(*m_standIn, *me);
        QSignalSpy signedOut(session.auth.get(), &MacAuthService::signedOut);
        MacSettingsViewModel viewModel(services(*me, session.auth.get()));
        const qsizetype callsBefore = m_standIn->functionCalls().size();
        if (lookupFails)
            m_standIn->fail(QStringLiteral("/rest/v1/devices"), "GET", 500);

        QCoro::waitFor(viewModel.performDeleteAccount());
        QStringList calls;
        for (const StandIn::FunctionCall& call : m_standIn->functionCalls().mid(callsBefore)) {
            calls << QStringLiteral("%1 %2").arg(call.name).arg(call.status);
            if (call.name == QLatin1String("dying-breath"))
                QCOMPARE(QString::fromStdString(call.body.value("device_id", std::string())).toUpper(), told);
        }
        if (lookupFails) {
            QVERIFY2(viewModel.profileError().startsWith(MacSettingsViewModel::partnersNotToldText({})),
                     qPrintable(viewModel.profileError()));
            QVERIFY(!viewModel.isDeleting());
            QCOMPARE(calls, QStringList());
            QCOMPARE(signedOut.count(), 0);
            QVERIFY(row(*me, QStringLiteral("users"), QStringLiteral("id"), me->userId).is_object());
            return;
        }
        QCOMPARE(viewModel.profileError(), QString());
        QCOMPARE(signedOut.count(), 1);
        QStringList expected{QStringLiteral("delete-account 200")};
        if (withDevice)
            expected.prepend(QStringLiteral("dying-breath 200"));
        QCOMPARE(calls.filter(QRegularExpression(QStringLiteral("^(dying-breath|delete-account) "))), expected);
    }

    void aFailedDeletionLeavesEverythingAsItWas_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("error");
        QTest::newRow("no such function") << "/elsewhere" << "Not found";
        QTest::newRow("no reply") << "unreachable" << "refused";
        QTest::newRow("partners not told")
            << "" << "Your partners couldn't be told, so your account was not deleted: Service unavailable (armed failure 500)";
    }

    void aFailedDeletionLeavesEverythingAsItWas()
    {
        QFETCH(QString, backend);
        QFETCH(QString, error);
        auto me = account();
        // A client over the same stored session, pointed where no such function answers.
        const QString url = backend == QLatin1String("unreachable") ? unreachableURL() : m_standIn->backendURL() + backend;
        if (backend.isEmpty())
            m_standIn->fail(QStringLiteral("/functions/v1/dying-breath"), "POST", 500);
        BackendClient elsewhere(url, m_standIn->anonKey(), me->keychainAccount);
        Login session(*m_standIn, *me);
        QSignalSpy signedOut(session.auth.get(), &MacAuthService::signedOut);
        MacSettingsViewModel::Services s = services(*me, session.auth.get());
        s.client = &elsewhere;
        MacSettingsViewModel viewModel(s);

        QCoro::waitFor(viewModel.performDeleteAccount());
        QVERIFY2(viewModel.profileError().contains(error), qPrintable(viewModel.profileError()));
        QVERIFY(!viewModel.isDeleting());
        QCOMPARE(signedOut.count(), 0);
        QCOMPARE(me->defaults->string(QStringLiteral("user_id")), std::optional<QString>(me->userId));
        QVERIFY(row(*me, QStringLiteral("users"), QStringLiteral("id"), me->userId).is_object());
    }
};

QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
