#include "BlocklistTestSupport.h"

#include <Models/Json.h>
#include <ShellTestSupport.h>
#include <StandInPeople.h>

#include <QCoroTask>
#include <QTest>

namespace quelmo::test {

BlocklistAccount::BlocklistAccount(const StandInProcess& standIn, StandInClient& control)
    : m_standIn(standIn)
{
    // A static counter gives every account in the process its own client name: "blocklist-1",
    // "blocklist-2" and so on.
    static int accounts = 0;
    m_client = std::make_unique<BackendClient>(standIn.backendURL(), standIn.anonKey(),
                                               QStringLiteral("blocklist-%1").arg(++accounts));
    m_defaults = std::make_unique<SharedDefaults>(m_dir.filePath(QStringLiteral("shared.plist")));
    m_store = std::make_unique<SystemConfigStore>(m_dir.filePath(QStringLiteral("system")));
    m_proxy = std::make_unique<DNSProxyManager>(*m_store);

    // The order matters: provisioning sends the new session's access token, and the device row
    // carries the client id that provisioning returns.
    const Json user = signInGuest(*m_client, Json{{"display_name", "Guest"}});
    m_userId = s(user.value("id", Json())).toUpper();
    m_code = s(user.value("accountability_code", Json()));
    const Reply provisioned = control.post(QStringLiteral("/functions/v1/agh-provision"), Json::object(),
                                           m_client->auth().currentSession()->accessToken.toUtf8());
    m_clientId = s(provisioned.json().value("client_id", Json()));
    const Json device = insert(QStringLiteral("devices"), {{"user_id", m_userId.toStdString()},
                                                           {"agh_client_id", m_clientId.toStdString()},
                                                           {"tunnel_connected", true},
                                                           {"platform", "macos"},
                                                           {"device_name", "This Mac"}});
    m_deviceId = s(device.value("id", Json())).toUpper();
    // Any missing id marks the account not ready; the ids are still written to the defaults below,
    // empty or not.
    m_ready = !m_userId.isEmpty() && !m_clientId.isEmpty() && !m_deviceId.isEmpty();
    if (!m_ready)
        m_error = QStringLiteral("could not set up the user, the resolver client or the device");
    m_defaults->setString(QStringLiteral("user_id"), m_userId);
    m_defaults->setString(QStringLiteral("device_id"), m_deviceId);
    m_defaults->setString(QStringLiteral("agh_client_id"), m_clientId);
}

// The token and auth id are filled in only while a session exists; the user id comes from the
// stored value either way.
User BlocklistAccount::user() const
{
    User user;
    if (const auto session = m_client->auth().currentSession()) {
        user.accessToken = session->accessToken.toUtf8();
        user.authId = session->user.id;
    }
    user.id = m_userId;
    return user;
}

MacBlocklistViewModel::Services BlocklistAccount::services() const
{
    MacBlocklistViewModel::Services services;
    services.client = m_client.get();
    services.defaults = m_defaults.get();
    services.proxy = m_proxy.get();
    services.settings = Settings::defaults();
    services.settings.backendURL = m_standIn.backendURL();
    services.settings.anonKey = m_standIn.anonKey();
    services.settings.faviconBaseURL = m_standIn.faviconURL();
    services.retryDelay = std::chrono::milliseconds(1);
    return services;
}

// Blocks until the insert finishes and returns the inserted row, or an empty object on failure; a
// caller that reads "id" from that then gets an empty string.
Json BlocklistAccount::insert(const QString& table, Json row)
{
    const BackendResult result = QCoro::waitFor(m_client->from(table).insert(std::move(row)).select().single().execute());
    return result.ok() ? result.json : Json::object();
}

// Looks the row up by id and returns a null Json on failure, unlike insert's empty object.
Json BlocklistAccount::row(const QString& table, const QString& id)
{
    const BackendResult result =
        QCoro::waitFor(m_client->from(table).select().eq(QStringLiteral("id"), id).maybeSingle().execute());
    return result.ok() ? result.json : Json();
}

// user_id is set after copying extra, so it overrides any user_id given there; returns the new
// device's upper-cased id, or an empty string.
QString BlocklistAccount::addDevice(const Json& extra)
{
    Json values = extra;
    values["user_id"] = m_userId.toStdString();
    return s(insert(QStringLiteral("devices"), values).value("id", Json())).toUpper();
}

Json StandInControl::writes(const QString& pathPrefix) const
{
    return m_client.control("GET", QStringLiteral("/control/writes?path=") + pathPrefix).json();
}

// Collects the request body of every recorded write to the agh-update-client function.
QList<Json> StandInControl::pushes() const
{
    QList<Json> bodies;
    for (const Json& write : writes(QStringLiteral("/functions/v1/agh-update-client")))
        bodies << write["body"];
    return bodies;
}

void StandInControl::forgetWrites()
{
    m_client.control("DELETE", QStringLiteral("/control/writes"));
}

// The first arg fills %1 and %2 together, and the next three fill %3 to %5. For example,
// fail("/rest/v1/custom_rules", "POST", 500, 1, 0) posts to
// /control/faults?path=/rest/v1/custom_rules&method=POST&status=500&count=1&skip=0.
void StandInControl::fail(const QString& path, const QByteArray& method, int status, int count, int skip)
{
    m_client.control("POST", QStringLiteral("/control/faults?path=%1&method=%2&status=%3&count=%4&skip=%5")
                                 .arg(path, QString::fromLatin1(method))
                                 .arg(status)
                                 .arg(count)
                                 .arg(skip));
}

void StandInControl::forgetFaults()
{
    m_client.control("DELETE", QStringLiteral("/control/faults"));
}

Json StandInControl::resolver(const QString& clientId) const
{
    return m_client.control("GET", QStringLiteral("/control/resolver/") + clientId).json();
}

// Current UTC time minus the given number of days, as timestampText formats it; a negative count
// gives a future time.
std::string daysAgo(int days)
{
    return timestampText(QDateTime::currentDateTimeUtc().addDays(-days)).toStdString();
}

QStringList domainsOf(const QList<CustomRule>& rules)
{
    QStringList domains;
    for (const CustomRule& rule : rules)
        domains << rule.domain;
    return domains;
}

void BlocklistTestCase::initTestCase()
{
    isolateTestEnvironment();
    m_standIn = std::make_unique<StandInProcess>();
    QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
    // What reads the process's settings (the views' service icons) reads the stand-in's.
    qputenv("QUELMO_CONFIG", m_standIn->writeConfigFile().toUtf8());
    m_client = std::make_unique<StandInClient>(*m_standIn);
    m_control = std::make_unique<StandInControl>(*m_client);
}

void BlocklistTestCase::init()
{
    // Each test gets a new guest account. Faults and writes are cleared after the account and
    // model are built, so the setup's own requests never show up in writes().
    m_account = std::make_unique<BlocklistAccount>(*m_standIn, *m_client);
    QVERIFY2(m_account->isReady(), qPrintable(m_account->error()));
    m_model = std::make_unique<MacBlocklistViewModel>(m_account->services());
    m_control->forgetFaults();
    m_control->forgetWrites();
}

void BlocklistTestCase::cleanup()
{
    // The model goes first because it holds raw pointers into the account's client, defaults and
    // proxy.
    m_model.reset();
    m_account.reset();
}

CustomRule BlocklistTestCase::storeRule(const char* domain, Json extra)
{
    // user_id and domain are assigned after extra is passed in, so they override the same keys in
    // extra; a failed insert is decoded from an empty object.
    extra["user_id"] = str(account().userId());
    extra["domain"] = domain;
    return CustomRule::decode(account().insert(QStringLiteral("custom_rules"), extra));
}

BlockedService BlocklistTestCase::storeService(const char* id, const char* name, Json extra)
{
    extra["user_id"] = str(account().userId());
    extra["service_id"] = id;
    extra["service_name"] = name;
    return BlockedService::decode(account().insert(QStringLiteral("blocked_services"), extra));
}

// The partner gets its own client name from a separate counter and links through this account's
// code with the given status; returns the partner's upper-cased id.
QString BlocklistTestCase::addPartner(const char* status)
{
    // A partner joins through this user's code, as the backend allows it.
    static int partners = 0;
    BackendClient partner(m_standIn->backendURL(), m_standIn->anonKey(),
                          QStringLiteral("blocklist-partner-%1").arg(++partners));
    const QString partnerId = s(signInGuest(partner, Json{{"display_name", "Partner"}}).value("id", Json())).toUpper();
    linkPartner(partner, partnerId, account().userId(), account().code(), status);
    return partnerId;
}

// Runs the four fetches one after another, each finishing before the next starts.
void BlocklistTestCase::loadAll()
{
    QCoro::waitFor(model().fetchDevices());
    QCoro::waitFor(model().fetchRules());
    QCoro::waitFor(model().fetchServices());
    QCoro::waitFor(model().fetchLockdownState());
}

void BlocklistTestCase::forgetWritesAfterLoadPushes(int loadPushes)
{
    // Waits up to 30 s until exactly loadPushes pushes have been recorded, then clears them so the
    // test sees only the writes that come later.
    QTRY_COMPARE_WITH_TIMEOUT(m_control->pushes().size(), loadPushes, 30000);
    m_control->forgetWrites();
}

// Alerts of the given type for this account's user, oldest first, fetched with the user's own
// token.
Json BlocklistTestCase::alertsOf(const char* type)
{
    return m_client
        ->get(QStringLiteral("/rest/v1/alerts?alert_type=eq.%1&user_id=eq.%2&order=created_at.asc")
                  .arg(QLatin1String(type), account().userId()),
              account().user().accessToken)
        .json();
}

Json BlocklistTestCase::recipientsOf(const Json& alert)
{
    return m_client->get(QStringLiteral("/rest/v1/alert_recipients?alert_id=eq.") + s(alert["id"]), account().user().accessToken)
        .json();
}

} // namespace quelmo::test
