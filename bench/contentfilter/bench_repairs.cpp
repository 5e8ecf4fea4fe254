// The content filter against other tools changing the rules, with each back end of iptables, in
// network namespaces of its own (root or CAP_NET_ADMIN); the host's rules are never touched:
// - its CPU while nothing happens (with the legacy back end it looks at the tables of its chains
//   every second), with only its own rules and with 5,000 rules of another tool;
// - nf_tables: 20 loads in a row of a file that begins with `flush ruleset` (a firewall
//   reloading), then the time from the last load to both jumps first again, and its CPU;
// - legacy: a rules file restored whole with iptables-legacy-restore, then the time until both
//   jumps are first again;
// - its CPU per change of another tool's rules, with 5,000 rules in the ruleset.
// The filter's timer check is an hour away: every repair here comes from an announcement or a
// look. CPU counts the filter and the iptables processes it ran.
//
//   bench_contentfilter_repairs [idle seconds, default 60] [runs, default 5] [filter program, default this build's]

#include <NetworkNamespace.h>
#include <SystemConfigStore.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString chain = QStringLiteral("QUELMO-CONTENTFILTER");

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

class Filter {
public:
    Filter(const NetworkNamespace& ns, bool legacy, QString program) : m_ns(ns), m_legacy(legacy), m_program(std::move(program)) {}
    ~Filter()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            m_daemon.waitForFinished(30'000);
        }
    }

    bool start()
    {
        if (!m_dir.isValid())
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (m_legacy) {
            // iptables and ip6tables are the legacy ones for the daemon, as where the alternatives
            // choose them; their lock is a file of ours.
            const QString bin = m_dir.filePath(QStringLiteral("bin"));
            QDir().mkpath(bin);
            for (const char* name : {"iptables", "ip6tables", "iptables-restore", "ip6tables-restore"}) {
                const QByteArray legacy = QByteArray(name).contains("-restore") ? QByteArray(name).replace("-restore", "-legacy-restore")
                                                                                 : QByteArray(name) + "-legacy";
                const QString path = writeFile(bin + QLatin1Char('/') + QLatin1String(name), "#!/bin/sh\nexec " + legacy + " \"$@\"\n");
                QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
            }
            environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
            environment.insert(QStringLiteral("XTABLES_LOCKFILE"), lockFile());
        }
        SystemConfigStore store(m_dir.filePath(QStringLiteral("system")));
        SystemConfiguration enabled;
        enabled.enabled = true;
        enabled.filterSockets = true;
        store.saveNow(SystemConfigKind::ContentFilter, enabled);
        const QString config = writeFile(m_dir.filePath(QStringLiteral("contentfilter.conf")),
                                         "systemConfigDir=" + store.directory().toUtf8() + "\nproviderStateDir=" + m_dir.path().toUtf8()
                                             + "\ncheckInterval=3600\n");
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.setStandardOutputFile(QProcess::nullDevice());
        m_daemon.start(QStringLiteral("ip"), m_ns.execPrefix() + QStringList{m_program, QStringLiteral("--config"), config});
        return m_daemon.waitForStarted() && waitForJumpsFirst(30s) >= 0;
    }

    // iptables (or ip6tables) of this back end inside the namespace.
    CommandOutput iptables(const QString& program, const QStringList& arguments) const
    {
        if (!m_legacy)
            return m_ns.run(program, arguments);
        return m_ns.run(QStringLiteral("env"), QStringList{QStringLiteral("XTABLES_LOCKFILE=") + lockFile(), program + QStringLiteral("-legacy")}
                                                   + arguments);
    }
    CommandOutput restore(const QString& program, const QString& file, bool noflush) const
    {
        QStringList arguments{QStringLiteral("XTABLES_LOCKFILE=") + lockFile(), program + QStringLiteral("-legacy-restore"),
                              QStringLiteral("-w"), QStringLiteral("10")};
        if (noflush)
            arguments << QStringLiteral("--noflush");
        return m_ns.run(QStringLiteral("env"), arguments << file);
    }
    // In whichever table the program places them (an earlier build's may use another).
    bool jumpsFirst() const
    {
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            bool first = false;
            for (const char* table : {"security", "filter"}) {
                first = first
                    || iptables(program, {QStringLiteral("-w"), QStringLiteral("-t"), QString::fromLatin1(table), QStringLiteral("-S"),
                                          QStringLiteral("OUTPUT"), QStringLiteral("1")})
                           .output.trimmed()
                           .endsWith(QStringLiteral(" -j ") + chain);
            }
            if (!first)
                return false;
        }
        return true;
    }
    // ms until both jumps are first again, -1 after `limit`.
    qint64 waitForJumpsFirst(std::chrono::milliseconds limit) const
    {
        QElapsedTimer elapsed;
        elapsed.start();
        const QDeadlineTimer deadline(limit);
        while (!jumpsFirst()) {
            if (deadline.hasExpired())
                return -1;
            QThread::msleep(10);
        }
        return elapsed.elapsed();
    }
    // CPU of the filter and the iptables it ran, in ms.
    double cpu() const { return double(cpuTimeWithChildren(m_daemon.processId()).count()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    QString lockFile() const { return m_dir.filePath(QStringLiteral("xtables.lock")); }

    const NetworkNamespace& m_ns;
    bool m_legacy;
    QString m_program;
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

void idle(const Filter& filter, const char* what, int seconds)
{
    QThread::sleep(2);   // the checks of the last change are done
    const double before = filter.cpu();
    QThread::sleep(seconds);
    const double used = filter.cpu() - before;
    std::printf("  idle, %s: %.1f ms CPU in %d s (%.3f %% of a core)\n", what, used, seconds, used / (seconds * 10.0));
}

// Another tool's 5,000 rules: in a table of its own (nf_tables), or in a chain of its own in the
// filter table, jumped to from nowhere (legacy).
bool addManyRules(const NetworkNamespace& ns, const Filter& filter, bool legacy)
{
    QByteArray text;
    if (legacy) {
        for (const char* program : {"iptables", "ip6tables"}) {
            text = "*filter\n:OTHER - [0:0]\n";
            for (int i = 0; i < 5000; ++i) {
                text += QStringLiteral("-A OTHER -d %1 -p tcp --dport %2 -j ACCEPT\n")
                            .arg(QString::fromLatin1(program) == QLatin1String("iptables")
                                     ? QStringLiteral("10.%1.%2.1").arg(i / 250).arg(i % 250)
                                     : QStringLiteral("fd00:%1:%2::1").arg(i / 250).arg(i % 250))
                            .arg(1000 + i)
                            .toUtf8();
            }
            text += "COMMIT\n";
            const QString file = writeFile(filter.path(QString::fromLatin1(program) + QStringLiteral(".many")), text);
            if (!filter.restore(QString::fromLatin1(program), file, true).ok())
                return false;
        }
        return true;
    }
    text = "table inet other {\n  chain c {\n";
    for (int i = 0; i < 5000; ++i)
        text += QStringLiteral("    ip daddr 10.%1.%2.1 tcp dport %3 accept\n").arg(i / 250).arg(i % 250).arg(1000 + i).toUtf8();
    text += "  }\n}\n";
    return ns.run(QStringLiteral("nft"), {QStringLiteral("-f"), writeFile(filter.path(QStringLiteral("many.nft")), text)}).ok();
}

// CPU per change of another tool's rules, one change a second for `count` seconds.
void perChange(const NetworkNamespace& ns, const Filter& filter, bool legacy, int count)
{
    std::vector<double> cpu;
    for (int i = 0; i < count; ++i) {
        const double before = filter.cpu();
        const bool changed =
            legacy ? filter.iptables(QStringLiteral("iptables"), {QStringLiteral("-w"), QStringLiteral("-A"), QStringLiteral("OTHER"),
                                                                 QStringLiteral("-d"), QStringLiteral("192.0.2.%1").arg(i + 1), QStringLiteral("-j"),
                                                                 QStringLiteral("ACCEPT")})
                         .ok()
                   : ns.run(QStringLiteral("nft"), {QStringLiteral("add"), QStringLiteral("rule"), QStringLiteral("inet"), QStringLiteral("other"),
                                                    QStringLiteral("c"), QStringLiteral("ip"), QStringLiteral("daddr"),
                                                    QStringLiteral("192.0.2.%1").arg(i + 1), QStringLiteral("accept")})
                         .ok();
        if (!changed) {
            std::printf("  cannot change another tool's rules\n");
            return;
        }
        QThread::sleep(1);
        cpu.push_back(filter.cpu() - before);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("  per change of another tool's rules, with 5,000 rules: median %.1f ms CPU (max %.1f; %d changes, 1 s apart)\n",
                median(cpu), cpu.back(), count);
}

int runBackEnd(bool legacy, int idleSeconds, int runs, const QString& program)
{
    std::printf("%s:\n", legacy ? "legacy iptables" : "iptables on nf_tables");
    QString whyNot;
    const auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) {
        std::fprintf(stderr, "%s\n", qPrintable(whyNot));
        return 1;
    }
    Filter filter(*ns, legacy, program);
    if (!filter.start()) {
        std::fprintf(stderr, "the filter did not start\n");
        return 1;
    }
    idle(filter, "its own rules only", idleSeconds);

    std::vector<double> times;
    std::vector<double> cpu;
    const QString reload = writeFile(filter.path(QStringLiteral("nftables.conf")), firewallReloadFile);
    // Every table iptables-save lists, as a rules file restored whole holds them.
    const QString rulesFile = writeFile(filter.path(QStringLiteral("rules")),
                                        "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                                        "-A OUTPUT -p udp -j ACCEPT\nCOMMIT\n"
                                        "*security\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n");
    for (int run = 0; run < runs; ++run) {
        const double before = filter.cpu();
        if (legacy) {
            for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")})
                filter.restore(program, rulesFile, false);
        } else {
            for (int i = 0; i < 20; ++i)
                ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), reload});
        }
        const qint64 back = filter.waitForJumpsFirst(30s);
        if (back < 0) {
            std::printf("  the jumps were not first again within 30 s\n");
            return 1;
        }
        times.push_back(double(back));
        QThread::sleep(2);
        cpu.push_back(filter.cpu() - before);
    }
    std::sort(times.begin(), times.end());
    std::printf("  %s, %d runs: both jumps first again %.0f ms after it (median; %.0f to %.0f); CPU %.0f ms a run (median, until 2 s after)\n",
                legacy ? "iptables-legacy-restore of a rules file" : "20 loads in a row of a file beginning with flush ruleset", runs,
                median(times), times.front(), times.back(), median(cpu));

    if (!addManyRules(*ns, filter, legacy)) {
        std::printf("  cannot load another tool's 5,000 rules\n");
        return 1;
    }
    idle(filter, "with another tool's 5,000 rules", idleSeconds);
    perChange(*ns, filter, legacy, 10);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QString program = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral(QUELMO_CONTENTFILTER_BINARY);
    int result = runBackEnd(false, idleSeconds, runs, program);
    if (QStandardPaths::findExecutable(QStringLiteral("iptables-legacy"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty())
        std::printf("legacy iptables: not installed\n");
    else
        result |= runBackEnd(true, idleSeconds, runs, program);
    return result;
}
