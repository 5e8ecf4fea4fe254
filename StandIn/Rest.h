#pragma once

#include "Access.h"
#include "HttpFront.h"
#include "Invites.h"

namespace quelmo::standin {

// The table API at /rest/v1/<table>: select with column lists, eq/neq/gt/gte/lt/lte/in/is
// filters, order (asc/desc, nullsfirst/nullslast), limit and offset; the single-object Accept;
// POST of an object or array with Prefer return= and resolution= and on_conflict; PATCH; DELETE.
// Answers and errors have PostgREST's statuses and bodies; the row access rules apply to every
// row read or written.
class Rest {
public:
    explicit Rest(Database& db);

    HttpReply handle(const HttpRequest& request, const Caller& caller);

private:
    Database& m_db;
    Invites m_invites;
};

} // namespace quelmo::standin
