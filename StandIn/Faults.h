#pragma once

#include "HttpFront.h"

#include <QList>

#include <optional>

namespace quelmo::standin {

// Failures armed by tests: matching backend requests are answered with `status` and a
// PostgREST-shaped error instead of being served, so clients can be tried against a failing
// read or write while everything else works.
class Faults {
public:
    // POST /control/faults?path=<prefix>[&method=][&skip=0][&count=1][&status=500]: after letting
    // `skip` of them through, the next `count` requests whose path starts with the prefix (of any
    // method when none is given). No table's name begins with another's, so a table's whole path
    // ("/rest/v1/devices") arms that table alone.
    HttpReply arm(const HttpRequest& control);
    void clear() { m_faults.clear(); }
    // The status to answer this request with, if an armed failure takes it (used up by it).
    std::optional<int> take(const HttpRequest& request);
    // The reply of a failure.
    static HttpReply reply(int status);

private:
    struct Fault {
        QByteArray method; // empty: any
        QString path; // a prefix
        int skip = 0;
        int status = 500;
        int remaining = 1;
    };
    QList<Fault> m_faults;
};

} // namespace quelmo::standin
