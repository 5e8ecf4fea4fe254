#include "StandInPeople.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTest>
#include <QUrlQuery>
#include <QUuid>

using namespace quelmo;
using namespace std::chrono_literals;

QString textOf(const Json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

bool waitUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

Json signInGuest(BackendClient& client, const Json& profile)
{
    const auto session = QCoro::waitFor(client.auth().signInAnonymously());
    if (!session.ok())
        qFatal("anonymous sign-in failed: %s", qPrintable(session.error));
    Json row{{"auth_id", session.value->user.id.toStdString()}, {"is_guest", true}};
    row.update(profile);
    const BackendResult stored =
        QCoro::waitFor(client.from(QStringLiteral("users")).insert(row).select().single().execute());
    if (!stored.ok())
        qFatal("users row refused: %s", qPrintable(stored.error));
    return stored.json;
}

Json TestPerson::insert(const QString& table, const Json& rows) const
{
    const BackendResult result = QCoro::waitFor(client->from(table).insert(rows).select().execute());
    if (!result.ok() || !result.json.is_array() || result.json.empty())
        qFatal("insert into %s failed: %s", qPrintable(table), qPrintable(result.error));
    return result.json[0];
}

void TestPerson::update(const QString& table, const QString& id, const Json& changes) const
{
    const BackendResult result = QCoro::waitFor(client->from(table).update(changes).eq(QStringLiteral("id"), id).execute());
    if (!result.ok())
        qFatal("update of %s failed: %s", qPrintable(table), qPrintable(result.error));
}

Json TestPerson::addDevice(const QString& name, bool connected, const std::optional<QDateTime>& lastSeen) const
{
    Json row{{"user_id", userId.toStdString()}, {"device_name", name.toStdString()}, {"platform", "macos"},
             {"tunnel_connected", connected}, {"notifications_enabled", true}};
    if (lastSeen)
        row["last_seen"] = timestampText(*lastSeen).toStdString();
    return insert(QStringLiteral("devices"), row);
}

StandInPeople::StandInPeople()
    : m_process(std::make_unique<test::StandInProcess>())
    , m_run(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    if (m_process->isReady())
        HttpSession::addTrustedCaFile(m_process->caFile());
}

StandInPeople::~StandInPeople() = default;

bool StandInPeople::isReady() const
{
    return m_process->isReady();
}

QString StandInPeople::error() const
{
    return m_process->error();
}

Json StandInPeople::signInTheApplication(const QString& folder, const QString& name)
{
    // The screens make their own view models over the process's client and shared settings.
    qputenv("QUELMO_CONFIG", QFile::encodeName(m_process->writeConfigFile(QDir(folder).filePath(QStringLiteral("quelmo.conf")))));
    const Json me = signInGuest(BackendClient::shared(), Json{{"display_name", name.toStdString()}});
    SharedDefaults::shared().setString(QStringLiteral("user_id"), textOf(me, "id").toUpper());
    return me;
}

Json StandInPeople::signInTheDemoUser(const QString& folder)
{
    qputenv("QUELMO_CONFIG", QFile::encodeName(m_process->writeConfigFile(QDir(folder).filePath(QStringLiteral("quelmo.conf")))));
    control("POST", QStringLiteral("/control/demo/alerts"));
    return signInThePageUser();
}

Json StandInPeople::signInThePageUser()
{
    // The sign-in page hands its session to the application's callback address, as a browser would.
    HttpSession session(5s, 10s);
    QNetworkRequest page(QUrl(m_process->backendURL() + QStringLiteral("/login?provider=google")));
    page.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const HttpResponse reply = QCoro::waitFor(session.send(page, "GET"));
    const QUrlQuery callback(QUrl::fromEncoded(reply.header("Location")));
    const auto signedIn = QCoro::waitFor(BackendClient::shared().auth().setSession(
        callback.queryItemValue(QStringLiteral("access_token")), callback.queryItemValue(QStringLiteral("refresh_token"))));
    if (!signedIn.ok())
        qFatal("the demo user's sign-in failed: %s", qPrintable(signedIn.error));
    const BackendResult me = QCoro::waitFor(BackendClient::shared()
                                                .from(QStringLiteral("users"))
                                                .select()
                                                .eq(QStringLiteral("auth_id"), signedIn.value->user.id)
                                                .single()
                                                .execute());
    if (!me.ok())
        qFatal("the demo user has no users row: %s", qPrintable(me.error));
    SharedDefaults::shared().setString(QStringLiteral("user_id"), textOf(me.json, "id").toUpper());
    return me.json;
}

TestPerson StandInPeople::signUp(const QString& name, const std::optional<QString>& email)
{
    TestPerson person;
    person.client = std::make_unique<BackendClient>(m_process->backendURL(), m_process->anonKey(),
                                                    QStringLiteral("partners-%1-%2").arg(m_run).arg(++m_people));
    Json profile{{"display_name", name.toStdString()}};
    if (email)
        profile["email"] = email->toStdString();
    const Json stored = signInGuest(*person.client, profile);
    person.userId = textOf(stored, "id").toUpper();
    person.code = textOf(stored, "accountability_code");
    person.dir = std::make_unique<QTemporaryDir>();
    person.defaults = std::make_unique<SharedDefaults>(person.dir->filePath(QStringLiteral("shared.plist")));
    person.defaults->setString(QStringLiteral("user_id"), person.userId);
    return person;
}

void linkPartner(BackendClient& partnerClient, const QString& partnerId, const QString& watchedId,
                 const QString& watchedCode, const char* status)
{
    const BackendResult found = QCoro::waitFor(partnerClient.from(QStringLiteral("users"))
                                                   .select(QStringLiteral("id"))
                                                   .eq(QStringLiteral("accountability_code"), watchedCode)
                                                   .single()
                                                   .execute());
    if (!found.ok())
        qFatal("code lookup failed: %s", qPrintable(found.error));
    const BackendResult added = QCoro::waitFor(partnerClient.from(QStringLiteral("partnerships"))
                                                   .insert(Json{{"protected_id", watchedId.toStdString()},
                                                                {"partner_id", partnerId.toStdString()},
                                                                {"status", status}})
                                                   .execute());
    if (!added.ok())
        qFatal("partnership refused: %s", qPrintable(added.error));
}

void StandInPeople::link(const TestPerson& partner, const TestPerson& watched)
{
    linkPartner(*partner.client, partner.userId, watched.userId, watched.code);
}

void StandInPeople::failNext(const QByteArray& method, const QString& path, int count)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("method"), QString::fromLatin1(method));
    query.addQueryItem(QStringLiteral("path"), path);
    query.addQueryItem(QStringLiteral("count"), QString::number(count));
    query.addQueryItem(QStringLiteral("status"), QStringLiteral("503"));
    control("POST", QStringLiteral("/control/faults?") + query.toString(QUrl::FullyEncoded));
}

void StandInPeopleTestCase::initTestCase()
{
    m_standIn = std::make_unique<StandInPeople>();
    QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
}

void StandInPeopleTestCase::cleanupTestCase()
{
    m_standIn.reset();
}

HttpResponse StandInPeople::control(const QByteArray& verb, const QString& pathAndQuery) const
{
    HttpSession session(5s, 10s);
    const QNetworkRequest request(QUrl(m_process->controlURL() + pathAndQuery));
    const HttpResponse response = QCoro::waitFor(session.send(request, verb));
    if (!response.isSuccess())
        qFatal("control %s failed: %d", qPrintable(pathAndQuery), response.status);
    return response;
}
