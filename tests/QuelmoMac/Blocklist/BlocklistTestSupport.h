#pragma once

// A signed-in user of the running stand-in with this machine registered, and the view model over
// that user's session, shared settings and a DNS proxy manager of a private configuration folder.

#include <BackendClient.h>
#include <Blocklist/MacBlocklistViewModel.h>
#include <DNSProxyManager.h>
#include <SharedDefaults.h>
#include <StandInClient.h>
#include <SystemConfigStore.h>

#include <QObject>
#include <QTemporaryDir>

#include <memory>

namespace quelmo::test {

class BlocklistAccount {
public:
    // Signs a new guest in through the application's own client and registers this machine.
    BlocklistAccount(const StandInProcess& standIn, StandInClient& control);

    bool isReady() const { return m_ready; }
    QString error() const { return m_error; }

    BackendClient& client() { return *m_client; }
    SharedDefaults& defaults() { return *m_defaults; }
    DNSProxyManager& proxy() { return *m_proxy; }
    // Where this account's DNS proxy configuration is saved, as the daemon reads it.
    QString systemConfigDir() const { return m_store->directory(); }
    // The users row id and this machine's devices row id, as UUID text in upper case.
    QString userId() const { return m_userId; }
    QString deviceId() const { return m_deviceId; }
    QString clientId() const { return m_clientId; }
    QString code() const { return m_code; }
    // The session as the stand-in's own test client uses it.
    User user() const;

    // A view model over this account; `retryDelay` replaces the second of the retry.
    MacBlocklistViewModel::Services services() const;

    // Rows written with this account's session; the stored row, or an empty object.
    Json insert(const QString& table, Json row);
    Json row(const QString& table, const QString& id);
    // Another device of this user.
    QString addDevice(const Json& extra = Json::object());

private:
    const StandInProcess& m_standIn;
    QTemporaryDir m_dir;
    std::unique_ptr<BackendClient> m_client;
    std::unique_ptr<SharedDefaults> m_defaults;
    std::unique_ptr<SystemConfigStore> m_store;
    std::unique_ptr<DNSProxyManager> m_proxy;
    QString m_userId;
    QString m_deviceId;
    QString m_clientId;
    QString m_code;
    bool m_ready = false;
    QString m_error;
};

// What the stand-in saw and will do, through its control API.
class StandInControl {
public:
    explicit StandInControl(StandInClient& client)
        : m_client(client)
    {
    }

    // The writes to tables and functions under `pathPrefix`, oldest first.
    Json writes(const QString& pathPrefix) const;
    // The bodies posted to "agh-update-client".
    QList<Json> pushes() const;
    void forgetWrites();
    // The next `count` requests after `skip` to `path` with `method` answer `status`.
    void fail(const QString& path, const QByteArray& method, int status = 500, int count = 1, int skip = 0);
    void forgetFaults();
    Json resolver(const QString& clientId) const;

private:
    StandInClient& m_client;
};

// The time stamp the backend would have written `days` ago.
std::string daysAgo(int days);
QStringList domainsOf(const QList<CustomRule>& rules);

// The base of the view model's test cases: one stand-in for the case, and for each test a new
// user with this machine registered and a view model over them.
class BlocklistTestCase : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<StandInProcess> m_standIn;
    std::unique_ptr<StandInClient> m_client;
    std::unique_ptr<StandInControl> m_control;
    std::unique_ptr<BlocklistAccount> m_account;
    std::unique_ptr<MacBlocklistViewModel> m_model;

    MacBlocklistViewModel& model() { return *m_model; }
    BlocklistAccount& account() { return *m_account; }

    CustomRule storeRule(const char* domain, Json extra = Json::object());
    BlockedService storeService(const char* id, const char* name, Json extra = Json::object());
    // A partner watching this user; `status` "active" or "pending". Returns the partner's id.
    QString addPartner(const char* status = "active");
    // Loads everything as the window does.
    void loadAll();
    // A load with an entry on pushes the list to the resolver on its own, some time after: waits
    // until the stand-in has the `loadPushes` expected, then forgets every write so far.
    void forgetWritesAfterLoadPushes(int loadPushes);
    // This user's alerts of a type, oldest first, and the recipients of one.
    Json alertsOf(const char* type);
    Json recipientsOf(const Json& alert);

protected slots:
    void initTestCase();
    void init();
    void cleanup();
};

} // namespace quelmo::test
