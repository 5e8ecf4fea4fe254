#include "BackendResult.h"

namespace quelmo {

BackendResult BackendResult::failure(QString message, int status, QString code)
{
    BackendResult result;
    result.error = std::move(message);
    result.status = status;
    result.code = std::move(code);
    return result;
}

std::optional<nlohmann::ordered_json> parseJson(const QByteArray& bytes)
{
    auto json = nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

QByteArray toBytes(const nlohmann::ordered_json& json)
{
    return QByteArray::fromStdString(json.dump());
}

QString toQString(const nlohmann::ordered_json& json)
{
    return json.is_string() ? QString::fromStdString(json.get<std::string>()) : QString();
}

QString backendErrorMessage(const HttpResponse& response)
{
    if (response.status == 0)
        return response.errorString.isEmpty() ? QStringLiteral("The network connection was lost.") : response.errorString;
    if (const auto json = parseJson(response.body); json && json->is_object()) {
        for (const char* key : {"message", "msg", "error_description", "error"}) {
            const QString text = toQString(json->value(key, nlohmann::ordered_json()));
            if (!text.isEmpty())
                return text;
        }
    }
    return QStringLiteral("The server answered with status %1.").arg(response.status);
}

BackendResult BackendResult::fromResponse(const HttpResponse& response)
{
    if (!response.isSuccess()) {
        QString code;
        if (const auto json = parseJson(response.body); json && json->is_object() && json->contains("code")) {
            const auto& value = (*json)["code"];
            code = value.is_string() ? toQString(value) : QString::fromStdString(value.dump());
        }
        return failure(backendErrorMessage(response), response.status, code);
    }
    BackendResult result;
    result.status = response.status;
    if (response.body.trimmed().isEmpty())
        return result;
    const auto json = parseJson(response.body);
    if (!json)
        return failure(QStringLiteral("The data couldn't be read because it isn't in the correct format."),
                       response.status);
    result.json = *json;
    return result;
}

} // namespace quelmo
