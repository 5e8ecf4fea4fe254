#pragma once

#include "Auth.h"

namespace quelmo::standin {

// The Edge Function "delete-account": removes every row that belongs to the caller (their users
// row and everything that names it: devices, rules, services, alerts with their recipients and
// notes, partnerships on either side, notification preferences), then the caller's sign-in
// account, which ends all of its sessions. Only a signed-in user's own access token gets here;
// the body is not read, so no request can name someone else.
HttpReply deleteAccount(Database& db, Auth& auth, const Caller& caller);

} // namespace quelmo::standin
