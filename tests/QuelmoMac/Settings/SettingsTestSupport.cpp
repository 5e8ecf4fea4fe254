#include "SettingsTestSupport.h"

#include <HttpSession.h>
#include <StandInPeople.h>

#include <QCoroTask>

using namespace quelmo;

std::unique_ptr<TestAccount> TestAccount::create(const StandIn& standIn, const Options& options)
{
    // Gives each account of its own a distinct keychain account, so two accounts in one run do not
    // share a session.
    static int accounts = 0;
    // qFatal does not return; the declared return type only lets the call sites write return
    // fail(...).
    auto fail = [](const QString& why) -> std::unique_ptr<TestAccount> {
        qFatal("no test account: %s", qPrintable(why));
    };
    auto account = std::make_unique<TestAccount>();
    if (options.processWide) {
        account->client = &BackendClient::shared();
        account->defaults = &SharedDefaults::shared();
        // The process-wide client's backend URL serves as its keychain account.
        account->keychainAccount = account->client->transport().backendURL();
    } else {
        account->keychainAccount = QStringLiteral("settings-test-%1").arg(++accounts);
        // The store file lives in a temporary directory owned by the account and goes away with
        // it.
        account->m_dir = std::make_unique<QTemporaryDir>();
        account->m_client = std::make_unique<BackendClient>(standIn.backendURL(), standIn.anonKey(), account->keychainAccount);
        account->m_defaults = std::make_unique<SharedDefaults>(account->m_dir->filePath(QStringLiteral("shared.plist")));
        account->client = account->m_client.get();
        account->defaults = account->m_defaults.get();
    }

    const Json user = signInGuest(*account->client, Json{{"display_name", options.displayName.toStdString()}});
    account->userId = QString::fromStdString(user["id"].get<std::string>()).toUpper();
    // Later code reads the user id from the store, so it is written before anything else uses the
    // account.
    account->defaults->setString(QStringLiteral("user_id"), account->userId);
    if (!options.withDevice)
        return account;

    Json device = Json{{"user_id", account->userId.toStdString()}, {"platform", "macos"}, {"device_name", "Work laptop"},
                       {"tunnel_connected", true}};
    if (options.withResolverClient) {
        // Called with the access token from the sign-in just done, so the function acts for this
        // user.
        const QNetworkRequest request = edgeFunctionRequest(standIn.backendURL(), standIn.anonKey(),
                                                            QStringLiteral("agh-provision"),
                                                            account->client->auth().currentSession()->accessToken);
        const HttpResponse provisioned = QCoro::waitFor(HttpSession::shared().post(request, "{}"));
        // Parsing without exceptions means a malformed body is rejected by the is_object check
        // instead of throwing.
        const Json reply = Json::parse(provisioned.body.toStdString(), nullptr, false);
        if (!provisioned.isSuccess() || !reply.is_object() || !reply.contains("client_id"))
            return fail(QStringLiteral("agh-provision answered %1").arg(provisioned.status));
        account->resolverClientId = QString::fromStdString(reply["client_id"].get<std::string>());
        device["agh_client_id"] = account->resolverClientId.toStdString();
    }
    const Json row = account->insert(QStringLiteral("devices"), device);
    // insert yields a null Json when the backend refuses the row.
    if (row.is_null())
        return fail(QStringLiteral("no devices row"));
    account->deviceId = QString::fromStdString(row["id"].get<std::string>()).toUpper();
    account->defaults->setString(QStringLiteral("device_id"), account->deviceId);
    // agh_client_id is written only when a resolver client was provisioned.
    if (!account->resolverClientId.isEmpty())
        account->defaults->setString(QStringLiteral("agh_client_id"), account->resolverClientId);
    return account;
}

std::unique_ptr<TestAccount> TestAccount::create(const StandIn& standIn)
{
    return create(standIn, Options{});
}

Json TestAccount::insert(const QString& table, Json row) const
{
    // single() asks for one object back, so result.json is the inserted row rather than an array.
    const BackendResult result = QCoro::waitFor(client->from(table).insert(std::move(row)).select().single().execute());
    return result.ok() ? result.json : Json();
}

Json TestAccount::select(const QString& table, const QString& column, const QString& value) const
{
    // Without single(), the result is the array of matching rows visible to this person's session.
    const BackendResult result = QCoro::waitFor(client->from(table).select().eq(column, value).execute());
    return result.ok() ? result.json : Json();
}
