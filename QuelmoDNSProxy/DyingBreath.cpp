#include "DyingBreath.h"

#include "HttpSession.h"
#include "Logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace quelmo {

using namespace std::chrono_literals;

QCoro::Task<> sendDyingBreath(QString backendURL, QString anonKey, QString deviceID, QString stopReason, QString severity)
{
    static const Logger log(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("dying-breath"));
    log.info(QStringLiteral("Sending dying breath: reason=%1, severity=%2").arg(stopReason, severity));

    while (backendURL.endsWith(u'/'))
        backendURL.chop(1);
    const QUrl url(backendURL + QStringLiteral("/functions/v1/dying-breath"), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        co_return;

    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Authorization", "Bearer " + anonKey.toUtf8());
    const QJsonObject body{
        {QStringLiteral("device_id"), deviceID},
        {QStringLiteral("stop_reason"), stopReason},
        {QStringLiteral("severity"), severity},
    };

    HttpSession session(5s, 5s);
    const HttpResponse response = co_await session.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (response.status != 0)
        log.info(QStringLiteral("Dying breath sent, status: %1").arg(response.status));
    else
        log.error(QStringLiteral("Dying breath failed: %1").arg(response.errorString));
}

} // namespace quelmo
