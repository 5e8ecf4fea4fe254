// Both daemons as on a protected machine, in a network namespace of the test's own whose only
// way out leads nowhere: dnsdist plays the public resolver on its real address 1.1.1.1 (plain DNS
// on 53 for the bootstrap, DoH on 443) and the filtering resolver on 10.250.0.1; the namespace's
// own resolver points at the proxy, as systemd-resolved does while protection is on. The proxy
// runs in a cgroup of the test's own, the one the content filter exempts. Names in
// never.quelmo.test are never answered, by either resolver (their server never reads), as names
// whose own servers are dead; names in slow.quelmo.test are answered after 2.5 s, as names whose
// own servers are far away.
#include "NetworkNamespace.h"
#include "DNSMessage.h"
#include "DnsPeers.h"
#include "DnsTestMessages.h"
#include "ProviderState.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A server of the test's own that answers each A question with 192.0.2.10 after a delay, on a
// thread of its own so that the test's waits do not hold it up. It keeps the names it was asked.
class DelayedAnswers {
public:
    DelayedAnswers(int fd, std::chrono::milliseconds delay) : m_fd(fd), m_delay(delay), m_thread([this] { run(); }) {}
    ~DelayedAnswers()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool wasAsked(const QByteArray& name) const
    {
        const std::lock_guard lock(m_mutex);
        return m_asked.contains(name.toLower());
    }

private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        sockaddr_storage to;
        socklen_t length;
        QByteArray reply;
    };
    void run()
    {
        std::deque<Due> due;
        while (!m_stop) {
            const auto now = std::chrono::steady_clock::now();
            while (!due.empty() && due.front().at <= now) {
                const Due& next = due.front();
                ::sendto(m_fd, next.reply.constData(), size_t(next.reply.size()), 0, reinterpret_cast<const sockaddr*>(&next.to), next.length);
                due.pop_front();
            }
            int wait = 20;
            if (!due.empty())
                wait = int(std::clamp<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(due.front().at - now).count(), 0, 20));
            pollfd readable{m_fd, POLLIN, 0};
            if (::poll(&readable, 1, wait) <= 0)
                continue;
            char buffer[1500];
            Due next{std::chrono::steady_clock::now() + m_delay, {}, sizeof(sockaddr_storage), {}};
            const ssize_t size = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&next.to), &next.length);
            if (size <= 12)
                continue;
            QByteArray name;
            next.reply = answer(QByteArray(buffer, size), &name);
            if (next.reply.isEmpty())
                continue;
            {
                const std::lock_guard lock(m_mutex);
                m_asked.insert(name.toLower());
            }
            due.push_back(std::move(next));
        }
    }
    // The reply to a query of one question: its A record, or no record for other types.
    static QByteArray answer(const QByteArray& query, QByteArray* name)
    {
        qsizetype at = 12;
        while (at < query.size() && query[at] != 0) {
            const int length = quint8(query[at]);
            if (length > 63 || at + 1 + length >= query.size())
                return {};
            if (!name->isEmpty())
                *name += '.';
            *name += query.mid(at + 1, length);
            at += 1 + length;
        }
        const qsizetype questionEnd = at + 5;
        if (questionEnd > query.size())
            return {};
        const bool isA = query[at + 1] == 0 && query[at + 2] == 1;
        QByteArray reply = query.left(2);
        reply += QByteArray::fromHex(isA ? "81800001000100000000" : "81800001000000000000");
        reply += query.mid(12, questionEnd - 12);
        if (isA)
            reply += QByteArray::fromHex("c00c000100010000012c0004c000020a");
        return reply;
    }

    int m_fd;
    std::chrono::milliseconds m_delay;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QSet<QByteArray> m_asked;
    std::thread m_thread;
};

} // namespace

class ProtectedNamespaceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetworkNamespace> m_ns;
    QTemporaryDir m_dir;
    TestCertificates m_certs;
    QString m_cgroup;       // the folder in the cgroup hierarchy
    QString m_cgroupPath;   // its path from the hierarchy's root
    QString m_netnsEtc;
    QProcess m_dnsdist;
    QProcess m_filter;
    QProcess m_proxy;
    QByteArray m_filterLog;
    QByteArray m_proxyLog;
    int m_neverAnswers = -1; // dnsdist's server for never.quelmo.test: it never reads
    std::unique_ptr<DelayedAnswers> m_slow; // dnsdist's server for slow.quelmo.test

    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil(condition, timeout);
    }
    QString dig(const QString& name)
    {
        return m_ns->run(QStringLiteral("kdig"), {QStringLiteral("@127.0.2.53"), name, QStringLiteral("A"), QStringLiteral("+short"),
                                                  QStringLiteral("+retry=0"), QStringLiteral("+timeout=3")})
            .output.trimmed();
    }
    // kdig asking the proxy for `name` once, run as `user` (empty: root), not waited for.
    std::unique_ptr<QProcess> askAs(const QString& user, const QString& name)
    {
        auto kdig = std::make_unique<QProcess>();
        kdig->setProcessChannelMode(QProcess::MergedChannels);
        QStringList command = m_ns->execPrefix();
        if (!user.isEmpty())
            command += QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user,
                                   QStringLiteral("--clear-groups")};
        command += QStringList{QStringLiteral("kdig"), QStringLiteral("@127.0.2.53"), name, QStringLiteral("A"), QStringLiteral("+short"),
                               QStringLiteral("+retry=0"), QStringLiteral("+timeout=5")};
        kdig->start(QStringLiteral("ip"), command);
        return kdig;
    }
    static QString answerOf(QProcess& kdig)
    {
        if (kdig.state() != QProcess::NotRunning && !kdig.waitForFinished(15000))
            return QStringLiteral("(still asking)");
        return QString::fromLocal8Bit(kdig.readAll()).trimmed();
    }
    // A UDP socket bound to 10.250.0.53:`port` inside, or -1.
    int udpSocketInside(quint16 port)
    {
        int fd = -1;
        m_ns->runInside([&] {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, "10.250.0.53", &address.sin_addr);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }
    // Root asks the proxy for `name` from a socket of its own inside, at once; the socket is for
    // answerOn.
    int sendInside(const QByteArray& name)
    {
        int fd = -1;
        m_ns->runInside([&] {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(53);
            ::inet_pton(AF_INET, "127.0.2.53", &to.sin_addr);
            const QByteArray query = dnstest::query(0x5151, name);
            if (::sendto(fd, query.constData(), size_t(query.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != query.size()) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }
    // The address answered on `fd` within a stub's wait of the ask, or what came instead; closes it.
    static QString answerOn(int fd, const QElapsedTimer& asked)
    {
        QString answer = QStringLiteral("(no answer in 5 s)");
        while (asked.elapsed() < 5000) {
            char buffer[1500];
            const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
            if (size < 0) {
                QTest::qWait(10);
                continue;
            }
            const QByteArray reply(buffer, size);
            answer = dns::rcode(reply) == 0 && reply.size() >= 4 && reply.mid(6, 2) != dnstest::u16(0)
                ? QHostAddress(qFromBigEndian<quint32>(reply.constData() + reply.size() - 4)).toString()
                : QStringLiteral("rcode %1").arg(dns::rcode(reply));
            break;
        }
        ::close(fd);
        return answer;
    }
    int connectInside(const QString& address, quint16 port)
    {
        int error = -1;
        m_ns->runInside([&] { error = tcpConnect(address, port, 10s); });
        return error;
    }
    QString write(const QString& name, const QByteArray& text) { return writeFile(m_dir.filePath(name), text); }
    void start(QProcess& process, QByteArray& log, const QString& program, const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        connect(&process, &QProcess::readyRead, this, [&process, &log] { log += process.readAll(); });
        process.start(program, arguments);
        QVERIFY(process.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("Skipped: network namespaces, cgroups and iptables need root");
        const QString mount = cgroup2Mount();
        if (mount.isEmpty())
            QSKIP("Skipped: no cgroup version 2 hierarchy is mounted");
        QString whyNot;
        m_ns = NetworkNamespace::create(&whyNot);
        if (!m_ns)
            QSKIP(qPrintable(QStringLiteral("Skipped: ") + whyNot));
        QVERIFY(m_dir.isValid());

        m_cgroupPath = QLatin1Char('/') + m_ns->name();
        m_cgroup = mount + m_cgroupPath;
        if (!QDir().mkdir(m_cgroup))
            QSKIP(qPrintable(QStringLiteral("Skipped: cannot make the cgroup %1").arg(m_cgroup)));

        for (const char* address : {"1.1.1.1/32", "10.250.0.53/32"})
            QVERIFY(runCommand(QStringLiteral("ip"), {QStringLiteral("-n"), m_ns->name(), QStringLiteral("addr"), QStringLiteral("add"),
                                                      QString::fromLatin1(address), QStringLiteral("dev"), QStringLiteral("lo")})
                        .ok());
        // Inside, the machine's resolver is the proxy: a look-up through it would reach the proxy.
        m_netnsEtc = QStringLiteral("/etc/netns/") + m_ns->name();
        QVERIFY(QDir().mkpath(m_netnsEtc));
        QFile resolv(m_netnsEtc + QStringLiteral("/resolv.conf"));
        QVERIFY(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 127.0.2.53\n");
        resolv.close();

        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs,
                                        QStringLiteral("DNS:filter.quelmo.test,DNS:public.quelmo.test,IP:1.1.1.1")),
                 QString());
        m_neverAnswers = udpSocketInside(5353);
        QVERIFY(m_neverAnswers >= 0);
        const int slow = udpSocketInside(5454);
        QVERIFY(slow >= 0);
        m_slow = std::make_unique<DelayedAnswers>(slow, 2500ms);
        const QString bootstrapLog = m_dir.filePath(QStringLiteral("bootstrap.log"));
        const QString dohLog = m_dir.filePath(QStringLiteral("doh.log"));
        const QString doh = QStringLiteral("\"%1\", \"%2\", \"/dns-query\", { exactPathMatching = false }").arg(m_certs.certFile, m_certs.keyFile);
        const QString config = write(QStringLiteral("dnsdist.conf"), QStringLiteral(
            "setSecurityPollSuffix(\"\")\n"
            // Inside, a query to 1.1.1.1 comes from 1.1.1.1: the namespace has no one else.
            "setACL({\"0.0.0.0/0\", \"::/0\"})\n"
            "setLocal(\"1.1.1.1:53\")\n"
            "addDOHLocal(\"1.1.1.1:443\", %1)\n"
            "addDOHLocal(\"10.250.0.53:443\", %1)\n"
            "addAction(DSTPortRule(53), LogAction(\"%2\", false, true, false))\n"
            "addAction(DSTPortRule(443), LogAction(\"%3\", false, true, false))\n"
            // The bootstrap's answers.
            "addAction(AndRule({DSTPortRule(53), QNameRule(\"filter.quelmo.test\")}), SpoofAction({\"10.250.0.53\"}))\n"
            "addAction(AndRule({DSTPortRule(53), QNameRule(\"public.quelmo.test\")}), SpoofAction({\"1.1.1.1\"}))\n"
            "addAction(DSTPortRule(53), RCodeAction(DNSRCode.NXDOMAIN))\n"
            "setUDPTimeout(30)\n"
            "newServer({address=\"10.250.0.53:5353\", pool=\"never\"}):setUp()\n"
            "local never = newSuffixMatchNode()\n"
            "never:add(\"never.quelmo.test\")\n"
            "addAction(SuffixMatchNodeRule(never), PoolAction(\"never\"))\n"
            "newServer({address=\"10.250.0.53:5454\", pool=\"slow\"}):setUp()\n"
            "local slow = newSuffixMatchNode()\n"
            "slow:add(\"slow.quelmo.test\")\n"
            "addAction(SuffixMatchNodeRule(slow), PoolAction(\"slow\"))\n"
            // fallback.quelmo.test fails at the filtering resolver and at the public one by name,
            // so only the last resort, 1.1.1.1 by address, answers it.
            "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), QNameRule(\"fallback.quelmo.test\")}), HTTPStatusAction(500, \"down\", \"text/plain\"))\n"
            "addAction(AndRule({HTTPPathRule(\"/dns-query/public\"), QNameRule(\"fallback.quelmo.test\")}), HTTPStatusAction(500, \"down\", \"text/plain\"))\n"
            "addAction(HTTPPathRule(\"/dns-query/publicip\"), SpoofAction({\"198.51.100.2\"}))\n"
            "addAction(HTTPPathRule(\"/dns-query/public\"), SpoofAction({\"198.51.100.1\"}))\n"
            "addAction(AllRule(), SpoofAction({\"192.0.2.10\"}))\n")
                                                                                  .arg(doh, bootstrapLog, dohLog)
                                                                                  .toUtf8());
        QByteArray dnsdistLog;
        start(m_dnsdist, dnsdistLog, QStringLiteral("ip"),
              m_ns->execPrefix() + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"), QStringLiteral("--disable-syslog"),
                                              QStringLiteral("-C"), config});
        QVERIFY2(waitFor([&] { return connectInside(QStringLiteral("10.250.0.53"), 443) == 0; }), dnsdistLog.constData());

        // The content filter first, exempting the test's cgroup.
        SystemConfigStore store(m_dir.filePath(QStringLiteral("system")));
        SystemConfiguration filter;
        filter.enabled = true;
        filter.filterSockets = true;
        QCOMPARE(store.saveNow(SystemConfigKind::ContentFilter, filter), QString());
        const QString filterConfig = write(QStringLiteral("contentfilter.conf"),
                                           QStringLiteral("systemConfigDir=%1\nqueueNumber=5\nexemptCgroup=%2\nproviderStateDir=%3\n")
                                               .arg(store.directory(), m_cgroupPath, m_dir.path())
                                               .toUtf8());
        start(m_filter, m_filterLog, QStringLiteral("ip"),
              m_ns->execPrefix() + QStringList{builtProgram("QuelmoContentFilter/quelmo-contentfilter"), QStringLiteral("--config"), filterConfig});
        QVERIFY2(waitFor([&] {
                     return m_ns->run(QStringLiteral("ip6tables"), {QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("security"),
                                                                    QStringLiteral("-S"), QStringLiteral("OUTPUT")})
                         .output.contains(QStringLiteral("QUELMO-CONTENTFILTER"));
                 }),
                 m_filterLog.constData());

        // The proxy, started inside the exempt cgroup; its bootstrap servers are the default ones.
        const QString shared = m_dir.filePath(QStringLiteral("shared.plist"));
        SharedDefaults(shared).setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, {true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")}),
                 QString());
        const QString proxyConfig = write(QStringLiteral("dnsproxy.conf"), QStringLiteral(
            "listen=127.0.2.53:53\nsharedDefaultsFile=%1\nsystemConfigDir=%2\ncaFile=%3\nflushTool=true\nproviderStateDir=%4\n"
            "filteringResolverBaseURL=https://filter.quelmo.test/dns-query/\n"
            "publicResolverURL=https://public.quelmo.test/dns-query/public\n"
            "publicResolverIPURL=https://1.1.1.1/dns-query/publicip\n")
                                                                               .arg(shared, store.directory(), m_certs.caFile, m_dir.path())
                                                                               .toUtf8());
        // The shell joins the cgroup, then becomes the proxy, which thus makes every socket inside it.
        start(m_proxy, m_proxyLog, QStringLiteral("sh"),
              joinCgroupThenRun(m_cgroup) + QStringList{QStringLiteral("ip")} + m_ns->execPrefix()
                  + QStringList{builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"), QStringLiteral("--config"), proxyConfig});
        QVERIFY2(waitFor([&] { return dig(QStringLiteral("www.quelmo.test")) == QLatin1String("192.0.2.10"); }), m_proxyLog.constData());
        QVERIFY(QDir(m_cgroup).exists());
        QVERIFY(readAll(m_cgroup + QStringLiteral("/cgroup.procs")).contains(QByteArray::number(m_proxy.processId())));
    }

    void cleanupTestCase()
    {
        for (QProcess* process : {&m_proxy, &m_filter, &m_dnsdist}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(20000)) {
                    process->kill();
                    process->waitForFinished();
                }
            }
        }
        if (m_neverAnswers >= 0)
            ::close(m_neverAnswers);
        m_slow.reset();
        if (!m_netnsEtc.isEmpty())
            QDir(m_netnsEtc).removeRecursively();
        m_ns.reset();
        if (!m_cgroup.isEmpty())
            QDir().rmdir(m_cgroup);
    }

    // Its upstream names come from the bootstrap server; none of them was ever asked of the
    // proxy itself (which would have sent it on to the DoH servers).
    void upstreamNamesAreLookedUpByTheBootstrapOnly()
    {
        const QByteArray bootstrap = readAll(m_dir.filePath(QStringLiteral("bootstrap.log")));
        QVERIFY2(bootstrap.contains("filter.quelmo.test"), bootstrap.constData());
        const QByteArray doh = readAll(m_dir.filePath(QStringLiteral("doh.log")));
        QVERIFY2(doh.contains("www.quelmo.test"), doh.constData());
        QVERIFY2(!doh.contains("filter.quelmo.test") && !doh.contains("public.quelmo.test"), doh.constData());
    }

    void theLastResortPassesTheFilterWhileOthersAreRefused()
    {
        QCOMPARE(dig(QStringLiteral("fallback.quelmo.test")), QStringLiteral("198.51.100.2"));
        QVERIFY2(waitFor([&] { return m_proxyLog.contains("Cloudflare also failed for fallback.quelmo.test, using IP fallback"); }),
                 m_proxyLog.constData());

        // The same address from a process outside the proxy's cgroup.
        // The filter ends a refused connect's socket: it fails at once.
        QCOMPARE(connectInside(QStringLiteral("1.1.1.1"), 443), ECONNABORTED);
        QVERIFY2(waitFor([&] { return m_filterLog.contains("Blocked DoH connection to 1.1.1.1:443"); }), m_filterLog.constData());
        // The proxy's connections were let through by the exemption, not by the provider.
        const QString chain = m_ns->run(QStringLiteral("iptables"), {QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("security"),
                                                                     QStringLiteral("-L"), QStringLiteral("QUELMO-CONTENTFILTER"),
                                                                     QStringLiteral("-v"), QStringLiteral("-x"), QStringLiteral("-n")})
                                  .output;
        const QStringList exemption = chain.split(QLatin1Char('\n')).filter(QStringLiteral("cgroup"));
        QCOMPARE(exemption.size(), 1);
        QVERIFY2(exemption.first().split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0).toInt() > 0, qPrintable(chain));
    }

    // User nobody floods the proxy with names the filtering resolver never answers while another
    // user asks a fresh and a cached name each second: each of the other user's names is answered
    // by the filtering resolver, the proxy never says its answers come from the fallback, never
    // runs the system's flush, and says the refusals of the flood once.
    void anotherUsersNamesAreAnsweredThroughAFlood_data()
    {
        QTest::addColumn<int>("perSecond");
        QTest::newRow("100 a second") << 100;
        QTest::newRow("20 k a second") << 20000;
    }
    void anotherUsersNamesAreAnsweredThroughAFlood()
    {
        QFETCH(int, perSecond);
        constexpr int seconds = 15;
        // Names nobody may read, each asked once.
        QTemporaryDir names;
        QVERIFY(QFile::setPermissions(names.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                        | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
        QByteArray lines;
        const QByteArray row = QByteArray(QTest::currentDataTag()).left(3).trimmed();
        for (int i = 0; i < perSecond * (seconds + 1); ++i)
            lines += "f" + row + "x" + QByteArray::number(i) + ".never.quelmo.test A\n";
        const QString data = writeFile(names.filePath(QStringLiteral("names")), lines);
        QVERIFY(QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup));

        const qsizetype logBefore = m_proxyLog.size();
        const QString state = providerStateFile(m_dir.path(), SystemConfigKind::DNSProxy);
        QProcess flood;
        QByteArray floodLog;
        // An unfiltered answer an earlier test left ends with the first filtering answer here, and
        // flushes once then: that one is not the flood's.
        qsizetype floodStart = -1;
        const auto startFlood = [&] {
            floodStart = m_proxyLog.size();
            start(flood, floodLog, QStringLiteral("ip"),
                  m_ns->execPrefix() + QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                              QStringLiteral("--clear-groups"), QStringLiteral("dnsperf"), QStringLiteral("-s"),
                                              QStringLiteral("127.0.2.53"), QStringLiteral("-d"), data, QStringLiteral("-Q"),
                                              QString::number(perSecond), QStringLiteral("-l"), QString::number(seconds),
                                              QStringLiteral("-q"), QStringLiteral("5000"), QStringLiteral("-t"), QStringLiteral("5"),
                                              QStringLiteral("-O"), QStringLiteral("suppress=timeout")});
        };
        QStringList missed;
        int asked = 0;
        int fallbackSeen = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 floodEnded = -1;
        // The other user asks from two seconds before the flood to four after what nobody had out
        // when it ended has ended too.
        for (int i = 0; floodEnded < 0 || clock.elapsed() - floodEnded < 4000; ++i) {
            if (i == 2)
                startFlood();
            // A stub's wait: an answer the asker waited no longer for than it would.
            for (const QString& name : {QStringLiteral("o%1-%2.quelmo.test").arg(row, QString::number(i)), QStringLiteral("www.quelmo.test")}) {
                const QString answer = m_ns->run(QStringLiteral("kdig"), {QStringLiteral("@127.0.2.53"), name, QStringLiteral("A"), QStringLiteral("+short"),
                                                                         QStringLiteral("+retry=0"), QStringLiteral("+timeout=5")})
                                           .output.trimmed();
                ++asked;
                if (answer != QLatin1String("192.0.2.10"))
                    missed << name + QStringLiteral(": ") + answer;
            }
            const auto now = ProviderState::read(state);
            fallbackSeen += now && now->fallback;
            QTest::qWait(int(std::max<qint64>(0, 1000 * (i + 1) - clock.elapsed())));
            if (i >= 2 && floodEnded < 0 && flood.state() == QProcess::NotRunning)
                floodEnded = clock.elapsed();
            QVERIFY2(i < 4 * seconds, floodLog.constData());
        }
        floodLog += flood.readAll();
        const QByteArray proxyLog = m_proxyLog.mid(logBefore);
        qInfo().noquote() << floodLog << QStringLiteral("The other user: %1 of %2 not answered by the filtering resolver").arg(missed.size()).arg(asked);
        QVERIFY2(missed.isEmpty(), qPrintable(missed.join(u'\n') + u'\n' + QString::fromLocal8Bit(proxyLog.right(4000))));
        QCOMPARE(fallbackSeen, 0);
        QVERIFY2(!m_proxyLog.mid(floodStart).contains("Flushed the system DNS cache"), proxyLog.constData());
        QVERIFY2(proxyLog.count("Too many DNS queries in flight") == 1, proxyLog.right(4000).constData());
        // dnsperf sent what it was asked to.
        QVERIFY2(floodLog.contains("Queries sent:"), floodLog.constData());
        // The next row's refusals are an episode of their own.
        QTest::qWait(11000);
    }

    // A question is answered for everyone who asked it, however many asked it and whoever asked
    // it first: user nobody asks a name answered in 2.5 s, and root asks it a moment later,
    // waiting for the same request.
    //   first asker floods: nobody goes on with never-answered names at 1 k a second, filling
    //     the slots; once its own are refused, a third user's fresh name takes one of its slots.
    //   65 identical: nobody asks the name 65 times at once, more than may wait for one request.
    // Through it and 10 s after, root's fresh and cached names are answered by the filtering
    // resolver and the state says serving, never from a fallback.
    void aQuestionIsAnsweredForEveryoneWhoAskedIt_data()
    {
        QTest::addColumn<bool>("flood");
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("joinAfter");
        QTest::newRow("first asker floods") << true << 1 << 500;
        QTest::newRow("65 identical") << false << 65 << 300;
    }
    void aQuestionIsAnsweredForEveryoneWhoAskedIt()
    {
        QFETCH(bool, flood);
        QFETCH(int, copies);
        QFETCH(int, joinAfter);
        constexpr int perSecond = 1000;
        constexpr int seconds = 8;
        const QByteArray row = flood ? "jf" : "ji";
        const QByteArray shared = row + ".slow.quelmo.test";
        QTemporaryDir names;
        QVERIFY(QFile::setPermissions(names.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                        | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
        QByteArray lines = QByteArray(shared + " A\n").repeated(copies);
        for (int i = 0; flood && i < perSecond * (seconds + 1); ++i)
            lines += row + "x" + QByteArray::number(i) + ".never.quelmo.test A\n";
        const QString data = writeFile(names.filePath(QStringLiteral("names")), lines);
        QVERIFY(QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup));

        const qsizetype logBefore = m_proxyLog.size();
        const QString state = providerStateFile(m_dir.path(), SystemConfigKind::DNSProxy);
        QStringList states;
        const auto sampleState = [&] {
            const auto now = ProviderState::read(state);
            if (!now || now->status != ProviderState::Status::Serving || now->fallback)
                states << (now ? QString::fromUtf8(now->toJson()) : QStringLiteral("(no state)"));
        };
        QProcess asker;
        QByteArray askerLog;
        start(asker, askerLog, QStringLiteral("ip"),
              m_ns->execPrefix() + QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                              QStringLiteral("--clear-groups"), QStringLiteral("dnsperf"), QStringLiteral("-s"),
                                              QStringLiteral("127.0.2.53"), QStringLiteral("-d"), data, QStringLiteral("-q"),
                                              QStringLiteral("5000"), QStringLiteral("-t"), QStringLiteral("5")}
                  + (flood ? QStringList{QStringLiteral("-Q"), QString::number(perSecond), QStringLiteral("-l"), QString::number(seconds),
                                         QStringLiteral("-O"), QStringLiteral("suppress=timeout")}
                           : QStringList{QStringLiteral("-n"), QStringLiteral("1")}));
        // Joined while the first asker's request is out.
        QVERIFY2(waitFor([&] { return m_slow->wasAsked(shared); }, 10s), askerLog.constData());
        QTest::qWait(joinAfter);
        QElapsedTimer joined;
        joined.start();
        const int victim = sendInside(shared);
        QVERIFY(victim >= 0);
        std::unique_ptr<QProcess> third;
        if (flood) {
            // The slots are full once nobody's own names are refused.
            QTest::qWait(200);
            QVERIFY2(waitFor([&] { return m_proxyLog.mid(logBefore).contains("Too many DNS queries in flight"); }, 10s),
                     m_proxyLog.mid(logBefore).right(4000).constData());
            third = askAs(QStringLiteral("daemon"), QString::fromLatin1("t" + row + ".quelmo.test"));
        }
        QCOMPARE(answerOn(victim, joined), QStringLiteral("192.0.2.10"));
        if (third)
            QCOMPARE(answerOf(*third), QStringLiteral("192.0.2.10"));

        QStringList missed;
        int asked = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 askerEnded = -1;
        for (int i = 0; askerEnded < 0 || clock.elapsed() - askerEnded < 10000; ++i) {
            for (const QString& name : {QStringLiteral("o%1-%2.quelmo.test").arg(QString::fromLatin1(row), QString::number(i)), QStringLiteral("www.quelmo.test")}) {
                const QString answer = dig(name);
                ++asked;
                if (answer != QLatin1String("192.0.2.10"))
                    missed << name + QStringLiteral(": ") + answer;
            }
            sampleState();
            QTest::qWait(int(std::max<qint64>(0, 1000 * (i + 1) - clock.elapsed())));
            if (askerEnded < 0 && asker.state() == QProcess::NotRunning)
                askerEnded = clock.elapsed();
            QVERIFY2(i < 4 * seconds, askerLog.constData());
        }
        qInfo().noquote() << askerLog << QStringLiteral("Root: %1 of %2 not answered by the filtering resolver").arg(missed.size()).arg(asked);
        QVERIFY2(missed.isEmpty(), qPrintable(missed.join(u'\n')));
        QVERIFY2(states.isEmpty(), qPrintable(states.join(u'\n')));
        // The next row's refusals are an episode of their own.
        QTest::qWait(1000);
    }

    // DNS over TLS goes around the proxy like DoH: refused to every process but the proxy's.
    void dnsOverTlsPassesOnlyFromTheProxysCgroup()
    {
        std::unique_ptr<TcpListener> listener;
        m_ns->runInside([&] { listener = std::make_unique<TcpListener>(QStringLiteral("10.250.0.53"), 853); });
        QVERIFY(listener->isListening());
        QCOMPARE(connectInside(QStringLiteral("10.250.0.53"), 853), ECONNABORTED);

        QProcess fromProxyCgroup;
        fromProxyCgroup.setProcessChannelMode(QProcess::MergedChannels);
        fromProxyCgroup.start(QStringLiteral("sh"), joinCgroupThenRun(m_cgroup) + QStringList{QStringLiteral("ip")} + m_ns->execPrefix()
                                                        + QStringList{QStringLiteral("bash"), QStringLiteral("-c"),
                                                                      QStringLiteral("exec 3<>/dev/tcp/10.250.0.53/853")});
        QVERIFY(fromProxyCgroup.waitForFinished(20000));
        QVERIFY2(fromProxyCgroup.exitCode() == 0, fromProxyCgroup.readAll().constData());
    }
};

QTEST_GUILESS_MAIN(ProtectedNamespaceTest)
#include "tst_protectednamespace.moc"
