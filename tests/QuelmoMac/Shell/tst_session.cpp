/*
 * Tests MacAuthService end to end against a backend that initTestCase starts once for all tests:
 * restoring a session at launch, browser and guest sign-in through MacAppDelegate callbacks,
 * restoring this machine's device registration, sign-out, and the protection setup run by
 * MacDNSSetupViewModel. init builds a fresh chain for each test: a BackendClient under a new
 * keychain account, SharedDefaults and SystemConfigStore in a temporary directory, the DNS proxy
 * and content filter managers over that store, and a scripted extension manager behind the
 * activator. services() wires them into the service, and cleanup tears them down in reverse.
 * Outcomes are read back through stored(), which reads SharedDefaults, and through queries on
 * backend rows.
 */
#include "ShellTestSupport.h"

#include <BackendClient.h>
#include <DnsPeers.h>
#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <DeviceKeychain.h>
#include <ExtensionManager.h>
#include <HttpSession.h>
#include <Logger.h>
#include <MacAppDelegate.h>
#include <MacAuthService.h>
#include <MacDNSSetupViewModel.h>
#include <SharedDefaults.h>
#include <SystemConfigStore.h>
#include <SystemExtensionActivator.h>
#include <ApplicationService.h>
#include <PrivateBus.h>
#include <UserNotifications.h>

#include <Models/Json.h>

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

using namespace quelmo;

namespace {

// Keys of the app-group store. kDeviceId is also the entry name passed to DeviceKeychain.
const QString kUserId = QStringLiteral("user_id");
const QString kDeviceId = QStringLiteral("device_id");
const QString kAghClientId = QStringLiteral("agh_client_id");

} // namespace

// Each test gets its own backend client (its own stored session), app-group store, system
// configurations and activator; the stand-in runs once for all of them.
class TestSession : public QObject {
    Q_OBJECT

    std::unique_ptr<StandIn> m_standIn;
    // Incremented in init, so each test gets its own keychain account, and therefore its own
    // stored session, and unique sign-in emails.
    int m_clientCount = 0;
    // Shared by m_client and relaunchedClient, so a relaunched client finds the session that
    // m_client stored.
    QString m_keychainAccount;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<BackendClient> m_client;
    std::unique_ptr<SharedDefaults> m_defaults;
    std::unique_ptr<SystemConfigStore> m_store;
    std::unique_ptr<DNSProxyManager> m_proxy;
    std::unique_ptr<ContentFilterManager> m_filter;
    std::unique_ptr<ScriptedExtensionManager> m_extensions;
    std::unique_ptr<SystemExtensionActivator> m_activator;
    std::unique_ptr<FlushToolRecorder> m_flushTool;
    std::unique_ptr<MacAuthService> m_service;

    // Wires a MacAuthService to this test's store, managers and activator around the given client.
    // The fixed host name makes the device names the service writes predictable, for example "Test
    // Machine".
    MacAuthService::Services services(BackendClient* client)
    {
        MacAuthService::Services s;
        s.client = client;
        s.defaults = m_defaults.get();
        s.proxy = m_proxy.get();
        s.filter = m_filter.get();
        s.activator = m_activator.get();
        s.settings = m_standIn->settings();
        s.hostName = [] { return QStringLiteral("Test Machine"); };
        return s;
    }

    // A second client over the same stored session: the application at its next launch.
    std::unique_ptr<BackendClient> relaunchedClient() const
    {
        return std::make_unique<BackendClient>(m_standIn->backendURL(), m_standIn->anonKey(), m_keychainAccount);
    }

