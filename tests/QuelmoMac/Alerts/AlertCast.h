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
    QString code;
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
        for (const Person* partner : {&alex, &bea})
            linkPartner(*partner->client, partner->id, owner.id, owner.code);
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
        const quelmo::Json row = signInGuest(*p.client, profile);
        p.id = QString::fromStdString(row.at("id").get<std::string>()).toUpper();
        p.code = QString::fromStdString(row.at("accountability_code").get<std::string>());
        return p;
    }
};
