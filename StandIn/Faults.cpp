#include "Faults.h"

namespace quelmo::standin {

namespace {

int number(const HttpRequest& control, const char* key, int fallback)
{
    bool ok = false;
    const int n = control.queryValue(QString::fromLatin1(key)).toInt(&ok);
    return ok ? n : fallback;
}

} // namespace

HttpReply Faults::arm(const HttpRequest& control)
{
    Fault fault;
    fault.method = control.queryValue(QStringLiteral("method")).toUpper().toLatin1();
    fault.path = control.queryValue(QStringLiteral("path"));
    fault.skip = number(control, "skip", 0);
    fault.status = number(control, "status", 500);
    fault.remaining = number(control, "count", 1);
    if (!fault.path.startsWith(QLatin1Char('/')) || fault.status < 400 || fault.status > 599 || fault.remaining < 1
        || fault.skip < 0)
        return HttpReply::json(400, restError(QStringLiteral("400"),
                                              QStringLiteral("an absolute path, a status of 400 to 599, a positive "
                                                             "count and a skip of zero or more are required")));
    m_faults.append(fault);
    Json out = Json::object();
    out["armed"] = int(m_faults.size());
    return HttpReply::json(200, out);
}

std::optional<int> Faults::take(const HttpRequest& request)
{
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault& fault = m_faults[i];
        if (!fault.method.isEmpty() && fault.method != request.method)
            continue;
        if (!request.path.startsWith(fault.path))
            continue;
        if (fault.skip > 0) {
            --fault.skip;
            return std::nullopt;
        }
        const int status = fault.status;
        if (--fault.remaining == 0)
            m_faults.removeAt(i);
        return status;
    }
    return std::nullopt;
}

HttpReply Faults::reply(int status)
{
    return HttpReply::json(status, restError(QStringLiteral("PGRST000"),
                                             QStringLiteral("Service unavailable (armed failure %1)").arg(status)));
}

} // namespace quelmo::standin
