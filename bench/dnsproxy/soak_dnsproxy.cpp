// The DNS proxy under hostile input and upstream faults, on loopback only; it stops by itself.
//
// Beside a valid client (200 queries a second over 100 names the proxy has cached, 20 a second
// over names it has never seen) it runs one phase after the other, each followed by a quiet
// phase of the same length:
//   - a storm of 10,000 malformed datagrams a second, cache-poisoning attempts among them;
//   - poisoning attempts alone: the same questions as the valid client's, crafted;
//   - the upstream answering 500, hanging, closing mid-reply, showing a certificate nobody trusts;
//   - churn of upstream TLS connections: every reply closes its connection, 300 queries a second
//     that are never cached go upstream;
//   - a flood on the command channel: pings whose answers are never read, flush commands, and at
//     the end a frame no server may send;
// and prints per phase the valid-answer rate and p99 of both kinds of names during the phase and
// after it, the time until full service after it, peak RSS and open files, what the proxy
// logged, then its RSS once idle and the goals.
//
//   build/bench/dnsproxy/soak_dnsproxy [seconds per phase]    (default 10)
#include "DNSMessage.h"
#include "DnsPeers.h"
#include "ProxyBench.h"
#include "ReceivedRequest.h"
#include "SharedDefaults.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace quelmo;
using namespace quelmo::testing;
using namespace quelmo::bench;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const QByteArray goodAddress = QByteArray::fromHex("c000020a"); // 192.0.2.10
const QByteArray poisonAddress = QByteArray::fromHex("06060606");

qint64 nowUs()
{
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The answer of the upstream: the question asked, one A record 192.0.2.10 for an hour; REFUSED
// for the names of the extra load, so they are never cached and each goes upstream.
QByteArray answer(const QByteArray& q, const QByteArray& address = goodAddress)
{
    const qsizetype size = dns::questionSize(q);
    if (size == 0)
        return {};
    if (dns::parseQueryName(q).value_or(QString()).startsWith(QLatin1String("load")))
        return q.left(2) + QByteArray::fromHex("8185 0001 0000 0000 0000") + q.mid(12, size);
    return q.left(2) + QByteArray::fromHex("8180 0001 0001 0000 0000") + q.mid(12, size)
        + QByteArray::fromHex("c00c 0001 0001 00000e10 0004") + address;
}

// Runs a QObject's work in a thread of its own, so the bench's measuring never waits on it.
template <typename T>
class InThread {
public:
    template <typename... Args>
    explicit InThread(Args&&... args)
    {
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_anchor, [&] { m_object = new T(std::forward<Args>(args)...); }, Qt::BlockingQueuedConnection);
    }
    ~InThread()
    {
        QMetaObject::invokeMethod(&m_anchor, [this] { delete m_object; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // Runs `work` on the object in its thread and waits for it.
    template <typename F>
    auto call(F work)
    {
        using R = decltype(work(*m_object));
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(&m_anchor, [&] { work(*m_object); }, Qt::BlockingQueuedConnection);
        } else {
            R result{};
            QMetaObject::invokeMethod(&m_anchor, [&] { result = work(*m_object); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

private:
    struct Anchor : QObject {
        explicit Anchor(QThread* thread) { moveToThread(thread); }
    };
    QThread m_thread;
    Anchor m_anchor{&m_thread};
    T* m_object = nullptr;
};

// The DoH upstream of all three resolver URLs, with the faults of a sick one.
enum class Fault { None, Status500, Hang, CutMidReply, WrongCertificate, Churn };

class FaultyUpstream {
public:
    FaultyUpstream(QSslConfiguration good, QSslConfiguration rogue) : m_good(std::move(good)), m_rogue(std::move(rogue))
    {
        m_server.setSslConfiguration(m_good);
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection()))
                serve(socket);
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

    void setFault(Fault fault)
    {
        m_fault = fault;
        m_server.setSslConfiguration(fault == Fault::WrongCertificate ? m_rogue : m_good);
        // Kept connections would hide the new behaviour.
        for (const auto& socket : std::as_const(m_sockets)) {
            if (socket)
                socket->abort();
        }
        m_sockets.clear();
    }

    qint64 requests = 0;
    qint64 connections = 0;

private:
    void serve(QSslSocket* socket)
    {
        ++connections;
        m_sockets.removeAll(nullptr);
        m_sockets << socket;
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            while (const auto request = ReceivedRequest::take(*buffer))
                respond(socket, *request);
        });
    }

    void respond(QSslSocket* socket, const ReceivedRequest& request)
    {
        if (request.method != "POST")
            return write(socket, 200, {}); // the warm-up's HEAD
        ++requests;
        switch (m_fault) {
        case Fault::Hang:
            return;
        case Fault::Status500:
            return write(socket, 500, "sick\n");
        case Fault::CutMidReply: {
            const QByteArray reply = answer(request.body);
            socket->write(head(200, reply.size()) + reply.left(reply.size() / 2));
            socket->disconnectFromHost();
            return;
        }
        case Fault::Churn:
            write(socket, 200, answer(request.body), "Connection: close\r\n");
            socket->disconnectFromHost();
            return;
        case Fault::None:
        case Fault::WrongCertificate:
            return write(socket, 200, answer(request.body));
        }
    }

    static QByteArray head(int status, qsizetype length, const QByteArray& extra = {})
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/dns-message\r\n" + extra
            + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    }
    static void write(QSslSocket* socket, int status, const QByteArray& body, const QByteArray& extra = {})
    {
        socket->write(head(status, body.size(), extra) + body);
    }

    QSslConfiguration m_good;
    QSslConfiguration m_rogue;
    QSslServer m_server;
    QList<QPointer<QSslSocket>> m_sockets;
    Fault m_fault = Fault::None;
};

// The service's command server: takes the proxy's upgrade, and floods it on request.
class CommandServer {
public:
    explicit CommandServer(QSslConfiguration tls)
    {
        m_server.setSslConfiguration(tls);
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection()))
                accept(socket);
        });
        m_server.listen(QHostAddress::LocalHost, 0);
        m_flood.setInterval(1ms);
        QObject::connect(&m_flood, &QTimer::timeout, [this] { pour(); });
    }
    quint16 port() const { return m_server.serverPort(); }

    void startFlood()
    {
        if (m_socket)
            m_socket->setReadBufferSize(1); // the proxy's pongs are never read
        m_flood.start();
    }
    // Ends the flood with a ping over 125 bytes, which the proxy must answer by closing.
    void stopFlood()
    {
        m_flood.stop();
        if (m_socket) {
            m_socket->write(QByteArray::fromHex("897e0080") + QByteArray(128, 'p'));
            m_socket->setReadBufferSize(0);
        }
    }

    qint64 upgrades = 0;
    qint64 pingsSent = 0;

