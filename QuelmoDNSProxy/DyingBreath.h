#pragma once

#include <QCoroTask>
#include <QString>

namespace quelmo {

// Tells the backend at once that protection stopped: one POST to the Edge Function
// "dying-breath". Never fails to its caller; returns when the call completed, failed or timed
// out (5 s).
QCoro::Task<> sendDyingBreath(QString backendURL, QString anonKey, QString deviceID, QString stopReason, QString severity);

} // namespace quelmo
