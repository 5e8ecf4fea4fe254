#pragma once

// The running stand-in with people signed in to it, as the tests of the partners, a partner's
// screens and the dashboard need them: each with their own backend client, users row, invite
// code and shared settings holding "user_id".

#include <BackendClient.h>
#include <HttpSession.h>
#include <Models/Json.h>
#include <SharedDefaults.h>
#include <StandInProcess.h>

#include <QDateTime>
#include <QObject>
#include <QTemporaryDir>

#include <memory>

struct TestPerson {
    std::unique_ptr<quelmo::BackendClient> client;
    QString userId; // upper-case text, as the session service stores it
    QString code;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<quelmo::SharedDefaults> defaults;

    // Inserts rows as this person and returns the first stored one (fails the test run on error).
    quelmo::Json insert(const QString& table, const quelmo::Json& rows) const;
    // Changes this person's rows of `table` with `id`.
    void update(const QString& table, const QString& id, const quelmo::Json& changes) const;
    // A devices row of this person.
    quelmo::Json addDevice(const QString& name, bool connected, const std::optional<QDateTime>& lastSeen = {}) const;
};

// Signs `client` in as a new anonymous user and stores that user's guest `users` row, with
// `profile`'s columns besides; the stored row (fails the test run when refused).
quelmo::Json signInGuest(quelmo::BackendClient& client, const quelmo::Json& profile);

// Makes the person signed in on `partnerClient` (users row `partnerId`) watch `watchedId` the
// way the application does: a lookup by the watched person's code, then the insert with `status`
// ("active" or "pending").
void linkPartner(quelmo::BackendClient& partnerClient, const QString& partnerId, const QString& watchedId,
                 const QString& watchedCode, const char* status = "active");

class StandInPeople {
public:
    StandInPeople();
    ~StandInPeople();

    bool isReady() const;
    QString error() const;
    const quelmo::test::StandInProcess& process() const { return *m_process; }

    // The process's own backend client and shared settings as the application's: the application's
    // settings file (written in `folder`) points at this stand-in, and a guest named `name` is
    // signed in on the shared client, its id stored as "user_id"; its users row.
    quelmo::Json signInTheApplication(const QString& folder, const QString& name);
    // As above, signed in as the user of the stand-in's web sign-in page, with the demo's two
    // partners, alerts and notes (POST /control/demo/alerts); that user's users row.
    quelmo::Json signInTheDemoUser(const QString& folder);
    // Signs the shared client in again as the user of the web sign-in page (after a sign-out),
    // its id stored as "user_id"; its users row.
    quelmo::Json signInThePageUser();
    // An anonymous user with a users row named `name`.
    TestPerson signUp(const QString& name, const std::optional<QString>& email = {});
    // Makes `partner` watch `watched` the way the application does (a lookup by code, then the insert).
    void link(const TestPerson& partner, const TestPerson& watched);
    // Fails the next backend request(s) of `method` on `path` ("/rest/v1/devices").
    void failNext(const QByteArray& method, const QString& path, int count = 1);
    // A call to its control API ("/control/requests"); fails the test run when refused.
    quelmo::HttpResponse control(const QByteArray& verb, const QString& pathAndQuery) const;

private:
    std::unique_ptr<quelmo::test::StandInProcess> m_process;
    int m_people = 0;
    const QString m_run;
};

// The base of test cases over one such stand-in, started before their first test and stopped
// after their last.
class StandInPeopleTestCase : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<StandInPeople> m_standIn;

protected slots:
    void initTestCase();
    void cleanupTestCase();
};

// Waits until `done` holds, driving the event loop; false after `ms`.
bool waitUntil(const std::function<bool()>& done, int ms = 10000);

// Text of a JSON string member.
QString textOf(const quelmo::Json& row, const char* key);
