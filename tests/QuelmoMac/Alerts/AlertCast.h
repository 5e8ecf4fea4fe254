#pragma once

// The people and alerts of the alert tests, on the running stand-in: Olivia owns the alerts,
// which go to her partners Alex and Bea; Sam watches nobody. Each person signs in with a client
// of their own.

#include <BackendClient.h>
#include <ShellTestSupport.h>
#include <StandInPeople.h>

#include <QCoroTask>

#include <memory>

struct Person {
    std::unique_ptr<quelmo::BackendClient> client;
    QString id; // users row id, upper case
    QUuid uuid() const { return QUuid(id); }
};

class AlertCast {
public:
    // Starts the stand-in in folders of this test's own, signs the four in and makes Alex and Bea
    // Olivia's partners.
    bool start()
    {
        isolateTestEnvironment();
        if (!standIn.start())
            return false;
        owner = person(QStringLiteral("owner"), "Olivia Stone");
        alex = person(QStringLiteral("alex"), "Alex", "fox");
        bea = person(QStringLiteral("bea"), std::nullopt);
        sam = person(QStringLiteral("sam"), "Sam");
        // A partner is added through Olivia's code: looked up first, then the row.
        const auto code = check(QCoro::waitFor(owner.client->from(QStringLiteral("users"))
                                                   .select(QStringLiteral("accountability_code"))
                                                   .eq(QStringLiteral("id"), owner.id)
                                                   .single()
                                                   .execute()));
        const QString ownerCode = QString::fromStdString(code.json.at("accountability_code").get<std::string>());
        for (Person* partner : {&alex, &bea}) {
            check(QCoro::waitFor(partner->client->from(QStringLiteral("users"))
                                     .select(QStringLiteral("id"))
                                     .eq(QStringLiteral("accountability_code"), ownerCode)
                                     .single()
                                     .execute()));
            check(QCoro::waitFor(partner->client->from(QStringLiteral("partnerships"))
                                     .insert(quelmo::Json{{"protected_id", owner.id.toStdString()},
                                                          {"partner_id", partner->id.toStdString()},
                                                          {"status", "active"}})
                                     .execute()));
        }
        return true;
    }

    // An alert of Olivia's (with this id, when given) that went to Alex and Bea.
    QUuid newAlert(const QString& id = {})
    {
        quelmo::Json alert{{"user_id", owner.id.toStdString()}, {"alert_type", "tunnel_disabled"}, {"severity", "critical"}};
        if (!id.isEmpty())
            alert["id"] = id.toStdString();
        const auto created =
            check(QCoro::waitFor(owner.client->from(QStringLiteral("alerts")).insert(alert).select().single().execute()));
        const std::string alertId = created.json.at("id").get<std::string>();
        for (const Person* partner : {&alex, &bea})
            check(QCoro::waitFor(owner.client->from(QStringLiteral("alert_recipients"))
                                     .insert(quelmo::Json{{"alert_id", alertId}, {"partner_id", partner->id.toStdString()}})
                                     .execute()));
        return QUuid(QString::fromStdString(alertId));
    }

    StandIn standIn;
    Person owner;
    Person alex;
    Person bea;
    Person sam;

private:
    static const quelmo::BackendResult& check(const quelmo::BackendResult& result)
    {
        if (!result.ok())
            qFatal("stand-in: %s", qPrintable(result.error));
        return result;
    }

    Person person(const QString& account, std::optional<const char*> displayName, const char* avatar = nullptr)
    {
        Person p;
        p.client = std::make_unique<quelmo::BackendClient>(standIn.backendURL(), standIn.anonKey(),
                                                           QStringLiteral("alerts-") + account);
        quelmo::Json profile = quelmo::Json::object();
        if (displayName)
            profile["display_name"] = *displayName;
        if (avatar)
            profile["avatar_id"] = avatar;
        p.id = QString::fromStdString(signInGuest(*p.client, profile).at("id").get<std::string>()).toUpper();
        return p;
    }
};
