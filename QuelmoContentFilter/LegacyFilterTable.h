#pragma once

#include "NetfilterRules.h"

#include <QByteArray>

namespace quelmo {

// A family's legacy iptables table of our chains (see chainTable) as the kernel holds it, read the
// way iptables-legacy reads it (getsockopt on a raw socket) but without starting a process: its
// layout and every rule, the counters left out, so two reads are equal while nobody changed the table. Empty when
// the kernel cannot be asked (no CAP_NET_ADMIN or CAP_NET_RAW). Only for where iptables is the
// legacy back end: asking alone makes the kernel set up a legacy table in the namespace.
QByteArray legacyFilterTable(IpFamily family);

} // namespace quelmo
