// What the DNS proxy gives up once its socket-layer programs are loaded: CAP_PERFMON always, and
// CAP_BPF only where the kernel lets a process without it use what was loaded. Each drop runs on a
// thread of its own (capabilities are per thread), so the test keeps its own for the next row.
#include <LoadingPrivileges.h>
#include <Logger.h>
#include <SocketCapture.h>

#include <QTest>

#include <linux/bpf.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

using namespace quelmo;
using Answer = BpfWithoutCapability::Answer;

namespace {

struct HeldByThread {
    bool bpf = false;
    bool perfmon = false;
};

// This thread's effective and permitted capabilities (a capability counts as held in either).
HeldByThread heldByThisThread()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0)
        return {};
    const auto held = [&](int capability) {
        const __user_cap_data_struct& set = sets[CAP_TO_INDEX(capability)];
        return ((set.effective | set.permitted) & CAP_TO_MASK(capability)) != 0;
    };
    return {held(CAP_BPF), held(CAP_PERFMON)};
}

// Runs `work` on a thread of its own, which dies with what it gave up.
void onItsOwnThread(const std::function<void()>& work)
{
    std::thread thread(work);
    thread.join();
}

// Whether this kernel lets a process without CAP_BPF use loaded objects: every kernel from 5.19,
// and older ones where kernel.unprivileged_bpf_disabled is 0.
bool kernelAllowsWithoutCapBpf()
{
    utsname name{};
    ::uname(&name);
    int major = 0;
    int minor = 0;
    std::sscanf(name.release, "%d.%d", &major, &minor);
    if (major > 5 || (major == 5 && minor >= 19))
        return true;
    QFile sysctl(QStringLiteral("/proc/sys/kernel/unprivileged_bpf_disabled"));
    return sysctl.open(QIODevice::ReadOnly) && sysctl.readAll().trimmed() == "0";
}

// Makes every bpf() of this thread, and of the processes it forks, fail with EPERM, as a kernel
// before 5.19 refuses a process without CAP_BPF.
bool refuseBpfOnThisThread()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bpf, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

const QString refusedLine = QStringLiteral(
    "Kept CAP_BPF, gave up CAP_PERFMON: this kernel refuses every bpf() command to a process without CAP_BPF "
    "(kernel.unprivileged_bpf_disabled), so attaching the socket-layer programs again needs it");
const QString allowedLine = QStringLiteral(
    "Gave up CAP_BPF and CAP_PERFMON: this kernel lets the loaded socket-layer programs be attached and their maps be used without them");

} // namespace