    // Yields nullopt when the key is absent. This is distinct from a stored empty string, which
    // the client-id tests rely on.
    std::optional<QString> stored(const QString& key) const { return m_defaults->string(key); }
    // Non-string JSON, such as null or a missing key, gives an empty string.
    static QString text(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

    // Inserts through the signed-in client and returns the row as the backend stored it, including
    // its generated id. A failed insert aborts the whole run, since no later check could mean
    // anything.
    Json insertDevice(Json row)
    {
        const auto reply = QCoro::waitFor(m_client->from(QStringLiteral("devices")).insert(row).select().single().execute());
        if (!reply.ok())
            qFatal("cannot insert a device: %s", qPrintable(reply.error));
        return reply.json;
    }

    // Gives an empty Json when the row is missing or the query fails.
    Json device(const QString& id)
    {
        const auto reply = QCoro::waitFor(m_client->from(QStringLiteral("devices")).select().eq(QStringLiteral("id"), id).single().execute());
        return reply.ok() ? reply.json : Json();
    }

    // A macOS devices row for the stored user, marked connected with a stop_reason set, so the
    // tests can see a restore clear both. agh_client_id is left out entirely when aghClientId is
    // nullopt.
    Json macRow(const QString& createdAt, std::optional<QString> aghClientId, const QString& name = QStringLiteral("Desk"))
    {
        Json row = Json::object();
        row["user_id"] = stored(kUserId).value_or(QString()).toStdString();
        row["platform"] = "macos";
        row["device_name"] = name.toStdString();
        row["tunnel_connected"] = true;
        row["stop_reason"] = "config_disabled";
        row["created_at"] = createdAt.toStdString();
        if (aghClientId)
            row["agh_client_id"] = aghClientId->toStdString();
        return row;
    }

    // An empty error string from signInAsGuest means success, and the users row id must then be
    // stored.
    void signInAsGuest()
    {
        QCOMPARE(QCoro::waitFor(m_service->signInAsGuest()), QString());
        QVERIFY(stored(kUserId));
    }

    // The callback URL the web sign-in page sends the browser to, for the given page address.
    QUrl callbackFrom(QUrl page, const QString& email)
    {
        // Adds the email to the page's query and fetches the page without following redirects. The
        // 302's Location header is the app callback URL that the browser would open, with its
        // tokens and state. Any other status aborts the run.
        QUrlQuery query(page);
        query.addQueryItem(QStringLiteral("email"), email);
        page.setQuery(query);
        QNetworkRequest request(page);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        const HttpResponse response = QCoro::waitFor(HttpSession::shared().get(request));
        if (response.status != 302)
            qFatal("sign-in page answered %d", response.status);
        return QUrl::fromEncoded(response.header("Location"));
    }

    static QUrl withState(QUrl url, const std::optional<QString>& state)
    {
        // Removes every state item and then adds the given one, so nullopt leaves the callback
        // with no state at all.
        QUrlQuery query(url);
        query.removeAllQueryItems(QStringLiteral("state"));
        if (state)
            query.addQueryItem(QStringLiteral("state"), *state);
        url.setQuery(query);
        return url;
    }

private slots:
    void initTestCase()
    {
        // Isolates the environment before the backend starts, so neither this test's files nor its
        // backend touch the user's own.
        isolateTestEnvironment();
        m_standIn = std::make_unique<StandIn>();
        QVERIFY2(m_standIn->start(), "the stand-in did not start");
    }

    void cleanupTestCase()
    {
        // Clears the current service before the backend goes. Tests set the current service to
        // objects they own.
        MacAuthService::setCurrent(nullptr);
        m_standIn.reset();
    }

    void init()
    {
        // Order matters: the store comes before the proxy, the proxy before the filter (which
        // takes both), and the extension manager before the activator. All of them come before
        // m_service, which keeps pointers to them.
        m_keychainAccount = QStringLiteral("session-test-%1").arg(++m_clientCount);
        m_dir = std::make_unique<QTemporaryDir>();
        m_client = relaunchedClient();
        m_defaults = std::make_unique<SharedDefaults>(m_dir->filePath(QStringLiteral("group.plist")));
        m_store = std::make_unique<SystemConfigStore>(m_dir->filePath(QStringLiteral("system")));
        m_proxy = std::make_unique<DNSProxyManager>(*m_store);
        m_filter = std::make_unique<ContentFilterManager>(*m_store, *m_proxy);
        m_extensions = std::make_unique<ScriptedExtensionManager>();
        m_activator = std::make_unique<SystemExtensionActivator>(*m_extensions);
        m_flushTool = std::make_unique<FlushToolRecorder>(m_dir->filePath(QStringLiteral("flush.log")));
        m_service = std::make_unique<MacAuthService>(services(m_client.get()));
        // The keychain entry is removed by kDeviceId alone, not per account, so an id left by an
        // earlier test is cleared here.
        QCoro::waitFor(DeviceKeychain::remove(kDeviceId));
    }

    void cleanup()
    {
        // Reverse of construction: the service goes first because it points at everything else,
        // and the temporary directory goes last because the store, defaults and flush log live in
        // it.
        m_service.reset();
        m_activator.reset();
        m_extensions.reset();
        m_filter.reset();
        m_proxy.reset();
        m_store.reset();
        m_defaults.reset();
        m_client.reset();
        m_flushTool.reset();
        m_dir.reset();
    }

    // ---- launch ----

    void checkSessionWithoutStoredSession()
    {
        // A new service is loading until checkSession runs. With no stored session, checkSession
        // ends loading unauthenticated, stores no user id and submits no extension requests.
        QVERIFY(m_service->isLoading());
        QSignalSpy authenticated(m_service.get(), &MacAuthService::isAuthenticatedChanged);
        QCoro::waitFor(m_service->checkSession());
        QVERIFY(!m_service->isAuthenticated());
        QVERIFY(!m_service->isLoading());
        QCOMPARE(m_service->currentUserID(), std::nullopt);
        QVERIFY(!stored(kUserId));
        QCOMPARE(m_extensions->submitted().size(), 0);
    }

    void checkSessionRestoresAStoredGuestSession_data()
    {
        // An empty storedClientId writes nothing. "<empty>" writes an empty string, and any other
        // value is written as it stands.
        QTest::addColumn<bool>("clientIdStored");
        QTest::addColumn<QString>("storedClientId");
        QTest::newRow("set up before: no restore") << true << "kept-client";
        QTest::newRow("not set up: this machine's row restored") << false << "";
        // The DNS proxy cannot serve with an empty id: it is no set-up.
        QTest::newRow("an empty client id is restored") << false << "<empty>";
    }

    // Signs in, adds a Mac row with a client id, drops the stored user id, and then launches a
    // second service on a new client with the same keychain account, as a relaunch would.
    void checkSessionRestoresAStoredGuestSession()
    {
        QFETCH(bool, clientIdStored);
        QFETCH(QString, storedClientId);
        signInAsGuest();
        const auto userId = m_service->currentUserID();
        insertDevice(macRow(QStringLiteral("2025-01-01T10:00:00Z"), QStringLiteral("mac-client")));
        m_defaults->remove(kUserId);
        if (!storedClientId.isEmpty())
            m_defaults->setString(kAghClientId, storedClientId == QLatin1String("<empty>") ? QString() : storedClientId);

        auto client = relaunchedClient();
        MacAuthService relaunched(services(client.get()));
        std::optional<bool> onboardedWhenLoaded;
        // Records onboardingComplete at the moment loading changes, to show that the restore
        // result is published before the window leaves its loading view.
        connect(&relaunched, &MacAuthService::isLoadingChanged, this,
                [&] { onboardedWhenLoaded = relaunched.onboardingComplete(); });
        QCoro::waitFor(relaunched.checkSession());
        QVERIFY(relaunched.isAuthenticated());
        QVERIFY(relaunched.isGuest());
        QVERIFY(!relaunched.isLoading());
        QCOMPARE(relaunched.currentUserID(), userId);
        QVERIFY(stored(kUserId)); // the users row was found again
        // The window leaves its loading view with the restore's outcome already published.
        QCOMPARE(onboardedWhenLoaded, std::optional<bool>(true));
        // A kept non-empty client id means setup already happened, so nothing is adopted: no
        // device id and no extension requests. Otherwise the Mac row is adopted and two activation
        // requests are submitted.
        QCOMPARE(stored(kDeviceId).has_value(), !clientIdStored);
        QCOMPARE(m_extensions->submitted().size(), clientIdStored ? 0 : 2);
    }

    void missingUserRowIsReported()
    {
        signInAsGuest();
        const QString earlier = *stored(kUserId);
        // Deletes the users row, so resolving the table id finds none. It must log one message
        // with the auth id and keep the earlier stored id.
        QVERIFY(QCoro::waitFor(m_client->from(QStringLiteral("users")).deleteRows().eq(QStringLiteral("id"), earlier).execute()).ok());
        LogCapture log;
        QCoro::waitFor(m_service->resolveUserTableID(*m_service->currentUserID()));
        const QString prefix = QStringLiteral("[MacAuthService] Failed to resolve user table ID for auth %1: ")
                                   .arg(uuidText(*m_service->currentUserID()));
        QCOMPARE(log.messages().size(), 1);
        QVERIFY2(log.messages().first().startsWith(prefix), qPrintable(log.messages().first()));
        QCOMPARE(stored(kUserId), earlier);
    }

    // ---- browser and guest sign-in ----

    void browserCallbackNeedsThePendingState_data()
    {
        // Variants 0 and 5 must sign in. Variants 1 to 4 remove or forge state, cancel the pending
        // sign-in, or drop the refresh token, and each of those must be refused.
        QTest::addColumn<int>("variant");
        QTest::newRow("matching state signs in") << 0;
        QTest::newRow("no state") << 1;
        QTest::newRow("another state") << 2;
        QTest::newRow("no sign-in pending") << 3;
        QTest::newRow("access token alone") << 4;
        QTest::newRow("refresh token first signs in") << 5;
    }

    void browserCallbackNeedsThePendingState()
    {
        QFETCH(int, variant);
        // The delegate routes callbacks to the current service, so it is set before routing.
        MacAuthService::setCurrent(m_service.get());
        MacAppDelegate delegate({m_client.get(), m_defaults.get(), nullptr});
        QSignalSpy handled(&delegate, &MacAppDelegate::signInCallbackHandled);

        const QUrl page = m_service->beginBrowserSignIn(QStringLiteral("google"));
        QCOMPARE(page.path(), QStringLiteral("/login"));
        QCOMPARE(QUrlQuery(page).queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
        const QString email = QStringLiteral("person%1@quelmo.test").arg(m_clientCount);
        QUrl callback = callbackFrom(page, email);
        QCOMPARE(callback.scheme(), QStringLiteral("quelmo-mac"));
        QCOMPARE(callback.host(), QStringLiteral("auth-callback"));

        if (variant == 1)
            callback = withState(callback, std::nullopt);
        else if (variant == 2)
            callback = withState(callback, QStringLiteral("forged"));
        else if (variant == 3)
            m_service->cancelBrowserSignIn();
        else if (variant == 4) {
            QUrlQuery query(callback);
            query.removeAllQueryItems(QStringLiteral("refresh_token"));
            callback.setQuery(query);
        } else if (variant == 5) {
            // FullyEncoded keeps each item as it was encoded, so reversing the items does not
            // re-encode them. Reversal puts state first, which shows the order of the parameters
            // does not matter.
            auto items = QUrlQuery(callback).queryItems(QUrl::FullyEncoded);
            std::reverse(items.begin(), items.end());
            QUrlQuery reversed;
            reversed.setQueryItems(items);
            callback.setQuery(reversed);
            QVERIFY(callback.query().startsWith(QLatin1String("state=")));
        }

        delegate.routeURL(callback);
        // For refused variants, processEvents lets any queued handling run before the checks. No
        // sign-in happens and no handled signal is emitted.
        if (variant != 0 && variant != 5) {
            QCoreApplication::processEvents();
            QVERIFY(!m_service->isAuthenticated());
            QCOMPARE(handled.count(), 0);
            return;
        }
        QTRY_COMPARE(handled.count(), 1);
        QCOMPARE(handled.first().first().toBool(), true);
        QVERIFY(m_service->isAuthenticated());
        QVERIFY(!m_service->isGuest());
        QVERIFY(!m_service->isBrowserSignInPending());
        QVERIFY(stored(kUserId));
        const auto row = QCoro::waitFor(m_client->from(QStringLiteral("users")).select().eq(QStringLiteral("id"), *stored(kUserId)).single().execute());
        QCOMPARE(QString::fromStdString(row.json.value("email", std::string())), email);
        // The users row must hold the email given to the page and, compared in upper case, the
        // auth id of the new session.
        QCOMPARE(QString::fromStdString(row.json.value("auth_id", std::string())).toUpper(), uuidText(*m_service->currentUserID()));

        // The same callback again is refused: the pending sign-in was used up.
        m_service->setOnboardingComplete(false);
        delegate.routeURL(callback);
        QCoreApplication::processEvents();
        QCOMPARE(handled.count(), 1);
    }

    // The sign-in page goes to the desktop's opener. When there is none, or it finds no browser,
    // the address is published for the person to open by hand, and the callback of that page
    // still signs in. The address (with its state) never reaches a log.
    void browserSignInWithoutABrowser_data()
    {
        // The opener is the body of the xdg-open script. Empty means no script, "exit 3" fails,
        // and the third writes its first argument to a file named after the script with ".url"
        // added.
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("opens");
        QTest::newRow("no opener") << QString() << false;
        QTest::newRow("the opener finds no browser") << QStringLiteral("exit 3") << false;
        // The address, then a line end that says it is all there.
        QTest::newRow("the opener hands it to a browser") << QStringLiteral("printf '%s\\n' \"$1\" > \"$0.url\"") << true;
    }

    void browserSignInWithoutABrowser()
    {
        QFETCH(QString, opener);
        QFETCH(bool, opens);
        // PATH is narrowed to this directory alone and BROWSER is unset, so only the scripted
        // opener, or none, can be found. The scope guard restores both when the test returns.
        QTemporaryDir bin;
        const QString script = bin.filePath(QStringLiteral("xdg-open"));
        if (!opener.isEmpty()) {
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n" + opener.toUtf8() + "\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const QByteArray path = qgetenv("PATH"), browser = qgetenv("BROWSER");
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            qputenv("BROWSER", browser);
        });
        qputenv("PATH", bin.path().toLocal8Bit());
        qunsetenv("BROWSER");

        MacAuthService::setCurrent(m_service.get());
        MacAppDelegate delegate({m_client.get(), m_defaults.get(), nullptr});
        QSignalSpy handled(&delegate, &MacAppDelegate::signInCallbackHandled);
        LogCapture log;
        // openBrowserSignIn succeeds and marks the sign-in pending whether or not an opener then
        // manages to open the page.
        QVERIFY(m_service->openBrowserSignIn(QStringLiteral("google")));
        QVERIFY(m_service->isBrowserSignInPending());
        if (opens) {
            // The file appears before the opener has written to it: wait for the whole address.
            const auto written = [&] {
                QFile url(script + QStringLiteral(".url"));
                return url.open(QIODevice::ReadOnly) ? url.readAll() : QByteArray();
            };
            // Reading stops only at the trailing newline, so a partly written address is never
            // parsed.
            QTRY_VERIFY(written().endsWith('\n'));
            QCOMPARE(QUrlQuery(QUrl::fromEncoded(written().trimmed())).queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
            // Waits 100 ms so that a manual address published late would still be caught by the
            // check that it stays empty.
            QTest::qWait(100);
            QCOMPARE(m_service->manualSignInAddress(), QString());
            return;
        }
        QTRY_VERIFY(!m_service->manualSignInAddress().isEmpty());
        const QUrl page(m_service->manualSignInAddress());
        QCOMPARE(page.path(), QStringLiteral("/login"));
        QCOMPARE(QUrlQuery(page).queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
        const QString state = QUrlQuery(page).queryItemValue(QStringLiteral("state"));
        QVERIFY(!state.isEmpty());

        // The person opened it elsewhere; the page's callback comes back and signs in.
        delegate.routeURL(callbackFrom(page, QStringLiteral("nobrowser%1@quelmo.test").arg(m_clientCount)));
        QTRY_COMPARE(handled.count(), 1);
        QCOMPARE(handled.first().first().toBool(), true);
        QVERIFY(m_service->isAuthenticated());
        QCOMPARE(m_service->manualSignInAddress(), QString());
        // The state would let anyone who saw it complete the sign-in, so no captured log line may
        // contain it.
        for (const QString& line : log.messages())
            QVERIFY2(!line.contains(state), qPrintable(line));
    }

    // The browser came back while the backend cannot be reached: the screen waiting for it is told.
    void aCallbackTheBackendCannotTakeIsReported()
    {
        // A separate keychain account keeps this client from disturbing the session stored by
        // m_client.
        BackendClient unreachable(unreachableURL(), m_standIn->anonKey(), m_keychainAccount + QStringLiteral("-unreachable"));
        MacAuthService service(services(&unreachable));
        MacAuthService::setCurrent(&service);
        MacAppDelegate delegate({&unreachable, m_defaults.get(), nullptr});
        QSignalSpy failed(&service, &MacAuthService::operationFailed);
        QSignalSpy handled(&delegate, &MacAppDelegate::signInCallbackHandled);
        // The callback is built by hand with dummy tokens and the genuine pending state, so it
        // passes the state check and then fails at the unreachable backend.
        const QUrl page = service.beginBrowserSignIn(QStringLiteral("google"));
        QUrl callback(QStringLiteral("quelmo-mac://auth-callback"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("access_token"), QStringLiteral("a"));
        query.addQueryItem(QStringLiteral("refresh_token"), QStringLiteral("r"));
        query.addQueryItem(QStringLiteral("state"), QUrlQuery(page).queryItemValue(QStringLiteral("state")));
        callback.setQuery(query);
        delegate.routeURL(callback);
        // 20 s allows for the network failure to surface.
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 20000);
        QCOMPARE(failed.first().at(0).toString(), QStringLiteral("handleAuthCallback"));
        QVERIFY(!failed.first().at(1).toString().isEmpty());
        QTRY_COMPARE(handled.count(), 1);
        QCOMPARE(handled.first().first().toBool(), false);
        QVERIFY(!service.isAuthenticated());
        // Puts m_service back as current, because the local service is destroyed when the test
        // returns.
        MacAuthService::setCurrent(m_service.get());
    }

    // A session ended elsewhere (a global sign-out on another device): the next request finds it
    // refused, and this machine signs out with a message. Protection stays as it was and no
    // report goes out: nobody chose to stop it.
    void aSessionEndedElsewhereSignsOutHere()
    {
        signInAsGuest();
        // Setting a client id and a device id lets the test show that both are cleared by the
        // sign-out.
        m_defaults->setString(kAghClientId, QStringLiteral("client-ended"));
        m_defaults->setString(kDeviceId, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        // The proxy is enabled so the test can show that the sign-out leaves it on.
        QCOMPARE(QCoro::waitFor(m_proxy->enable()), QString());
        const int reportsBefore = m_standIn->dyingBreathReports().size();
        QSignalSpy signedOut(m_service.get(), &MacAuthService::signedOut);

        // Ends every session of this user at the backend with a raw global logout, bypassing the
        // service, as another device would.
        const QString token = m_client->auth().currentSession()->accessToken;
        const HttpResponse ended = QCoro::waitFor(
            Transport::http().post(m_client->transport().request("/auth/v1/logout?scope=global", token), {}));
        QVERIFY2(ended.isSuccess(), qPrintable(QString::number(ended.status)));

        // The next request made with the ended session is refused, and that refusal is what signs
        // this machine out.
        QCoro::waitFor(m_service->resolveUserTableID(*m_service->currentUserID()));
        QTRY_VERIFY(!m_service->isAuthenticated());
        QCOMPARE(signedOut.count(), 1);
        QCOMPARE(m_service->sessionEndedMessage(), QStringLiteral("Your session has ended. Please sign in again."));
        QCOMPARE(m_service->currentUserID(), std::nullopt);
        // All three identifiers are cleared, yet the proxy stays enabled and no stop report is
        // added.
        QVERIFY(!stored(kUserId) && !stored(kAghClientId) && !stored(kDeviceId));
        QVERIFY(m_proxy->isEnabled());
        QCOMPARE(m_standIn->dyingBreathReports().size(), reportsBefore);

        // Signing in again clears the message.
        signInAsGuest();
        QCOMPARE(m_service->sessionEndedMessage(), QString());
    }

    void callbacksOfOtherHostsAreNotSignIns()
    {
        MacAuthService::setCurrent(m_service.get());
        MacAppDelegate delegate({m_client.get(), m_defaults.get(), nullptr});
        const QUrl callback = callbackFrom(m_service->beginBrowserSignIn(QStringLiteral("apple")), QStringLiteral("apple@quelmo.test"));
        // The genuine callback query is placed on a wrong host and then on a wrong scheme. Neither
        // may sign in, and the pending sign-in must survive both.
        for (const char* replacement : {"quelmo-mac://other", "https://auth-callback"}) {
            QUrl url(QString::fromLatin1(replacement));
            url.setQuery(callback.query());
            delegate.routeURL(url);
        }
        QCoreApplication::processEvents();
        QVERIFY(!m_service->isAuthenticated());
        QVERIFY(m_service->isBrowserSignInPending());
    }

    void callbackOpenedByALauncherSignsIn()
    {
        MacAuthService::setCurrent(m_service.get());
        MacAppDelegate delegate({m_client.get(), m_defaults.get(), nullptr});
        // A private D-Bus; the test is skipped or fails through QUELMO_REQUIRE_BUS when none can
        // start. The named connection "app" is dropped by the scope guard on return.
        PrivateBus bus;
        QUELMO_REQUIRE_BUS(bus);
        const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("app")); });
        ApplicationService service(QDBusConnection::connectToBus(bus.address(), QStringLiteral("app")));
        QVERIFY(service.registerService());
        delegate.applicationDidFinishLaunching(&service);
        QSignalSpy handled(&delegate, &MacAppDelegate::signInCallbackHandled);

        const QUrl callback = callbackFrom(m_service->beginBrowserSignIn(QStringLiteral("apple")),
                                           QStringLiteral("handed%1@quelmo.test").arg(m_clientCount));
        // The callback arrives through the registered ApplicationService on the bus, as a launcher
        // would hand it over, rather than through routeURL.
        QVERIFY(handOverUrl(callback, bus.address()));
        QTRY_COMPARE(handled.count(), 1);
        QVERIFY(m_service->isAuthenticated());
    }

    void pushTokenIsKeptAndSentToThisMachinesRow()
    {
        signInAsGuest();
        MacAppDelegate delegate({m_client.get(), m_defaults.get(), nullptr});
        QCOMPARE(MacAppDelegate::deviceTokenHex(QByteArray("\x0a\xff", 2)), QStringLiteral("0aff"));

        // With no device id stored yet, the token is only kept in the app-group store.
        delegate.didRegisterForRemoteNotifications(QByteArray("\x0a\xff", 2)); // no row yet: kept only here
        QCOMPARE(stored(QStringLiteral("apns_token")), QStringLiteral("0aff"));

        const Json row = insertDevice(macRow(QStringLiteral("2025-01-01T10:00:00Z"), QStringLiteral("mac-client")));
        const QString deviceId = QString::fromStdString(row["id"].get<std::string>()).toUpper();
        m_defaults->setString(kDeviceId, deviceId);
        // A 32-byte token gives 64 hex characters. Once a device id is stored, the token is also
        // written to that device's row.
        const QByteArray token = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        delegate.didRegisterForRemoteNotifications(token);
        QCOMPARE(stored(QStringLiteral("apns_token"))->size(), 64);
        QTRY_COMPARE(text(device(deviceId)["apns_token"]), QString::fromLatin1(token.toHex()));
    }

    void remoteNotificationsReportThatNoPushServiceExists()
    {
        UserNotifications notifications;
        MacAppDelegate delegate({m_client.get(), m_defaults.get(), &notifications});
        LogCapture log;
        notifications.registerForRemoteNotifications();
        // Registration fails with the error published by UserNotifications, which is logged, and
        // no token is stored.
        QTRY_VERIFY(log.contains(QStringLiteral("Failed to register for remote notifications: ")
                                 + QString::fromLatin1(UserNotifications::remoteNotificationsError)));
        QVERIFY(!stored(QStringLiteral("apns_token")));
    }

    void guestSignIn()
    {
        QSignalSpy authenticated(m_service.get(), &MacAuthService::isAuthenticatedChanged);
        signInAsGuest();
        QVERIFY(m_service->isAuthenticated());
        QVERIFY(m_service->isGuest());
        QVERIFY(!m_service->onboardingComplete());
        // A guest sign-in emits isAuthenticatedChanged exactly once and creates a users row marked
        // as guest.
        QCOMPARE(authenticated.count(), 1);
        const auto row = QCoro::waitFor(m_client->from(QStringLiteral("users")).select().eq(QStringLiteral("id"), *stored(kUserId)).single().execute());
        QVERIFY(row.ok());
        QCOMPARE(row.json.value("display_name", std::string()), std::string("Guest"));
        QCOMPARE(row.json.value("is_guest", false), true);
        QCOMPARE(m_extensions->submitted().size(), 0); // a guest restores no device
    }

    // ---- device registration restore ----

    void restoreAdoptsTheKeychainRowOrTheNewestMacRow_data()
    {
        QTest::addColumn<bool>("keychainNamesOlderRow");
        QTest::newRow("keychain id wins over a newer row") << true;
        QTest::newRow("newest macOS row without keychain id") << false;
    }

    void restoreAdoptsTheKeychainRowOrTheNewestMacRow()
    {
        QFETCH(bool, keychainNamesOlderRow);
        signInAsGuest();
        // The older row has an empty name and the newer one is named Desk. A newer iOS row is
        // added as well and must be ignored because its platform is not macos.
        const Json older = insertDevice(macRow(QStringLiteral("2025-01-01T10:00:00Z"), QStringLiteral("older-client"), QString()));
        const Json newer = insertDevice(macRow(QStringLiteral("2025-06-01T10:00:00Z"), QStringLiteral("newer-client")));
        Json phone = macRow(QStringLiteral("2026-01-01T10:00:00Z"), QStringLiteral("phone-client"));
        phone["platform"] = "ios";
        insertDevice(phone);
        const Json& expected = keychainNamesOlderRow ? older : newer;
        const QString expectedId = QString::fromStdString(expected["id"].get<std::string>());
        // The keychain id is saved in lower case, while the store and keychain must end up with it
        // in upper case.
        if (keychainNamesOlderRow)
            QCoro::waitFor(DeviceKeychain::save(expectedId.toLower(), kDeviceId));

        QCoro::waitFor(m_service->restoreDeviceRegistration());

        QCOMPARE(stored(kAghClientId), QString::fromStdString(expected["agh_client_id"].get<std::string>()));
        QCOMPARE(stored(kDeviceId), expectedId.toUpper());
        QCOMPARE(QCoro::waitFor(DeviceKeychain::read(kDeviceId)), expectedId.toUpper());
        QVERIFY(m_service->onboardingComplete());
        const Json row = device(expectedId);
        QCOMPARE(row.value("tunnel_connected", true), false);
        QVERIFY(row["stop_reason"].is_null());
        // An adopted row with an empty name takes the host name, "Test Machine", while a named row
        // keeps Desk.
        QCOMPARE(QString::fromStdString(row.value("device_name", std::string())),
                 keychainNamesOlderRow ? QStringLiteral("Test Machine") : QStringLiteral("Desk"));
        // Activation is requested as the last step of the restore: two submissions, with the
        // activator left Activating.
        QCOMPARE(m_extensions->submitted().size(), 2); // activation requested as the last step
        QCOMPARE(m_activator->state(), SystemExtensionActivator::State::Activating);
    }

    void restoreAdoptsNothing_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("keychain row without client id; newest not tried") << 0;
        QTest::newRow("newest Mac row without client id; older not tried") << 1;
        QTest::newRow("only phones") << 2;
        QTest::newRow("no user row id") << 3;
    }