private:
    void accept(QSslSocket* socket)
    {
        auto received = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, received] {
            if (socket == m_socket) {
                socket->readAll(); // pongs and close frames
                return;
            }
            received->append(socket->readAll());
            const auto request = ReceivedRequest::take(*received);
            if (!request)
                return;
            QByteArray key;
            for (const QByteArray& line : request->head.split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(18).trimmed();
            }
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
            socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            ++upgrades;
            m_socket = socket;
        });
    }

    void pour()
    {
        if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
            return;
        static const QByteArray ping = QByteArray::fromHex("897d") + QByteArray(125, 'p');
        static const QByteArray flush = QByteArray::fromHex("8109") + "flush_dns";
        QByteArray chunk;
        for (int i = 0; i < 64; ++i)
            chunk += ping;
        chunk += flush;
        while (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < 1 << 20) {
            m_socket->write(chunk);
            pingsSent += 64;
        }
    }

    QSslServer m_server;
    QPointer<QSslSocket> m_socket;
    QTimer m_flood;
};

// One query of the valid client.
struct Sample {
    qint64 sentUs = 0;
    qint64 latencyUs = -1; // -1: no answer within 2 s
    bool cached = false;
    bool valid = false;     // the reply to this query, NOERROR, the right address
    bool malformed = false; // a datagram with its ID that is not a reply to it, or a wrong address
};

// The valid client: 200 queries a second over 100 cached names, 20 over new ones, each answer
// checked.
class ValidClient {
public:
    explicit ValidClient(quint16 port)
    {
        m_fd = connectedUdpSocket(port);
        m_thread = std::thread([this] { run(); });
    }
    ~ValidClient()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::vector<Sample> samples() const
    {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }
    void pause(bool paused) { m_paused = paused; }

private:
    struct Pending {
        size_t index;
        QByteArray query;
    };

