/*
 * Works out whether this kernel lets a process without CAP_BPF use BPF objects it loaded before,
 * and gives up the loading capabilities. The probe changes nothing in the caller: a forked child
 * clears CAP_BPF from its own sets and makes one map look-up, and its exit code carries the answer
 * back. dropLoadingPrivileges drops CAP_PERFMON first and then runs the probe, so the probe asks
 * with the sets this thread will keep. It clears CAP_BPF only when the answer is Allowed.
 */
#include "LoadingPrivileges.h"

#include <linux/bpf.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quelmo {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// This thread's capability sets, as capget(2) and capset(2) take them.
struct CapabilitySets {
    // Version 3 takes two 32-bit words per set, and pid 0 names the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};

    bool read() { return ::syscall(SYS_capget, &header, sets) == 0; }
    bool write() { return ::syscall(SYS_capset, &header, sets) == 0; }
    // Clearing the bit in permitted as well means the thread cannot raise the capability again.
    void clear(int capability)
    {
        const quint32 bit = CAP_TO_MASK(capability);
        __user_cap_data_struct& set = sets[CAP_TO_INDEX(capability)];
        set.effective &= ~bit;
        set.permitted &= ~bit;
        set.inheritable &= ~bit;
    }
};

// The child's exit codes besides an errno of its look-up.
constexpr int childCannotDrop = 125;

} // namespace

// The key and value buffers are sized to the map and allocated here, before any fork, so run()
// allocates nothing.
MapLookUp::MapLookUp(const LoadedMap& map) : m_key(map.keySize), m_value(map.valueSize)
{
    // bpf() rejects a bpf_attr whose unused fields are not zero, so the whole union is zeroed
    // before the three fields are set.
    std::memset(&m_attr, 0, sizeof m_attr);
    m_attr.map_fd = quint32(map.fd);
    m_attr.key = quint64(reinterpret_cast<std::uintptr_t>(m_key.data()));
    m_attr.value = quint64(reinterpret_cast<std::uintptr_t>(m_value.data()));
}

int MapLookUp::run()
{
    // A key that is not there (ENOENT) is an answer too: the kernel looked.
    return ::syscall(SYS_bpf, BPF_MAP_LOOKUP_ELEM, &m_attr, sizeof m_attr) == 0 || errno == ENOENT ? 0 : errno;
}

// CAP_BPF is cleared in a copy of the sets before fork, and only the child writes that copy, so
// the calling thread keeps its capabilities.
BpfWithoutCapability probeBpfWithoutCapability(const LoadedMap& map)
{
    using Answer = BpfWithoutCapability::Answer;
    // Everything the child uses is made here: between fork and _exit it runs system calls only,
    // which is safe whatever other threads hold.
    CapabilitySets child;
    if (!child.read())
        return {Answer::Unknown, QStringLiteral("capget: %1").arg(systemError(errno))};
    child.clear(CAP_BPF);
    MapLookUp lookUp(map);

    const pid_t pid = ::fork();
    if (pid < 0)
        return {Answer::Unknown, QStringLiteral("fork: %1").arg(systemError(errno))};
    // The errno is masked to 7 bits so that it fits an exit status. EPERM (1), for example, exits
    // with 1, which the parent reads back as Refused.
    if (pid == 0) {
        if (!child.write())
            ::_exit(childCannotDrop);
        ::_exit(lookUp.run() & 0x7f);
    }
    int status = 0;
    pid_t waited;
    // waitpid is retried when a signal interrupts it, so the child is always reaped.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return {Answer::Unknown, QStringLiteral("waitpid: %1").arg(systemError(errno))};
    if (!WIFEXITED(status))
        return {Answer::Unknown, QStringLiteral("the probe ended by signal %1").arg(WTERMSIG(status))};
    const int code = WEXITSTATUS(status);
    if (code == 0)
        return {Answer::Allowed, {}};
    if (code == EPERM || code == EACCES)
        return {Answer::Refused, systemError(code)};
    if (code == childCannotDrop)
        return {Answer::Unknown, QStringLiteral("the probe could not give up CAP_BPF")};
    return {Answer::Unknown, QStringLiteral("a map look-up without CAP_BPF: %1").arg(systemError(code))};
}

// keptBpf starts true, so every early return, whether on failure or on a Refused or Unknown
// answer, reports CAP_BPF as still held.
LoadingPrivilegesDrop dropLoadingPrivileges(const std::function<BpfWithoutCapability()>& probe)
{
    using Answer = BpfWithoutCapability::Answer;
    LoadingPrivilegesDrop drop;
    drop.keptBpf = true;
    // The lambda reads errno straight after the failed capget or capset, before anything else can
    // change it.
    const auto cannot = [&drop](const char* what) {
        drop.error = QStringLiteral("Cannot give up %1: %2").arg(QLatin1String(what), systemError(errno));
        return drop;
    };
    CapabilitySets sets;
    if (!sets.read())
        return cannot("CAP_BPF and CAP_PERFMON");
    sets.clear(CAP_PERFMON);
    if (!sets.write())
        return cannot("CAP_BPF and CAP_PERFMON");
    // Asked without CAP_PERFMON already: the probe holds what this thread will hold.
    const BpfWithoutCapability kernel = probe ? probe() : BpfWithoutCapability{Answer::Allowed, {}};
    if (kernel.answer == Answer::Refused) {
        drop.said = QStringLiteral("Kept CAP_BPF, gave up CAP_PERFMON: this kernel refuses every bpf() command to a process "
                                   "without CAP_BPF (kernel.unprivileged_bpf_disabled), so attaching the socket-layer "
                                   "programs again needs it");
        return drop;
    }
    if (kernel.answer == Answer::Unknown) {
        drop.said = QStringLiteral("Kept CAP_BPF, gave up CAP_PERFMON: whether this kernel allows bpf() without CAP_BPF "
                                   "is not known (%1)")
                        .arg(kernel.detail);
        return drop;
    }
    // These sets were read once and already lack CAP_PERFMON, so this second write keeps it gone
    // as well.
    sets.clear(CAP_BPF);
    if (!sets.write())
        return cannot("CAP_BPF");
    drop.keptBpf = false;
    drop.said = probe ? QStringLiteral("Gave up CAP_BPF and CAP_PERFMON: this kernel lets the loaded socket-layer programs "
                                       "be attached and their maps be used without them")
                      : QStringLiteral("Gave up CAP_BPF and CAP_PERFMON: no socket-layer programs are loaded");
    return drop;
}

} // namespace quelmo
