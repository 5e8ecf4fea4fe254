#pragma once

#include "HttpFront.h"

namespace quelmo::standin {

// The writes that reached the tables and the functions (method, path with query, body), newest
// last, so tests can see exactly what a client sent. Keeps the last `capacity` of them.
class RequestLog {
public:
    static constexpr int capacity = 2000;

    void record(const HttpRequest& request);
    void clear() { m_entries.clear(); }
    Json toJson(const QString& pathPrefix) const;

private:
    QList<Json> m_entries;
};

} // namespace quelmo::standin
