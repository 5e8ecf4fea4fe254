#pragma once

#include "Auth.h"

namespace quelmo::standin {

// POST /control/demo/alerts[?open=own|partner] (control API, loopback only): gives the user of
// the web sign-in page (google.user@quelmo.test) two partners, each with a computer registered six
// weeks earlier, an alert of their own that went to both with an explanation and a thread with
// each, and an alert from a partner's computer with notes. Answers
// the opened alert ("own" unless asked) as the feed item the app's alert screens take, so
// `scripts/run --alerts` can open it.
HttpReply seedAlertDemo(Database& db, Auth& auth, const HttpRequest& request);

} // namespace quelmo::standin