    void send(const QByteArray& name, bool cached)
    {
        const quint16 id = m_nextId++;
        const QByteArray q = query(id, name);
        std::lock_guard lock(m_mutex);
        m_pending[id] = {m_samples.size(), q};
        m_samples.push_back({nowUs(), -1, cached});
        [[maybe_unused]] auto n = ::send(m_fd, q.constData(), size_t(q.size()), 0);
    }

    void receive()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 2)
                return;
            const QByteArray reply(buffer, n);
            const quint16 id = quint16((quint8(buffer[0]) << 8) | quint8(buffer[1]));
            std::lock_guard lock(m_mutex);
            const auto it = m_pending.find(id);
            if (it == m_pending.end())
                continue;
            Sample& s = m_samples[it->second.index];
            s.latencyUs = nowUs() - s.sentUs;
            const bool isReply = dns::isReplyTo(reply, it->second.query);
            const bool rightAddress = reply.endsWith(goodAddress);
            s.valid = isReply && dns::rcode(reply) == 0 && rightAddress;
            s.malformed = !isReply || (dns::rcode(reply) == 0 && !rightAddress);
            m_pending.erase(it);
        }
    }

    void expire()
    {
        const qint64 limit = nowUs() - 2'000'000;
        std::lock_guard lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (m_samples[it->second.index].sentUs < limit)
                it = m_pending.erase(it);
            else
                ++it;
        }
    }

    void run()
    {
        qint64 nextCached = nowUs();
        qint64 nextFresh = nextCached;
        qint64 nextExpiry = nextCached;
        int cachedName = 0;
        int freshName = 0;
        while (!m_stop) {
            const qint64 now = nowUs();
            if (m_paused) {
                nextCached = nextFresh = now;
            } else {
                for (; nextCached <= now; nextCached += 5000)
                    send("c" + QByteArray::number(cachedName++ % 100) + ".soak.test", true);
                for (; nextFresh <= now; nextFresh += 50000)
                    send("f" + QByteArray::number(freshName++) + ".soak.test", false);
            }
            if (now >= nextExpiry) {
                expire();
                nextExpiry = now + 100000;
            }
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 1);
            receive();
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    mutable std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::unordered_map<quint16, Pending> m_pending;
    quint16 m_nextId = 1;
};

