#include "Transport.h"

#include <QThreadStorage>

namespace quelmo {

using namespace std::chrono_literals;

Transport::Transport(QString backendURL, QString anonKey)
    : m_backendURL(std::move(backendURL))
    , m_anonKey(std::move(anonKey))
{
    while (m_backendURL.endsWith(QLatin1Char('/')))
        m_backendURL.chop(1);
}

QUrl Transport::url(const QByteArray& pathAndQuery) const
{
    return QUrl::fromEncoded(m_backendURL.toUtf8() + pathAndQuery, QUrl::StrictMode);
}

QNetworkRequest Transport::request(const QByteArray& pathAndQuery, const QString& bearerToken) const
{
    QNetworkRequest request(url(pathAndQuery));
    request.setRawHeader("apikey", m_anonKey.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + (bearerToken.isEmpty() ? m_anonKey : bearerToken).toUtf8());
    return request;
}

HttpSession& Transport::http()
{
    // Network access managers belong to one thread: one session per thread, freed at its end.
    static QThreadStorage<HttpSession*> sessions;
    if (!sessions.hasLocalData())
        sessions.setLocalData(new HttpSession(60s, 120s));
    return *sessions.localData();
}

} // namespace quelmo
