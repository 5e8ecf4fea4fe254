#pragma once

#include "Access.h"
#include "HttpFront.h"

namespace quelmo::standin {

// Notes on an alert are written by its parties only: the alert's owner and the partners it went
// to (its alert_recipients). A partner's note goes to the owner; the owner's to one of the
// recipients or to all of them. Returns why `senderId` may not write that note, or "" when it may.
QString noteRefusal(Database& db, const QString& alertId, const QString& senderId,
                    const std::optional<QString>& recipientId);

// The Edge Function "send-alert-note": {alert_id, message, recipient_id?} stores the trimmed
// message as a note of the caller on that alert, addressed to `recipient_id` or, without it, to
// everyone who may read the alert's notes.
HttpReply sendAlertNote(Database& db, const Caller& caller, const Json& body);

} // namespace quelmo::standin
