#pragma once

#include "HttpSession.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quelmo {

// The outcome of one backend call: the reply's JSON, or the error whose text callers show or
// match ("duplicate", "unique", "JSON object requested, multiple (or no) rows returned").
struct BackendResult {
    nlohmann::ordered_json json;   // array, object or null (null also when no body was asked for)
    QString error;                 // empty on success
    int status = 0;                // HTTP status; 0 when no reply came
    QString code;                  // the server's error code when it gave one ("23505", "PGRST116")

    bool ok() const { return error.isEmpty(); }

    static BackendResult failure(QString message, int status = 0, QString code = {});
    // Reads a reply: 2xx gives its JSON body (or null when empty); anything else the server's
    // own error text, or the transport error when no reply came.
    static BackendResult fromResponse(const HttpResponse& response);
};

// The error text a server put in an error body: "message", "msg", "error_description" or
// "error"; else a generic text with the status.
QString backendErrorMessage(const HttpResponse& response);

std::optional<nlohmann::ordered_json> parseJson(const QByteArray& bytes);
QByteArray toBytes(const nlohmann::ordered_json& json);
QString toQString(const nlohmann::ordered_json& json); // a string's text, else empty

} // namespace quelmo
