#include "Faults.h"

namespace quelmo::standin {

HttpReply Faults::arm(const HttpRequest& control)
{
    Fault fault;
    fault.method = control.queryValue(QStringLiteral("method")).toUpper().toLatin1();
    fault.path = control.queryValue(QStringLiteral("path"));
    if (control.hasQueryItem(QStringLiteral("status")))
        fault.status = control.queryValue(QStringLiteral("status")).toInt();
    if (control.hasQueryItem(QStringLiteral("count")))
        fault.remaining = control.queryValue(QStringLiteral("count")).toInt();
    if (fault.method.isEmpty() || !fault.path.startsWith(QLatin1Char('/')) || fault.status < 400 || fault.status > 599
        || fault.remaining < 1)
        return HttpReply::json(400, restError(QStringLiteral("400"),
                                              QStringLiteral("method, an absolute path, a status of 400 to 599 and a "
                                                             "positive count are required")));
    m_faults.append(fault);
    Json out = Json::object();
    out["armed"] = int(m_faults.size());
    return HttpReply::json(200, out);
}

std::optional<HttpReply> Faults::take(const HttpRequest& request)
{
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        Fault& fault = m_faults[i];
        if (fault.method != request.method || fault.path != request.path)
            continue;
        const int status = fault.status;
        if (--fault.remaining == 0)
            m_faults.removeAt(i);
        return HttpReply::json(status, restError(QStringLiteral("PGRST000"),
                                                 QStringLiteral("Service unavailable (armed failure %1)").arg(status)));
    }
    return std::nullopt;
}

} // namespace quelmo::standin
