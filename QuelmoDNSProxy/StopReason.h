#pragma once

#include <QString>

namespace quelmo {

// The text names of the provider stop reasons, as the dying-breath report sends them.
QString stopReasonName(int reason);

// The reasons that are reported to the backend when they stop protection.
bool isCriticalStopReason(int reason);

} // namespace quelmo
