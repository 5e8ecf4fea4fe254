#pragma once

#include <Models/Json.h>

#include <QString>

#include <QCoroTask>

namespace quelmo {

class BackendClient;

// Calls the Edge Function `name` of the client's backend with `body`, as the signed-in user.
// Empty when it answered with a 2xx status; otherwise why not: the address does not form a URL,
// nobody is signed in, no reply came (the transport's error) or the function's own error text.
QCoro::Task<QString> invokeEdgeFunction(BackendClient* client, QString name, Json body);

} // namespace quelmo
