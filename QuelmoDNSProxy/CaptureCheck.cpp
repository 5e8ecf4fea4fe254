/*
 * Checks that a lookup through the system resolver reaches the proxy and that the proxy's answer
 * comes back. `run` sets a fresh random name in `m_name` and runs getaddrinfo on a detached
 * thread. While it waits, the proxy passes queries to `answer`, which sets `m_arrived` on a match
 * and returns a fixed A record. When the lookup ends or the limit passes, `run` compares
 * `m_arrived` with what getaddrinfo returned to pick the reason.
 */
#include "CaptureCheck.h"

#include "DNSMessage.h"

#include <QCoroSignal>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QPromise>
#include <QRandomGenerator>
#include <QUrl>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

namespace quelmo {

namespace {

struct Lookup {
    int error = 0;                 // getaddrinfo's
    QStringList addresses;
};

// Asks for IPv4 datagram results only, so each address comes back once. Addresses are kept only
// when getaddrinfo succeeded.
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

} // namespace

CaptureCheck::CaptureCheck(const Settings& settings)
{
    QString host = QUrl(settings.webURL).host().toLower();
    // An empty host, an IP literal (parses as an address) or a single label falls back to the
    // fixed domain.
    if (host.isEmpty() || !QHostAddress(host).isNull() || !host.contains(QLatin1Char('.')))
        host = QStringLiteral("quelmo.example");
    m_domain = QStringLiteral("dnscheck.") + host;
}

std::optional<QByteArray> CaptureCheck::answer(QByteArrayView query)
{
    if (m_name.isEmpty())
        return std::nullopt;
    const auto name = dns::parseQueryName(query);
    if (!name || *name != m_name)
        return std::nullopt;
    m_arrived = true;
    // The query's own header and question; an A question gets the one address, others nothing.
    QByteArray reply = dns::makeServFailReply(query);
    // With a question count of zero the reply is the bare header, so no answer is built.
    if (reply.size() <= dns::headerSize)
        return std::nullopt;
    // Replaces the SERVFAIL code and flags makeServFailReply set in byte 3 with RA alone.
    reply[3] = char(0x80); // recursion available, no error
    const QByteArray question = reply.mid(dns::headerSize);
    // A question ending in type 1, class 1 is A/IN, the only kind that gets the address.
    if (question.size() >= 4 && question.right(4) == QByteArray::fromHex("00010001")) {
        // The low byte of ANCOUNT; makeServFailReply zeroed all counts.
        reply[7] = 1;
        quint32 address = 0;
        ::inet_pton(AF_INET, answerAddress, &address);
        // The record's name points at offset 12, then type A, class IN, TTL 0 and a 4-byte RDATA.
        reply += QByteArray::fromHex("c00c00010001000000000004");
        reply += QByteArray(reinterpret_cast<const char*>(&address), 4);
    }
    return reply;
}

QCoro::Task<QString> CaptureCheck::run(std::chrono::milliseconds limit)
{
    // `m_runs` lets only the latest run clear `m_name`, so an older run that ends late leaves a
    // newer check's name in place.
    const quint64 run = ++m_runs;
    // 16 lowercase hex digits, so the name equals the lowercased name parseQueryName returns.
    const QString name = QStringLiteral("q%1.%2").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')).arg(m_domain);
    m_name = name;
    m_arrived = false;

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

    // Read before the name is cleared, so a late query no longer counts.
    const bool arrived = m_arrived;
    if (run == m_runs)
        m_name.clear();
    // A lookup still pending after `limit` means a timeout; its thread keeps the shared promise
    // alive.
    if (!future.isFinished() || future.resultCount() == 0)
        co_return QStringLiteral("a test look-up got no answer within %1 seconds").arg(limit.count() / 1000);
    const Lookup lookup = future.result();
    // Not arrived with an error means the query never reached the proxy. Not arrived with a
    // success means another server answered.
    if (!arrived) {
        if (lookup.error != 0)
            co_return QStringLiteral("a test look-up never came to the DNS proxy (%1)").arg(QString::fromLocal8Bit(::gai_strerror(lookup.error)));
        co_return QStringLiteral("a test look-up was answered by another DNS server");
    }
    if (lookup.error != 0)
        co_return QStringLiteral("the DNS proxy's answer to a test look-up did not come back (%1)")
            .arg(QString::fromLocal8Bit(::gai_strerror(lookup.error)));
    if (!lookup.addresses.contains(QLatin1String(answerAddress)))
        co_return QStringLiteral("a test look-up came back changed on its way");
    co_return QString();
}

} // namespace quelmo
