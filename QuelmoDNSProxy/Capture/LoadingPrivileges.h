#pragma once

#include <QString>

#include <linux/bpf.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace quelmo {

// Whether the kernel lets a process without CAP_BPF use BPF objects it loaded before. From Linux
// 5.19 only making programs and maps needs CAP_BPF; before, with kernel.unprivileged_bpf_disabled
// set (the default of several distributions), every bpf() command does, so attaching loaded
// programs, updating their maps and reading them all fail without it.
struct BpfWithoutCapability {
    enum class Answer { Allowed, Refused, Unknown };
    Answer answer = Answer::Unknown;
    QString detail; // Unknown: why the kernel's answer is not known
};

// A loaded map the probe may read: its descriptor and the sizes of its keys and values.
struct LoadedMap {
    int fd = -1;
    std::size_t keySize = 0;
    std::size_t valueSize = 0;
};

// One look-up of a key in `map`, made ready before it runs: running it is one system call.
class MapLookUp {
public:
    explicit MapLookUp(const LoadedMap& map);
    // 0 when the kernel looked (whether the key was there or not), else its errno.
    int run();

private:
    std::vector<unsigned char> m_key;
    std::vector<unsigned char> m_value;
    bpf_attr m_attr;
};

// Asks the kernel: a child process gives up CAP_BPF and looks a key up in `map`, which it
// inherited. The child runs system calls only, so any thread may ask.
BpfWithoutCapability probeBpfWithoutCapability(const LoadedMap& map);

// What giving up the loading privileges came to.
struct LoadingPrivilegesDrop {
    bool keptBpf = false;
    QString said;  // what was given up and why, as the log says it
    QString error; // the capabilities could not be changed; "" when they were
};

// Gives up CAP_PERFMON (only the verifier uses it, while loading) and, unless `probe` finds that
// the kernel needs it for what follows a load, CAP_BPF, from this thread for good: call it before
// any other thread starts (each thread has its own sets). No `probe`: nothing was loaded, and
// both go.
LoadingPrivilegesDrop dropLoadingPrivileges(const std::function<BpfWithoutCapability()>& probe);

} // namespace quelmo
