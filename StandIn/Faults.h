#pragma once

#include "HttpFront.h"

#include <QList>

#include <optional>

namespace quelmo::standin {

// Failures armed by tests: the next `count` backend requests with the given method and path
// are answered with `status` and a PostgREST-shaped error instead of being served, so clients
// can be tried against a failing read while the writes still work.
class Faults {
public:
    // From the control API: POST /control/fail?method=GET&path=/rest/v1/<table>[&status=503][&count=1]
    HttpReply arm(const HttpRequest& control);
    // The armed failure for this request, if any (used up by it).
    std::optional<HttpReply> take(const HttpRequest& request);

private:
    struct Fault {
        QByteArray method;
        QString path;
        int status = 503;
        int remaining = 1;
    };
    QList<Fault> m_faults;
};

} // namespace quelmo::standin
