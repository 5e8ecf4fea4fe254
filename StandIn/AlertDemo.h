#pragma once

#include "Auth.h"

namespace quelmo::standin {

// POST /control/demo/alerts[?open=own|partner] (control API, loopback only): gives the user of
// the web sign-in page (google.user@quelmo.test) two partners, each with a computer registered six
// weeks earlier and switched on then, an alert of their own that went to both with an
// explanation and a thread with each, and an alert from a partner's computer with notes. Answers
// the alert to open ("own" unless asked) as a feed item without its people (the app names them
// from their records), so `scripts/run --alerts` can open it.
HttpReply seedAlertDemo(Database& db, Auth& auth, const HttpRequest& request);

} // namespace quelmo::standin
