#pragma once

#include <QStringList>

#include <optional>

// A daemon run as its installed unit runs it, without a service manager.
namespace quelmo::test {

// The command that runs a program (append it and its arguments) as root with the capabilities
// `unitFile` leaves its service (CapabilityBoundingSet=, NoNewPrivileges=yes) and its limit of
// open files (LimitNOFILE=), as the service manager starts it. Empty when the file names no
// capability set.
QStringList underUnitCapabilities(const QString& unitFile);

// The unit's limit of open files (LimitNOFILE=), if it sets one.
std::optional<int> unitDescriptorLimit(const QString& unitFile);

// The capabilities a process holds (`set`: "CapEff", "CapPrm", ...), every thread's together, as
// /proc/<pid>/task/*/status says; none when the process is not there.
std::optional<quint64> heldCapabilities(qint64 pid, const char* set);

} // namespace quelmo::test
