#include "TestHooks.h"

namespace quelmo::standin {

namespace {

bool isRead(const std::string& method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

} // namespace

void RequestLog::record(const HttpRequest& request)
{
    if (!request.path.startsWith(QLatin1String("/rest/v1/")) && !request.path.startsWith(QLatin1String("/functions/v1/")))
        return;
    Json entry = Json::object();
    entry["method"] = request.method.toStdString();
    entry["path"] = sstr(request.url.path());
    entry["query"] = sstr(request.url.query(QUrl::FullyDecoded));
    // Large bodies are not kept: the log would hold them all.
    if (request.body.size() > maxKeptBodyBytes)
        entry["body_bytes"] = request.body.size();
    else
        entry["body"] = request.body.isEmpty()
            ? Json()
            : parseJson(request.body).value_or(Json(sstr(QString::fromUtf8(request.body))));
    m_entries.append(std::move(entry));
    if (m_entries.size() > capacity)
        m_entries.removeFirst();
}

Json RequestLog::toJson(const QString& pathPrefix, bool writesOnly) const
{
    Json out = Json::array();
    for (const Json& entry : m_entries) {
        if (writesOnly && isRead(entry["method"].get<std::string>()))
            continue;
        if (qstr(entry["path"].get<std::string>()).startsWith(pathPrefix))
            out.push_back(entry);
    }
    return out;
}

} // namespace quelmo::standin