    void restoreAdoptsNothing()
    {
        QFETCH(int, variant);
        signInAsGuest();
        // Variant 0: the keychain names a Mac row without a client id, and a newer row with one
        // must not be tried instead. Variant 1: the newest Mac row lacks a client id, and the
        // older one must not be tried.
        if (variant == 0) {
            const Json bare = insertDevice(macRow(QStringLiteral("2025-01-01T10:00:00Z"), std::nullopt));
            insertDevice(macRow(QStringLiteral("2025-06-01T10:00:00Z"), QStringLiteral("newer-client")));
            QCoro::waitFor(DeviceKeychain::save(QString::fromStdString(bare["id"].get<std::string>()), kDeviceId));
        } else if (variant == 1) {
            insertDevice(macRow(QStringLiteral("2025-01-01T10:00:00Z"), QStringLiteral("older-client")));
            insertDevice(macRow(QStringLiteral("2025-06-01T10:00:00Z"), std::nullopt));
        } else {
            Json phone = macRow(QStringLiteral("2025-01-01T10:00:00Z"), QStringLiteral("phone-client"));
            phone["platform"] = "ios";
            insertDevice(phone);
            // Variant 3 has a usable Mac row, but the stored user id is removed, so the restore
            // has no user to query by.
            if (variant == 3) {
                insertDevice(macRow(QStringLiteral("2025-06-01T10:00:00Z"), QStringLiteral("mac-client")));
                m_defaults->remove(kUserId);
            }
        }
        QCoro::waitFor(m_service->restoreDeviceRegistration());
        QVERIFY(!stored(kAghClientId));
        QVERIFY(!stored(kDeviceId));
        QVERIFY(!m_service->onboardingComplete());
        QCOMPARE(m_extensions->submitted().size(), 0);
    }