// Malformed datagrams and crafted queries, at a steady rate, from a socket that never reads.
class Storm {
public:
    Storm(quint16 port, std::vector<QByteArray> datagrams, int perSecond)
        : m_datagrams(std::move(datagrams)), m_perSecond(perSecond)
    {
        m_fd = connectedUdpSocket(port);
        m_thread = std::thread([this] { run(); });
    }
    ~Storm()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    qint64 sent() const { return m_sent; }

private:
    void run()
    {
        const qint64 start = nowUs();
        size_t next = 0;
        while (!m_stop) {
            const qint64 due = (nowUs() - start) * m_perSecond / 1'000'000;
            for (; m_sent < due; ++m_sent) {
                const QByteArray& d = m_datagrams[next++ % m_datagrams.size()];
                [[maybe_unused]] auto n = ::send(m_fd, d.constData(), size_t(d.size()), 0);
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::vector<QByteArray> m_datagrams;
    int m_perSecond;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
};

// Attempts at the valid client's cached names: the question said to be one of 65535, a forged
// response with another address, trailing bytes, a query carrying an answer of its own.
std::vector<QByteArray> poisoningAttempts()
{
    std::vector<QByteArray> out;
    for (int i = 0; i < 100; ++i) {
        const QByteArray name = "c" + QByteArray::number(i) + ".soak.test";
        QByteArray many = query(quint16(i), name);
        many[4] = many[5] = char(0xFF);
        out.push_back(many);
        out.push_back(answer(query(quint16(i), name), poisonAddress));
        out.push_back(query(quint16(i), name.toUpper()) + QByteArray(7, 'x'));
        QByteArray carried = answer(query(quint16(i), name.toUpper()), poisonAddress);
        carried[2] = 0x01; // QR clear: a query with an answer section
        carried[3] = 0;
        out.push_back(carried);
    }
    return out;
}

// Datagrams that are not well-formed queries, of every kind, and the poisoning attempts.
std::vector<QByteArray> malformedDatagrams()
{
    std::mt19937 random(42);
    std::vector<QByteArray> out = poisoningAttempts();
    for (int i = 0; i < 2000; ++i) {
        QByteArray d(int(random() % 600), Qt::Uninitialized);
        for (auto& c : d)
            c = char(random());
        if (d.size() > 2)
            d[2] = char(d[2] & 0x7F); // mostly not responses
        out.push_back(d);
    }
    for (int i = 0; i < 200; ++i) {
        const QByteArray q = query(quint16(i), "m" + QByteArray::number(i) + ".soak.test");
        out.push_back(q.left(12));                                      // header only
        out.push_back(q.left(5));                                       // no header
        out.push_back(q.left(2) + char(0x21) + q.mid(3));               // another opcode
        out.push_back(q.left(12) + QByteArray::fromHex("c00c00010001")); // a pointer for a name
    }
    std::shuffle(out.begin(), out.end(), random);
    return out;
}

// Well-formed queries the upstream refuses: never cached, so each is a request upstream, and the
// valid client's names stay in the cache.
std::vector<QByteArray> uncachedLoad()
{
    std::vector<QByteArray> out;
    for (int i = 0; i < 1000; ++i)
        out.push_back(query(quint16(i), "load" + QByteArray::number(i) + ".soak.test"));
    return out;
}

struct Usage {
    double rssMB = 0;
    double anonMB = 0; // of it, private memory (the rest is pages of the program and its libraries)
    int files = 0;
};

Usage usage(qint64 pid)
{
    Usage u;
    u.rssMB = double(procKiB(pid, "VmRSS:")) / 1024;
    u.anonMB = double(procKiB(pid, "RssAnon:")) / 1024;
    u.files = int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    return u;
}

struct Figures {
    double validPercent = 0;
    double p99Ms = 0;
    int count = 0;
    int malformed = 0;
};

Figures figures(const std::vector<Sample>& samples, qint64 from, qint64 to, bool cached)
{
    Figures f;
    std::vector<qint64> latencies;
    int valid = 0;
    for (const Sample& s : samples) {
        if (s.cached != cached || s.sentUs < from || s.sentUs >= to)
            continue;
        ++f.count;
        valid += s.valid;
        f.malformed += s.malformed;
        // An unanswered query counts as the slowest.
        latencies.push_back(s.latencyUs < 0 ? std::numeric_limits<qint64>::max() : s.latencyUs);
    }
    if (f.count == 0)
        return f;
    std::sort(latencies.begin(), latencies.end());
    const qint64 p99 = percentile(latencies, 99);
    f.p99Ms = p99 == std::numeric_limits<qint64>::max() ? INFINITY : double(p99) / 1000;
    f.validPercent = 100.0 * valid / f.count;
    return f;
}

// From `from` on, when every query of both kinds sent in a whole second was answered validly;
// -1 when that never happened before `to`.
double recoverySeconds(const std::vector<Sample>& samples, qint64 from, qint64 to)
{
    for (qint64 start = from; start + 1'000'000 <= to; start += 100'000) {
        bool allValid = true;
        for (const Sample& s : samples) {
            if (s.sentUs >= start && s.sentUs < start + 1'000'000 && !s.valid) {
                allValid = false;
                break;
            }
        }
        if (allValid)
            return double(start - from) / 1e6;
    }
    return -1;
}

struct Phase {
    QString name;
    qint64 start = 0;
    qint64 end = 0;      // the quiet phase after it runs to end + (end - start)
    Usage peak;
    qint64 logBytes = 0; // what the proxy wrote to its log during the phase
    QString note;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("trusted"));
    QDir(dir.path()).mkpath(QStringLiteral("rogue"));
    TestCertificates certs;
    TestCertificates rogue;
    if (const QString e = TestCertificates::make(dir.filePath(QStringLiteral("trusted")), &certs); !e.isEmpty())
        return fail("soak_dnsproxy", e);
    if (const QString e = TestCertificates::make(dir.filePath(QStringLiteral("rogue")), &rogue); !e.isEmpty())
        return fail("soak_dnsproxy", e);

    InThread<FaultyUpstream> upstream(certs.serverConfiguration(), rogue.serverConfiguration());
    InThread<CommandServer> commands(certs.serverConfiguration());
    const quint16 upstreamPort = upstream.call([](FaultyUpstream& u) { return u.port(); });
    const quint16 commandPort = commands.call([](CommandServer& c) { return c.port(); });

    // The proxy as it runs, with a device id for its command channel.
    SharedDefaults(dir.filePath(QStringLiteral("shared.plist")))
        .setString(QStringLiteral("device_id"), QStringLiteral("6F1C5A0E-1B2C-4D3E-8F40-00000000050A"));
    const quint16 proxyPort = freeUdpPort();
    const QString doh = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(upstreamPort);
    const QString logPath = dir.filePath(QStringLiteral("proxy.log"));
    QProcess proxy;
    if (!startProxy(proxy, dir.path(), QStringLiteral("soak"), proxyPort, certs.caFile,
                    QStringLiteral("filteringResolverBaseURL=%1\npublicResolverURL=%1public\npublicResolverIPURL=%1publicip\n"
                                   "webSocketHost=ws.quelmo.test\nwebSocketAddress=127.0.0.1\nwebSocketPort=%2\n"
                                   "backendURL=http://127.0.0.1:9\nflushTool=sleep 0.05\n")
                        .arg(doh)
                        .arg(commandPort)))
        return fail("soak_dnsproxy", QStringLiteral("the proxy did not start"));
    const qint64 pid = proxy.processId();
    const auto logSize = [&] { return QFileInfo(logPath).size(); };

    std::printf("DNS proxy soak on loopback, %d s per phase and as long again after each\n", seconds);
    std::fflush(stdout);
    ValidClient client(proxyPort);

    QList<Phase> phases;
    const auto run = [&](const QString& name, const std::function<void()>& begin, const std::function<void()>& end) {
        Phase phase{name};
        const qint64 logStart = logSize();
        phase.start = nowUs();
        begin();
        for (qint64 until = phase.start + qint64(seconds) * 1'000'000; nowUs() < until;) {
            const Usage u = usage(pid);
            phase.peak.rssMB = std::max(phase.peak.rssMB, u.rssMB);
            phase.peak.anonMB = std::max(phase.peak.anonMB, u.anonMB);
            phase.peak.files = std::max(phase.peak.files, u.files);
            QThread::msleep(100);
        }
        end();
        phase.end = nowUs();
        phase.logBytes = logSize() - logStart;
        for (qint64 until = phase.end + (phase.end - phase.start); nowUs() < until;) {
            const Usage u = usage(pid);
            phase.peak.rssMB = std::max(phase.peak.rssMB, u.rssMB);
            phase.peak.anonMB = std::max(phase.peak.anonMB, u.anonMB);
            phase.peak.files = std::max(phase.peak.files, u.files);
            QThread::msleep(100);
        }
        phases << phase;
    };
    const auto fault = [&](Fault f) { return [&upstream, f] { upstream.call([f](FaultyUpstream& u) { u.setFault(f); }); }; };
    const auto nothing = [] {};

    // Warm: the cached names are asked once before anything is measured.
    QThread::sleep(2);
    const Usage start = usage(pid);
    run(QStringLiteral("baseline"), nothing, nothing);
    const Usage steady = usage(pid);
    std::unique_ptr<Storm> storm;
    qint64 stormSent = 0;
    run(QStringLiteral("malformed storm 10000/s"), [&] { storm = std::make_unique<Storm>(proxyPort, malformedDatagrams(), 10000); },
        [&] {
            stormSent = storm->sent();
            storm.reset();
        });
    phases.last().note = QStringLiteral("%1 datagrams sent").arg(stormSent);
    run(QStringLiteral("poisoning attempts 1000/s"), [&] { storm = std::make_unique<Storm>(proxyPort, poisoningAttempts(), 1000); },
        [&] { storm.reset(); });
    run(QStringLiteral("upstream answers 500"), fault(Fault::Status500), fault(Fault::None));
    run(QStringLiteral("upstream hangs"), fault(Fault::Hang), fault(Fault::None));
    run(QStringLiteral("upstream closes mid-reply"), fault(Fault::CutMidReply), fault(Fault::None));
    run(QStringLiteral("upstream's certificate untrusted"), fault(Fault::WrongCertificate), fault(Fault::None));
    qint64 connectionsBefore = upstream.call([](FaultyUpstream& u) { return u.connections; });
    run(QStringLiteral("upstream connection churn"),
        [&] {
            fault(Fault::Churn)();
            storm = std::make_unique<Storm>(proxyPort, uncachedLoad(), 300);
        },
        [&] {
            storm.reset();
            fault(Fault::None)();
        });
    phases.last().note = QStringLiteral("%1 new TLS connections")
                             .arg(upstream.call([](FaultyUpstream& u) { return u.connections; }) - connectionsBefore);
    const qint64 upgradesBefore = commands.call([](CommandServer& c) { return c.upgrades; });
    run(QStringLiteral("command channel flood"), [&] { commands.call([](CommandServer& c) { c.startFlood(); }); },
        [&] { commands.call([](CommandServer& c) { c.stopFlood(); }); });
    phases.last().note = QStringLiteral("%1 pings sent, reconnected %2 times")
                             .arg(commands.call([](CommandServer& c) { return c.pingsSent; }))
                             .arg(commands.call([](CommandServer& c) { return c.upgrades; }) - upgradesBefore);

    // Idle: no queries; the proxy gives back what it can.
    client.pause(true);
    QThread::sleep(8);
    const Usage idle = usage(pid);
    const std::vector<Sample> samples = client.samples();
    proxy.terminate();
    proxy.waitForFinished(20000);

    std::printf("\n%-33s | %-26s | %-26s | %-26s | %-26s | %8s | %16s | %5s | %s\n", "phase", "cached: valid %, p99 ms",
                "new names: valid %, p99", "after, cached", "after, new names", "recovery", "RSS (private) MB", "files", "log");
    bool stormGoal = true;
    bool rssGoal = true;
    int malformedAfterPoisoning = 0;
    for (const Phase& p : phases) {
        const qint64 after = p.end + (p.end - p.start);
        const Figures dc = figures(samples, p.start, p.end, true);
        const Figures dn = figures(samples, p.start, p.end, false);
        const Figures ac = figures(samples, p.end, after - 2'000'000, true);
        const Figures an = figures(samples, p.end, after - 2'000'000, false);
        const double recovery = recoverySeconds(samples, p.end, after - 1'000'000);
        std::printf("%-33s | %7.2f %% %10.2f ms    | %7.2f %% %10.2f ms    | %7.2f %% %10.2f ms    | %7.2f %% %10.2f ms    | %6.1f s | %7.1f (%6.1f) | %5d | %lld B %s\n",
                    qPrintable(p.name), dc.validPercent, dc.p99Ms, dn.validPercent, dn.p99Ms, ac.validPercent, ac.p99Ms,
                    an.validPercent, an.p99Ms, recovery, p.peak.rssMB, p.peak.anonMB, p.peak.files, static_cast<long long>(p.logBytes),
                    qPrintable(p.note));
        if (p.name.startsWith(QLatin1String("malformed storm")))
            stormGoal = dc.validPercent >= 99 && dc.p99Ms <= 10 && recovery >= 0 && recovery <= 1;
        rssGoal = rssGoal && p.peak.rssMB <= 40;
        if (p.start >= phases[1].start)
            malformedAfterPoisoning += dc.malformed + dn.malformed + ac.malformed + an.malformed;
    }
    std::printf("\nRSS (private): %.1f (%.1f) MB at start, %.1f (%.1f) MB after the baseline, %.1f (%.1f) MB once idle at the end\n",
                start.rssMB, start.anonMB, steady.rssMB, steady.anonMB, idle.rssMB, idle.anonMB);
    std::printf("malformed or wrong answers served from the first attack on: %d\n", malformedAfterPoisoning);
    std::printf("goals: storm (>= 99 %% valid, cached p99 <= 10 ms, full service within 1 s after) %s; RSS <= 40 MB throughout %s; "
                "idle RSS within 5 MB of the start %s; no malformed answers %s\n",
                stormGoal ? "met" : "NOT met", rssGoal ? "met" : "NOT met", idle.rssMB - steady.rssMB <= 5 ? "met" : "NOT met",
                malformedAfterPoisoning == 0 ? "met" : "NOT met");
    return 0;
}
