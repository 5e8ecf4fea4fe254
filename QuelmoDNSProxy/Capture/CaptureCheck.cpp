#include "CaptureCheck.h"

#include "DNSMessage.h"
#include "Logger.h"
#include "UdpFlow.h"

#include <QCoroSignal>
#include <QFutureWatcher>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QHostAddress>
#include <QPromise>
#include <QRandomGenerator>
#include <QUrl>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("provider"));
    return logger;
}

struct Lookup {
    int error = 0;                 // getaddrinfo's
    QStringList addresses;
};

Lookup lookUp(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    Lookup lookup;
    lookup.error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    for (addrinfo* entry = found; lookup.error == 0 && entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET)
            lookup.addresses << QHostAddress(entry->ai_addr).toString();
    }
    if (found)
        ::freeaddrinfo(found);
    return lookup;
}

// A socket as a program of `owner` would make it: firewall rules match its creator's file system
// uid (meta skuid, -m owner). Switched for this one call and on this thread alone (the system
// call, not glibc's process-wide set*id): the process keeps its own rights and gives none away.
int socketAs(int domain, int type, uid_t owner)
{
    const int previous = ::setfsuid(owner);
    // It answers with the previous value whether or not it changed anything: asked again.
    if (uid_t(::setfsuid(uid_t(-1))) != owner) {
        ::setfsuid(uid_t(previous));
        errno = EPERM;
        return -1;
    }
    const int fd = ::socket(domain, type, 0);
    const int error = errno;
    ::setfsuid(uid_t(previous));
    errno = error;
    return fd;
}

// A recursive query for the A record of `name`, with an id of its own.
QByteArray queryFor(const QString& name)
{
    QByteArray query(dns::headerSize, '\0');
    const quint16 id = quint16(QRandomGenerator::system()->generate());
    query[0] = char(id >> 8);
    query[1] = char(id & 0xff);
    query[2] = 0x01; // recursion desired
    query[5] = 1;    // one question
    for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toLatin1();
        query += char(bytes.size());
        query += bytes;
    }
    query += QByteArray::fromHex("0000010001");
    return query;
}

} // namespace

CaptureCheck::CaptureCheck(const Settings& settings)
{
    QString host = QUrl(settings.webURL).host().toLower();
    if (host.isEmpty() || !QHostAddress(host).isNull() || !host.contains(QLatin1Char('.')))
        host = QStringLiteral("quelmo.example");
    m_domain = QStringLiteral("dnscheck.") + host;
}

std::optional<QByteArray> CaptureCheck::answer(QByteArrayView query)
{
    if (m_expected.empty())
        return std::nullopt;
    const auto name = dns::parseQueryName(query);
    const auto expected = name ? m_expected.find(*name) : m_expected.end();
    if (expected == m_expected.end())
        return std::nullopt;
    expected->second = true;
    // The query's own header and question; an A question gets the one address, others nothing.
    QByteArray reply = dns::makeServFailReply(query);
    if (reply.size() <= dns::headerSize)
        return std::nullopt;
    reply[3] = char(0x80); // recursion available, no error
    const QByteArray question = reply.mid(dns::headerSize);
    if (question.size() >= 4 && question.right(4) == QByteArray::fromHex("00010001")) {
        reply[7] = 1;
        quint32 address = 0;
        ::inet_pton(AF_INET, answerAddress, &address);
        reply += QByteArray::fromHex("c00c00010001000000000004");
        reply += QByteArray(reinterpret_cast<const char*>(&address), 4);
    }
    return reply;
}

QString CaptureCheck::freshName()
{
    const QString name = QStringLiteral("q%1.%2").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')).arg(m_domain);
    m_expected[name] = false;
    return name;
}

QCoro::Task<CaptureCheck::ProbeOutcome> CaptureCheck::run(std::chrono::milliseconds limit)
{
    const QString name = freshName();
    const quint64 droppedBefore = dropped();

    // getaddrinfo blocks for as long as the resolver's time-outs: on a thread of its own, which
    // finishes on its own after a check that gave up on it.
    auto promise = std::make_shared<QPromise<Lookup>>();
    promise->start();
    QFuture<Lookup> future = promise->future();
    std::thread([promise, host = name.toStdString()] {
        promise->addResult(lookUp(host));
        promise->finish();
    }).detach();
    QFutureWatcher<Lookup> watcher;
    watcher.setFuture(future);
    co_await qCoro(&watcher, &QFutureWatcher<Lookup>::finished, limit);

    const bool arrived = m_expected[name];
    m_expected.erase(name);
    const bool finished = future.isFinished() && future.resultCount() > 0;
    const Lookup lookup = finished ? future.result() : Lookup{};
    ProbeOutcome outcome{true, {}, !arrived && (!finished || lookup.error != 0) && dropped() > droppedBefore};
    if (outcome.crowded)
        co_return outcome;
    if (!finished)
        outcome.problem = QStringLiteral("a test look-up got no answer within %1 seconds").arg(limit.count() / 1000);
    else if (!arrived && lookup.error != 0)
        outcome.problem = QStringLiteral("a test look-up never came to the DNS proxy (%1)").arg(QString::fromLocal8Bit(::gai_strerror(lookup.error)));
    else if (!arrived)
        outcome.problem = QStringLiteral("a test look-up was answered by another DNS server");
    else if (lookup.error != 0)
        outcome.problem = QStringLiteral("the DNS proxy's answer to a test look-up did not come back (%1)")
                              .arg(QString::fromLocal8Bit(::gai_strerror(lookup.error)));
    else if (!lookup.addresses.contains(QLatin1String(answerAddress)))
        outcome.problem = QStringLiteral("a test look-up came back changed on its way");
    co_return outcome;
}