    // ---- sign-out ----

    void signOutRemovesEverythingAndReportsTheStop()
    {
        signInAsGuest();
        const Json row = insertDevice(macRow(QStringLiteral("2025-01-01T10:00:00Z"), QStringLiteral("mac-client")));
        const QString deviceId = QString::fromStdString(row["id"].get<std::string>()).toUpper();
        QCoro::waitFor(m_service->restoreDeviceRegistration());
        QCOMPARE(stored(kDeviceId), deviceId);
        // These two keys are set only so the test can show that sign-out removes them as well.
        m_defaults->setString(QStringLiteral("apns_token"), QStringLiteral("0aff"));
        m_defaults->setString(QStringLiteral("avatar_id"), QStringLiteral("ghost"));
        QCOMPARE(QCoro::waitFor(m_proxy->enable()), QString());
        QCOMPARE(QCoro::waitFor(m_filter->enable()), QString());
        const int reportsBefore = m_standIn->dyingBreathReports().size();
        QSignalSpy signedOut(m_service.get(), &MacAuthService::signedOut);

        QCOMPARE(QCoro::waitFor(m_service->signOut()), QString());

        // All five app-group keys must be gone, along with the keychain device id.
        for (const char* key : {"user_id", "device_id", "agh_client_id", "apns_token", "avatar_id"})
            QVERIFY2(!stored(QString::fromLatin1(key)), key);
        QCOMPARE(QCoro::waitFor(DeviceKeychain::read(kDeviceId)), std::nullopt);
        QVERIFY(!m_service->isAuthenticated());
        QVERIFY(!m_service->isGuest());
        QVERIFY(!m_service->onboardingComplete());
        QCOMPARE(m_service->currentUserID(), std::nullopt);
        QCOMPARE(signedOut.count(), 1);
        QVERIFY(!m_proxy->isEnabled() && !m_filter->isEnabled());
        QVERIFY(!m_store->loadNow(SystemConfigKind::DNSProxy).configuration->enabled);
        QVERIFY(!m_store->loadNow(SystemConfigKind::ContentFilter).configuration->enabled);
        // The sign-out disables both managers by force, and that path runs the flush tool zero
        // times.
        QCOMPARE(m_flushTool->runs(), 0); // the forced disable flushes nothing

        // The stop report is sent asynchronously. Its body has exactly three keys and carries only
        // the anonymous key, with no user token.
        QTRY_COMPARE(m_standIn->dyingBreathReports().size(), reportsBefore + 1);
        const StandIn::FunctionCall report = m_standIn->dyingBreathReports().last();
        QCOMPARE(report.body.size(), size_t(3));
        QCOMPARE(report.body.value("device_id", std::string()), deviceId.toStdString());
        QCOMPARE(report.body.value("stop_reason", std::string()), std::string("user_initiated"));
        QCOMPARE(report.body.value("severity", std::string()), std::string("critical"));
        QVERIFY(report.apikeyHeader);
        QVERIFY(!report.userToken); // the anonymous key alone, never the session being revoked

        // The session is gone at the backend too: the next launch finds none.
        auto client = relaunchedClient();
        MacAuthService relaunched(services(client.get()));
        QCoro::waitFor(relaunched.checkSession());
        QVERIFY(!relaunched.isAuthenticated());
    }

