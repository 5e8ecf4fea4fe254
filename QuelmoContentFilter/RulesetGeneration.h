#pragma once

#include <QtGlobal>

#include <optional>

namespace quelmo {

// The generation of this network namespace's nftables ruleset, which every committed change of
// it (nft, iptables on its nf_tables back end) moves on by one; legacy iptables tables do not.
// None when the kernel cannot be asked.
std::optional<quint32> nftablesGeneration();

} // namespace quelmo