class TestLoadingPrivileges : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("loading the socket-layer programs needs root");
        if (const QString error = m_capture.load(); !error.isEmpty())
            QSKIP(qPrintable(QStringLiteral("the programs cannot be loaded here: ") + error));
        const HeldByThread held = heldByThisThread();
        if (!held.bpf || !held.perfmon)
            QSKIP("the test does not hold CAP_BPF and CAP_PERFMON");
    }

    // The kernel's answer, as the probe gives it, decides whether CAP_BPF goes; CAP_PERFMON goes
    // whatever it says, and the log says which.
    void theKernelsAnswerDecides_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("keepsBpf");
        QTest::addColumn<QString>("said");
        QTest::newRow("refused after the drop (before 5.19, unprivileged bpf disabled)") << int(Answer::Refused) << true << refusedLine;
        QTest::newRow("allowed after the drop") << int(Answer::Allowed) << false << allowedLine;
        QTest::newRow("the probe could not tell")
            << int(Answer::Unknown) << true
            << QStringLiteral("Kept CAP_BPF, gave up CAP_PERFMON: whether this kernel allows bpf() without CAP_BPF is not known (fork: out of memory)");
    }
    void theKernelsAnswerDecides()
    {
        QFETCH(int, answer);
        QFETCH(bool, keepsBpf);
        QFETCH(QString, said);
        const LogCapture log;
        LoadingPrivilegesDrop drop;
        HeldByThread after;
        int asked = 0;
        onItsOwnThread([&] {
            drop = m_capture.dropLoadingPrivileges([&](const LoadedMap& map) {
                ++asked;
                // Asked as the thread will be: without CAP_PERFMON already.
                if (heldByThisThread().perfmon || map.fd < 0)
                    return BpfWithoutCapability{Answer::Unknown, QStringLiteral("asked too early")};
                return BpfWithoutCapability{Answer(answer), Answer(answer) == Answer::Unknown ? QStringLiteral("fork: out of memory") : QString()};
            });
            after = heldByThisThread();
        });
        QCOMPARE(asked, 1);
        QCOMPARE(drop.error, QString());
        QCOMPARE(drop.keptBpf, keepsBpf);
        QCOMPARE(after.bpf, keepsBpf);
        QVERIFY(!after.perfmon);
        QCOMPARE(log.messages(), QStringList{said});
    }

    // This kernel, asked for real: on 5.19 and later it allows, so both go, and a map look-up (as
    // a refresh of the devices does) still works from the thread that gave them up.
    void thisKernelIsAskedForReal()
    {
        const LogCapture log;
        BpfWithoutCapability answer;
        LoadedMap map;
        LoadingPrivilegesDrop drop;
        HeldByThread after;
        int lookUpAfter = -1;
        onItsOwnThread([&] {
            drop = m_capture.dropLoadingPrivileges([&](const LoadedMap& loaded) {
                map = loaded;
                return answer = probeBpfWithoutCapability(loaded);
            });
            after = heldByThisThread();
            lookUpAfter = MapLookUp(map).run();
        });
        // The probe's own child gave up CAP_BPF, never the thread that asked.
        QCOMPARE(drop.error, QString());
        if (kernelAllowsWithoutCapBpf()) {
            QCOMPARE(int(answer.answer), int(Answer::Allowed));
            QVERIFY(!after.bpf);
            QCOMPARE(log.messages(), QStringList{allowedLine});
        } else {
            QCOMPARE(int(answer.answer), int(Answer::Refused));
            QVERIFY(after.bpf);
            QCOMPARE(log.messages(), QStringList{refusedLine});
        }
        QVERIFY(!after.perfmon);
        QCOMPARE(lookUpAfter, 0);
        QVERIFY(heldByThisThread().bpf);

        // A descriptor that is no map is no answer.
        QCOMPARE(int(probeBpfWithoutCapability(LoadedMap{-1, 4, 4}).answer), int(Answer::Unknown));
    }

    // The real probe, where bpf() is refused once the programs are loaded: CAP_BPF is kept.
    void aRefusingKernelIsHeard()
    {
        const LogCapture log;
        bool refusing = false;
        LoadingPrivilegesDrop drop;
        HeldByThread after;
        onItsOwnThread([&] {
            refusing = refuseBpfOnThisThread();
            if (refusing) {
                drop = m_capture.dropLoadingPrivileges();
                after = heldByThisThread();
            }
        });
        QVERIFY(refusing);
        QVERIFY(drop.keptBpf);
        QVERIFY(after.bpf);
        QVERIFY(!after.perfmon);
        QCOMPARE(log.messages(), QStringList{refusedLine});
    }

    // Nothing loaded: nothing that follows needs either, and the probe is not asked.
    void nothingLoadedGivesUpBoth()
    {
        SocketCapture unloaded;
        const LogCapture log;
        HeldByThread after{true, true};
        bool asked = false;
        onItsOwnThread([&] {
            unloaded.dropLoadingPrivileges([&](const LoadedMap&) {
                asked = true;
                return BpfWithoutCapability{Answer::Refused, {}};
            });
            after = heldByThisThread();
        });
        QVERIFY(!asked);
        QVERIFY(!after.bpf && !after.perfmon);
        QCOMPARE(log.messages(), QStringList{QStringLiteral("Gave up CAP_BPF and CAP_PERFMON: no socket-layer programs are loaded")});
    }

private:
    SocketCapture m_capture;
};

QTEST_GUILESS_MAIN(TestLoadingPrivileges)
#include "tst_loadingprivileges.moc"