    void signOutWithoutDeviceSendsNoReport()
    {
        signInAsGuest();
        const int reportsBefore = m_standIn->dyingBreathReports().size();
        // A leftover keychain entry with no device id in the store: sign-out removes the entry and
        // has no device to report.
        QCoro::waitFor(DeviceKeychain::save(QStringLiteral("leftover"), kDeviceId));
        QCOMPARE(QCoro::waitFor(m_service->signOut()), QString());
        QVERIFY(!m_service->isAuthenticated());
        QCOMPARE(QCoro::waitFor(DeviceKeychain::read(kDeviceId)), std::nullopt);
        // A report, were one sent, would be on its way by the time a new sign-in completes.
        signInAsGuest();
        QCOMPARE(m_standIn->dyingBreathReports().size(), reportsBefore);
    }

    void failedSignOutKeepsTheSessionAndTheIdentifiers()
    {
        signInAsGuest();
        m_defaults->setString(kDeviceId, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        m_defaults->setString(kAghClientId, QStringLiteral("mac-client"));
        QCoro::waitFor(DeviceKeychain::save(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), kDeviceId));
        QCOMPARE(QCoro::waitFor(m_proxy->enable()), QString());
        QCOMPARE(QCoro::waitFor(m_filter->enable()), QString());
        const int reportsBefore = m_standIn->dyingBreathReports().size();

        // The same stored session, but the backend cannot be reached.
        BackendClient unreachable(unreachableURL(), m_standIn->anonKey(), m_keychainAccount);
        MacAuthService service(services(&unreachable));
        QCoro::waitFor(service.checkSession());
        QVERIFY(service.isAuthenticated());
        // The sign-out fails with a message and the service stays authenticated. Identifiers,
        // keychain entry, both managers and the report count are all left as they were.
        QVERIFY(!QCoro::waitFor(service.signOut()).isEmpty());
        QVERIFY(service.isAuthenticated());

        QVERIFY(stored(kDeviceId) && stored(kAghClientId) && stored(kUserId));
        QCOMPARE(QCoro::waitFor(DeviceKeychain::read(kDeviceId)), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        QVERIFY(m_proxy->isEnabled() && m_filter->isEnabled());
        QCOMPARE(m_standIn->dyingBreathReports().size(), reportsBefore);
    }

    // ---- protection setup step ----

    MacDNSSetupViewModel::Services setupServices(SharedDefaults* defaults = nullptr, BackendClient* client = nullptr)
    {
        // Null arguments fall back to this test's defaults and client. With the empty host name,
        // the device row is named "Linux computer", as enableProtectionEndToEnd asserts.
        MacDNSSetupViewModel::Services s;
        s.auth = m_service.get();
        s.proxy = m_proxy.get();
        s.filter = m_filter.get();
        s.client = client ? client : m_client.get();
        s.defaults = defaults ? defaults : m_defaults.get();
        s.settings = m_standIn->settings();
        s.hostName = [] { return QString(); };
        return s;
    }

    int provisionCalls() const
    {
        // Counts every agh-provision call recorded by m_standIn so far. Tests compare the count
        // before and after a run.
        int calls = 0;
        for (const auto& call : m_standIn->functionCalls())
            calls += call.name == QLatin1String("agh-provision");
        return calls;
    }

    QList<Json> myDevices()
    {
        // This user's devices rows. With no stored user id, the query uses an empty string and
        // matches nothing.
        const auto reply = QCoro::waitFor(m_client->from(QStringLiteral("devices")).select().eq(QStringLiteral("user_id"), stored(kUserId).value_or(QString())).execute());
        QList<Json> rows;
        for (const auto& row : reply.json)
            rows.append(row);
        return rows;
    }

    bool bothConfigurationsEnabled() const
    {
        // Reads both configurations from disk rather than from the managers, so the check covers
        // what was saved. The filter must also filter sockets, and the proxy must name its
        // provider bundle.
        const auto proxy = m_store->loadNow(SystemConfigKind::DNSProxy).configuration;
        const auto filter = m_store->loadNow(SystemConfigKind::ContentFilter).configuration;
        return proxy && proxy->enabled && filter && filter->enabled && filter->filterSockets
            && proxy->providerBundleIdentifier == QLatin1String("com.quelmo.mac.dnsproxy");
    }

private slots:
    void enableProtectionEndToEnd()
    {
        signInAsGuest();
        MacDNSSetupViewModel setup(setupServices());
        QSignalSpy completed(&setup, &MacDNSSetupViewModel::completed);
        QSignalSpy provisioning(&setup, &MacDNSSetupViewModel::isProvisioningChanged);
        const int callsBefore = provisionCalls();

        setup.enableProtection();
        // The flag is set synchronously inside enableProtection, before any reply comes back.
        QVERIFY(setup.isProvisioning()); // at once, before any reply
        QTRY_COMPARE(completed.count(), 1);
        QVERIFY(!setup.isProvisioning());
        // Exactly two changes: on at the start and off at the end.
        QCOMPARE(provisioning.count(), 2);
        QCOMPARE(setup.errorMessage(), QString());

        QCOMPARE(provisionCalls(), callsBefore + 1);
        QVERIFY(m_standIn->functionCalls().last().userToken); // provisioned as the signed-in user
        const QString clientId = stored(kAghClientId).value_or(QString());
        QVERIFY(!clientId.isEmpty());
        const QList<Json> devices = myDevices();
        QCOMPARE(devices.size(), 1);
        const Json& row = devices.first();
        QCOMPARE(QString::fromStdString(row["agh_client_id"].get<std::string>()), clientId);
        QCOMPARE(row.value("platform", std::string()), std::string("macos"));
        QCOMPARE(row.value("device_name", std::string()), std::string("Linux computer"));
        QCOMPARE(row.value("tunnel_connected", false), true);
        const QString deviceId = QString::fromStdString(row["id"].get<std::string>()).toUpper();
        QCOMPARE(stored(kDeviceId), deviceId);
        QCOMPARE(QCoro::waitFor(DeviceKeychain::read(kDeviceId)), deviceId);
        QVERIFY(bothConfigurationsEnabled());
        QVERIFY(m_proxy->isEnabled() && m_filter->isEnabled());
        QVERIFY(m_service->onboardingComplete());

        // A second run reuses what the first stored: no new client id, no second row.
        QCOMPARE(QCoro::waitFor(m_proxy->forceDisable()), QString());
        QCoro::waitFor(setup.runEnableProtection());
        QCOMPARE(completed.count(), 2);
        QCOMPARE(provisionCalls(), callsBefore + 1);
        QCOMPARE(myDevices().size(), 1);
        QVERIFY(bothConfigurationsEnabled());
    }

    void enableProtectionSkipsWhatIsStored_data()
    {
        QTest::addColumn<bool>("clientIdStored");
        QTest::addColumn<bool>("deviceIdStored");
        QTest::addColumn<QString>("storedClientId");
        QTest::newRow("client id kept from a failed run: registers with it") << true << false << "kept-client";
        QTest::newRow("device id alone: a new client id, no new row") << false << true << "";
        QTest::newRow("both restored at sign-in: configurations only") << true << true << "kept-client";
        // The DNS proxy cannot serve with an empty id: it counts as none.
        QTest::newRow("an empty client id is provisioned anew") << false << true << "<empty>";
    }

    void enableProtectionSkipsWhatIsStored()
    {
        QFETCH(bool, clientIdStored);
        QFETCH(bool, deviceIdStored);
        QFETCH(QString, storedClientId);
        signInAsGuest();
        // Same encoding as the restore data: an empty storedClientId writes nothing, and "<empty>"
        // writes an empty string, which the setup treats as absent and provisions again.
        if (!storedClientId.isEmpty())
            m_defaults->setString(kAghClientId, storedClientId == QLatin1String("<empty>") ? QString() : storedClientId);
        if (deviceIdStored)
            m_defaults->setString(kDeviceId, QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        MacDNSSetupViewModel setup(setupServices());
        const int callsBefore = provisionCalls();
        QCoro::waitFor(setup.runEnableProtection());
        QCOMPARE(setup.errorMessage(), QString());
        QCOMPARE(provisionCalls(), callsBefore + (clientIdStored ? 0 : 1));
        const QList<Json> devices = myDevices();
        // A row is inserted only when no device id was stored, and it then carries the kept client
        // id.
        QCOMPARE(devices.size(), deviceIdStored ? 0 : 1);
        if (!deviceIdStored)
            QCOMPARE(devices.first().value("agh_client_id", std::string()), std::string("kept-client"));
        QCOMPARE(stored(kDeviceId).has_value(), true);
        QVERIFY(!stored(kAghClientId).value_or(QString()).isEmpty());
        QVERIFY(bothConfigurationsEnabled());
        QVERIFY(m_service->onboardingComplete());
    }

    // Without the content filter, DNS over HTTPS walks around the proxy: its failure is shown and
    // setup is not done.
    void enableProtectionStopsWhenTheFilterCannotBeEnabled()
    {
        signInAsGuest();
        // A folder where the filter's configuration file belongs: it can be neither read nor saved.
        QVERIFY(QDir().mkpath(m_store->directory() + QStringLiteral("/contentfilter.json/blocked")));
        MacDNSSetupViewModel setup(setupServices());
        QSignalSpy completed(&setup, &MacDNSSetupViewModel::completed);
        QCoro::waitFor(setup.runEnableProtection());
        QVERIFY(!setup.errorMessage().isEmpty());
        QVERIFY(!setup.isProvisioning());
        QCOMPARE(completed.count(), 0);
        QVERIFY(!m_service->onboardingComplete());
        QVERIFY(m_proxy->isEnabled());
        QVERIFY(!m_filter->isEnabled());
        // Removes the directory so it cannot affect later tests' stores.
        QVERIFY(QDir(m_store->directory() + QStringLiteral("/contentfilter.json")).removeRecursively());
    }

    void enableProtectionFailures_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("clientIdKept");
        // Each row gives a variant, the prefix of the expected message (empty for no prefix
        // check), and whether a client id is left stored afterwards.
        QTest::newRow("no user row id") << 0 << QStringLiteral("Not signed in. Please sign in first.") << true;
        QTest::newRow("not signed in") << 1 << QString() << false;
        QTest::newRow("server address unusable") << 2 << QStringLiteral("Invalid server URL.") << false;
        QTest::newRow("proxy configuration cannot be saved") << 3 << QStringLiteral("Cannot write ") << true;
    }

    void enableProtectionFailures()
    {
        QFETCH(int, variant);
        QFETCH(QString, message);
        QFETCH(bool, clientIdKept);
        auto services = setupServices();
        std::unique_ptr<BackendClient> signedOut;
        // Variant 1 uses a client under an unused keychain account, so no session exists. The
        // other variants sign in as a guest first.
        if (variant == 1) {
            signedOut = std::make_unique<BackendClient>(m_standIn->backendURL(), m_standIn->anonKey(),
                                                        m_keychainAccount + QStringLiteral("-nobody"));
            services.client = signedOut.get();
        } else {
            signInAsGuest();
        }
        if (variant == 0)
            m_defaults->remove(kUserId);
        if (variant == 2)
            services.settings.backendURL = QStringLiteral("not a url");
        // Variant 3 makes the store read-only for the run only. It is released right after, so
        // cleanup can remove the directory.
        std::unique_ptr<ReadOnlyDirectory> readOnly;
        if (variant == 3)
            readOnly = std::make_unique<ReadOnlyDirectory>(m_store->directory());

        MacDNSSetupViewModel setup(services);
        QSignalSpy completed(&setup, &MacDNSSetupViewModel::completed);
        QCoro::waitFor(setup.runEnableProtection());
        readOnly.reset();

        QVERIFY(!setup.isProvisioning());
        QVERIFY(!setup.errorMessage().isEmpty());
        if (!message.isEmpty())
            QVERIFY2(setup.errorMessage().startsWith(message), qPrintable(setup.errorMessage()));
        QCOMPARE(completed.count(), 0);
        QVERIFY(!m_service->onboardingComplete());
        QCOMPARE(stored(kAghClientId).has_value(), clientIdKept);
        // Only the unsaved proxy configuration (variant 3) fails after registration has stored a
        // device id.
        QCOMPARE(stored(kDeviceId).has_value(), variant == 3);
        QVERIFY(!m_proxy->isEnabled());
    }

    void enableProtectionWithoutTheSharedStore()
    {
        signInAsGuest();
        // A store with no file. Provisioning and both configurations still succeed, no devices row
        // is inserted, and setup completes.
        SharedDefaults absent;
        MacDNSSetupViewModel setup(setupServices(&absent));
        const int callsBefore = provisionCalls();
        QSignalSpy completed(&setup, &MacDNSSetupViewModel::completed);
        QCoro::waitFor(setup.runEnableProtection());
        QCOMPARE(setup.errorMessage(), QString());
        QCOMPARE(completed.count(), 1);
        QCOMPARE(provisionCalls(), callsBefore + 1);
        QCOMPARE(myDevices().size(), 0);
        QVERIFY(bothConfigurationsEnabled());
        QVERIFY(m_service->onboardingComplete());
    }

    // Against the real daemon: "protected" means the daemon serves. Switched on before this
    // machine has its client id (as the popover's switch does signed out), the daemon refuses and
    // says why; setup then provisions the id and starts it anew; switching off stops it.
    void theDaemonFollowsTheProtectionSwitch()
    {
        // QUELMO_BINARY_DIR names the build tree. The test is skipped when the daemon has not been
        // built there.
        const QString program = qEnvironmentVariable("QUELMO_BINARY_DIR") + QStringLiteral("/QuelmoDNSProxy/quelmo-dnsproxy");
        if (!QFileInfo::exists(program))
            QSKIP("the DNS proxy daemon is not built");
        signInAsGuest();

        // The daemon reads this test's app group and system configurations, as it reads the
        // console user's, and reports its state where this test's managers look.
        const quint16 port = testing::freeUdpPort();
        const QString stateDir = m_dir->filePath(QStringLiteral("state"));
        QVERIFY(QDir().mkpath(stateDir));
        const QString configPath = m_dir->filePath(QStringLiteral("dnsproxy.conf"));
        QFile config(configPath);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(m_standIn->configText());
        // Appends to the backend's settings a free UDP port to listen on and this test's store,
        // configuration directory and state directory.
        config.write(QStringLiteral("listen=127.0.0.1:%1\nsharedDefaultsFile=%2\nsystemConfigDir=%3\nflushTool=true\nproviderStateDir=%4\n")
                         .arg(port)
                         .arg(m_defaults->path(), m_store->directory(), stateDir)
                         .toUtf8());
        config.close();
        // Polls the daemon's state every 100 ms, so the status checks below follow the daemon.
        m_proxy->watchDaemonState(stateDir, std::chrono::milliseconds(100));
        // The content filter changes the host's firewall: its daemon is not run here, its report
        // stands in for it (this process as the daemon).
        QFile filterState(providerStateFile(stateDir, SystemConfigKind::ContentFilter));
        QVERIFY(filterState.open(QIODevice::WriteOnly));
        // Writes a Serving state for the content filter, stamped with this process's pid, so the
        // filter reads as serving without its daemon running.
        filterState.write(ProviderState{ProviderState::Status::Serving, {}, 0, QDateTime::currentDateTimeUtc()}.writtenBy(QCoreApplication::applicationPid()).toJson());
        filterState.close();
        m_filter->watchDaemonState(stateDir, std::chrono::milliseconds(100));
        QProcess daemon;
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(program, {QStringLiteral("--config"), configPath});
        QVERIFY(daemon.waitForStarted(10000));
        // Kills the daemon on every return path, QSKIP and failed checks included.
        const auto stopDaemon = qScopeGuard([&] {
            daemon.kill();
            daemon.waitForFinished(5000);
        });
        // Queries the daemon's port, and an answer counts only with status NOERROR.
        auto answers = [port] {
            return QCoro::waitFor(testing::kdig(port, QStringLiteral("www.quelmo.test"), QStringLiteral("A"), 2)).status
                == QLatin1String("NOERROR");
        };
        QTRY_COMPARE_WITH_TIMEOUT(m_proxy->daemonStatus(), QStringLiteral("stopped"), 20000);
        QCOMPARE(m_proxy->protectionStatus(), QStringLiteral("off"));

        // Switching on before any client id is stored: both managers are enabled, but the daemon
        // fails and refuses to answer.
        QCoro::waitFor(m_proxy->toggleProtection());
        QVERIFY(m_proxy->isEnabled() && m_filter->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(m_proxy->protectionStatus(), QStringLiteral("notRunning"), 20000);
        QCOMPARE(m_proxy->daemonStatus(), QStringLiteral("failed"));
        // The reason the user reads names none of the daemon's internals.
        QCOMPARE(m_proxy->notRunningReason(), QStringLiteral("Quelmo isn't set up on this computer yet: finish setting it up in its window."));
        QVERIFY(!answers());

        MacDNSSetupViewModel setup(setupServices());
        // Setup provisions the client id, after which the daemon reports protected and answers
        // queries.
        QCoro::waitFor(setup.runEnableProtection());
        QCOMPARE(setup.errorMessage(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_proxy->protectionStatus(), QStringLiteral("protected"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(answers(), 20000);

        const int reportsBefore = m_standIn->dyingBreathReports().size();
        // Switching off stops the daemon with a stated reason and sends one config_disabled report
        // for the stored device id. After that, queries stop being answered.
        QCoro::waitFor(m_proxy->toggleProtection());
        QVERIFY(!m_proxy->isEnabled() && !m_filter->isEnabled());
        QCOMPARE(m_proxy->protectionStatus(), QStringLiteral("off"));
        QTRY_COMPARE_WITH_TIMEOUT(m_proxy->daemonStatus(), QStringLiteral("stopped"), 20000);
        QCOMPARE(m_proxy->daemonReason(), QStringLiteral("protection is switched off"));
        QTRY_COMPARE_WITH_TIMEOUT(m_standIn->dyingBreathReports().size(), reportsBefore + 1, 20000);
        const auto report = m_standIn->dyingBreathReports().last().body;
        QCOMPARE(QString::fromStdString(report.value("device_id", std::string())).toUpper(), *stored(kDeviceId));
        QCOMPARE(report.value("stop_reason", std::string()), std::string("config_disabled"));
        QCOMPARE(report.value("severity", std::string()), std::string("critical"));
        QTRY_VERIFY_WITH_TIMEOUT(!answers(), 20000);
    }
};

QTEST_MAIN(TestSession) // the delegate registers fonts: a GUI application
#include "tst_session.moc"