QCoro::Task<CaptureCheck::ProbeOutcome> CaptureCheck::probe(bool ipv6, std::chrono::milliseconds limit)
{
    std::optional<ProbeUser> user = m_probeUser ? m_probeUser() : std::nullopt;
    if (user && user->uid == uint(::geteuid()))
        user.reset();
    // Every probe at once: the tasks start here and are awaited in turn.
    struct Probe {
        const char* family;
        std::optional<uint> owner;
        QCoro::Task<ProbeResult> task;
    };
    std::vector<Probe> probes;
    probes.reserve(4);
    for (const bool v6 : {false, true}) {
        if (v6 && !ipv6)
            continue;
        const char* family = v6 ? "IPv6" : "IPv4";
        probes.push_back({family, std::nullopt, probeFamily(v6, limit, std::nullopt)});
        if (user)
            probes.push_back({family, user->uid, probeFamily(v6, limit, user->uid)});
    }
    struct Result {
        QString query;
        ProbeResult result;
    };
    std::vector<Result> results;
    for (Probe& probe : probes) {
        const ProbeResult result = co_await probe.task;
        QString query = QStringLiteral("an %1 test query to a DNS server's address").arg(QLatin1String(probe.family));
        if (probe.owner)
            query += QStringLiteral(", sent as the user %1,").arg(user->name);
        results.push_back({query, result});
    }

    ProbeOutcome outcome;
    // Without an IPv4 route nothing tells where the machine's queries go: the look-up has to.
    outcome.tested = results.front().result != ProbeResult::Unsent;
    for (const auto& [query, result] : results) {
        switch (result) {
        case ProbeResult::Unsent:
        case ProbeResult::Passed:
            continue;
        case ProbeResult::Crowded:
            outcome.crowded = true;
            continue;
        case ProbeResult::Dropped:
            outcome.problem = query + QStringLiteral(" was dropped by a firewall rule on its way out");
            break;
        case ProbeResult::Lost:
            outcome.problem = query + QStringLiteral(" never came to the DNS proxy (another program's firewall rules send DNS elsewhere)");
            break;
        case ProbeResult::AnsweredElsewhere:
            outcome.problem = query + QStringLiteral(" was answered by another DNS server (another program's firewall rules send DNS there first)");
            break;
        case ProbeResult::NoAnswerBack:
            outcome.problem = query + QStringLiteral(" came to the DNS proxy, but its answer did not come back");
            break;
        }
        break;
    }
    co_return outcome;
}

QCoro::Task<CaptureCheck::ProbeResult> CaptureCheck::probeFamily(bool ipv6, std::chrono::milliseconds limit, std::optional<uint> owner)
{
    const int domain = ipv6 ? AF_INET6 : AF_INET;
    constexpr int type = SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int fd = owner ? socketAs(domain, type, uid_t(*owner)) : ::socket(domain, type, 0);
    if (fd < 0) {
        if (owner && !std::exchange(m_userProbeRefused, true))
            log().error(QStringLiteral("Cannot probe DNS as the user at the console: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        co_return ProbeResult::Unsent;
    }
    const UdpEndpoint server = UdpEndpoint::from(QHostAddress(QLatin1String(ipv6 ? probeAddress6 : probeAddress)), 53);
    // Connected: the route is chosen now (none: nothing of this family reaches a server out
    // there), and only the server's answer is taken.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
        ::close(fd);
        co_return ProbeResult::Unsent;
    }
    QUdpSocket socket;
    if (!socket.setSocketDescriptor(fd, QAbstractSocket::ConnectedState)) {
        ::close(fd);
        co_return ProbeResult::Unsent;
    }
    const QString name = freshName();
    const QByteArray query = queryFor(name);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto deadline = started + limit;
    const quint64 droppedBefore = dropped();
    // Lost while the proxy dropped datagrams: it may have been crowded out, and is sent again
    // for this long in all before it counts as neither lost nor passed.
    constexpr auto crowdedLimit = std::chrono::seconds(3);
    // Sent again while nothing came back: a datagram can be lost on a busy machine.
    constexpr auto resend = std::chrono::milliseconds(150);
    auto nextSend = Clock::now();
    ProbeResult result = ProbeResult::Lost;
    bool answered = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline && deadline < started + crowdedLimit && !m_expected[name] && dropped() > droppedBefore)
            deadline = started + crowdedLimit;
        if (now >= deadline)
            break;
        if (now >= nextSend) {
            if (::send(fd, query.constData(), size_t(query.size()), 0) < 0) {
                // A rule dropping it on its way out fails the send itself.
                result = errno == EPERM || errno == EACCES ? ProbeResult::Dropped : ProbeResult::Lost;
                break;
            }
            nextSend = now + resend;
        }
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(std::min(nextSend, deadline) - Clock::now()),
                                   std::chrono::milliseconds(1));
        co_await qCoro(&socket, &QUdpSocket::readyRead, wait);
        while (socket.hasPendingDatagrams()) {
            const QByteArray reply = socket.receiveDatagram().data();
            if (dns::isReplyTo(reply, query))
                answered = true;
        }
        if (answered)
            break;
    }
    const bool arrived = m_expected[name];
    m_expected.erase(name);
    if (result == ProbeResult::Dropped)
        co_return result;
    if (answered)
        co_return arrived ? ProbeResult::Passed : ProbeResult::AnsweredElsewhere;
    if (arrived)
        co_return ProbeResult::NoAnswerBack;
    co_return dropped() > droppedBefore ? ProbeResult::Crowded : ProbeResult::Lost;
}

} // namespace quelmo
