#pragma once

#include "HttpFront.h"

namespace quelmo::standin {

// The requests that reached the tables and the functions (method, path, decoded query, body),
// newest last, so tests and benchmarks can see exactly what a client asked and sent: every one
// of them, or the writes alone. Keeps the last `capacity` of them; a body over maxKeptBodyBytes is
// kept as its size ("body_bytes") alone.
class RequestLog {
public:
    static constexpr int capacity = 2000;
    static constexpr qsizetype maxKeptBodyBytes = 64 * 1024;

    void record(const HttpRequest& request);
    void clear() { m_entries.clear(); }
    // The requests whose path starts with `pathPrefix`, oldest first; without reads when
    // `writesOnly`.
    Json toJson(const QString& pathPrefix, bool writesOnly) const;

private:
    QList<Json> m_entries;
};

} // namespace quelmo::standin
