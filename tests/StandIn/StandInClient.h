#pragma once

// A small blocking HTTP client for the stand-in's own tests (the app's client has tests of its
// own against the stand-in).

#include "StandInProcess.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace quelmo::test {

using Json = nlohmann::ordered_json;

struct Reply {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    Json json() const { return Json::parse(body.toStdString(), nullptr, false); }
    QString message() const
    {
        const Json j = json();
        return j.is_object() && j.contains("message") ? QString::fromStdString(j["message"].get<std::string>()) : QString();
    }
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        }
        return {};
    }
};

// Waits for `done` with a generous limit, driving the event loop.
template <typename Signal, typename Object>
bool waitFor(Object* object, Signal signal, int ms = 30000)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(object, signal, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
    return timer.isActive();
}

inline QSslConfiguration trustingStandIn(const StandInProcess& standIn)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile ca(standIn.caFile());
    if (ca.open(QIODevice::ReadOnly))
        tls.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
    return tls;
}

struct User {
    QByteArray accessToken;
    QByteArray refreshToken;
    QString authId;
    QString id; // users row id
};

class StandInClient {
public:
    explicit StandInClient(const StandInProcess& standIn)
        : m_standIn(standIn)
    {
    }

    Reply send(const QByteArray& verb, const QString& pathOrUrl, const QByteArray& body = {},
               const QList<std::pair<QByteArray, QByteArray>>& headers = {}, const QByteArray& token = {},
               bool withApiKey = true)
    {
        const QString url = pathOrUrl.startsWith(QLatin1String("http")) ? pathOrUrl : m_standIn.backendURL() + pathOrUrl;
        QNetworkRequest request{QUrl(url, QUrl::StrictMode)};
        request.setSslConfiguration(trustingStandIn(m_standIn));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (withApiKey)
            request.setRawHeader("apikey", m_standIn.anonKey().toUtf8());
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        for (const auto& [k, v] : headers)
            request.setRawHeader(k, v);
        QNetworkReply* reply = m_manager.sendCustomRequest(request, verb, body);
        if (!reply->isFinished())
            waitFor(reply, &QNetworkReply::finished);
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.headers = reply->rawHeaderPairs();
        reply->deleteLater();
        return out;
    }

    Reply get(const QString& path, const QByteArray& token = {}, const QList<std::pair<QByteArray, QByteArray>>& headers = {})
    {
        return send("GET", path, {}, headers, token);
    }

    Reply post(const QString& path, const Json& body, const QByteArray& token = {},
               const QList<std::pair<QByteArray, QByteArray>>& headers = {})
    {
        return send("POST", path, QByteArray::fromStdString(body.dump()), headers, token);
    }

    Reply control(const QByteArray& verb, const QString& path)
    {
        return send(verb, m_standIn.controlURL() + path, {}, {}, {}, false);
    }

    // An anonymous auth user with a users row.
    User signUp(const QString& displayName = QStringLiteral("Someone"))
    {
        User user;
        const Reply session = post(QStringLiteral("/auth/v1/signup"), Json::object());
        const Json j = session.json();
        if (session.status != 200 || !j.is_object())
            return user;
        user.accessToken = QByteArray::fromStdString(j["access_token"].get<std::string>());
        user.refreshToken = QByteArray::fromStdString(j["refresh_token"].get<std::string>());
        user.authId = QString::fromStdString(j["user"]["id"].get<std::string>());
        const Reply row = post(QStringLiteral("/rest/v1/users?on_conflict=auth_id"),
                               {{"auth_id", user.authId.toUpper().toStdString()},
                                {"display_name", displayName.toStdString()},
                                {"is_guest", "true"}},
                               user.accessToken,
                               {{"Prefer", "return=representation,resolution=merge-duplicates"},
                                {"Accept", "application/vnd.pgrst.object+json"}});
        if (row.status == 201)
            user.id = QString::fromStdString(row.json()["id"].get<std::string>());
        return user;
    }

    // Makes `partner` the partner of `watched` the only way the stand-in allows: the partner
    // looks the watched user up by their code, then inserts the row. Returns it (empty on failure).
    Json link(const User& partner, const User& watched, const char* status = "active")
    {
        const Json own = get(QStringLiteral("/rest/v1/users?select=accountability_code&id=eq.") + watched.id,
                             watched.accessToken)
                             .json();
        if (!own.is_array() || own.empty() || !own[0]["accountability_code"].is_string())
            return Json::object();
        const QString code = QString::fromStdString(own[0]["accountability_code"].get<std::string>());
        get(QStringLiteral("/rest/v1/users?select=id&accountability_code=eq.") + code, partner.accessToken);
        return insert(QStringLiteral("partnerships"),
                      {{"protected_id", watched.id.toStdString()}, {"partner_id", partner.id.toStdString()},
                       {"status", status}},
                      partner);
    }

    // Inserts one row as `user` and returns it (empty object on failure).
    Json insert(const QString& table, const Json& row, const User& user)
    {
        const Reply r = post(QStringLiteral("/rest/v1/") + table, row, user.accessToken,
                             {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
        return r.status == 201 ? r.json() : Json::object();
    }

private:
    const StandInProcess& m_standIn;
    QNetworkAccessManager m_manager;
};

inline std::string str(const QString& s) { return s.toStdString(); }

// A JSON string as text; empty for anything else.
inline QString s(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

} // namespace quelmo::test
