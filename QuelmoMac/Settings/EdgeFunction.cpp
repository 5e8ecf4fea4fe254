#include "EdgeFunction.h"

#include <BackendClient.h>
#include <HttpSession.h>

#include <QPointer>

namespace quelmo {

QCoro::Task<QString> invokeEdgeFunction(BackendClient* client, QString name, Json body)
{
    QPointer<BackendClient> guard(client);
    const QString backendURL = client->transport().backendURL();
    const QString anonKey = client->transport().anonKey();
    const QUrl url = edgeFunctionRequest(backendURL, anonKey, name).url();
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        co_return QStringLiteral("The backend address is not a valid URL: %1").arg(backendURL);

    const AuthResult<Session> session = co_await client->auth().session();
    if (!guard)
        co_return QStringLiteral("The backend client is gone.");
    if (!session.value)
        co_return session.error.isEmpty() ? QStringLiteral("Nobody is signed in.") : session.error;

    const QNetworkRequest request = edgeFunctionRequest(backendURL, anonKey, name, session.value->accessToken);
    const HttpResponse response = co_await HttpSession::shared().post(request, toBytes(body));
    if (response.isSuccess())
        co_return QString();
    co_return backendErrorMessage(response);
}

} // namespace quelmo
