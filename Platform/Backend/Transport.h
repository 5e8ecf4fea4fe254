#pragma once

#include "HttpSession.h"

#include <QNetworkRequest>
#include <QString>
#include <QUrl>

namespace quelmo {

// Where and how the backend is reached: the project URL, the anonymous key and the HTTP session
// of the calling thread (each thread that talks to the backend gets its own).
class Transport {
public:
    Transport(QString backendURL, QString anonKey);

    const QString& backendURL() const { return m_backendURL; }
    const QString& anonKey() const { return m_anonKey; }

    // {backendURL}{pathAndQuery}, already percent-encoded.
    QUrl url(const QByteArray& pathAndQuery) const;
    // With "apikey" and "Authorization: Bearer" (the given token, else the anonymous key).
    QNetworkRequest request(const QByteArray& pathAndQuery, const QString& bearerToken = {}) const;

    static HttpSession& http();

private:
    QString m_backendURL;
    QString m_anonKey;
};

} // namespace quelmo
