#pragma once

#include "Access.h"

#include <chrono>
#include <optional>

namespace quelmo::standin {

// How a partner is added: by the protected user's code, never by a row id. Looking a user up
// by their exact `accountability_code` is remembered for the caller; a `partnerships` row may
// then be inserted only by that caller as `partner_id`, for that user, while the code looked up
// is still the user's current one. Lookups that find nobody count as wrong codes: past
// `maxWrongCodes` within `window`, a caller's code lookups are refused until the oldest of them
// has aged out. A user found only by code shows nothing but what the invite needs.
class Invites {
public:
    static constexpr int maxWrongCodes = 5;
    static constexpr std::chrono::minutes window{15};

    explicit Invites(Database& db);

    // Before a lookup by code: the refusal when the caller has made too many wrong guesses.
    std::optional<ApiError> admitLookup(Access& access);
    // After it: a miss is counted; a find of someone else is remembered.
    void recordLookup(Access& access, const QString& code, const QList<Json>& found);

    // Whether `row` (a new partnership) names the caller as partner and a user the caller found
    // by their current code.
    static bool mayInsertPartnership(Database& db, Access& access, const Json& row);

    // A users row as a stranger who knows the code sees it.
    static Json inviteView(const Json& user);

private:
    Database& m_db;
};

} // namespace quelmo::standin
