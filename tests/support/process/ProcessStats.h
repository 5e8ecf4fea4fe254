#pragma once

#include <QtGlobal>

// What /proc says of another process, for tests and benchmarks that watch a program they started.
namespace quelmo::test {

// A field of /proc/<pid>/status (or of another file of that folder in the same "Name: value kB"
// shape, such as smaps_rollup) in kB; -1 when the process or the field is not there.
qint64 procKiB(qint64 pid, const char* field, const char* file = "status");

// The processor time (user and system, all threads) the process has used so far, in seconds;
// -1 when the process is not there.
double cpuSeconds(qint64 pid);

} // namespace quelmo::test
