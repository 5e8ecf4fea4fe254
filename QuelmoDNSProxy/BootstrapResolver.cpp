#include "BootstrapResolver.h"

#include "ProxyConfig.h"
#include "UdpFlow.h"

#include <QCoroSignal>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <limits>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

constexpr quint16 typeA = 1;
constexpr quint16 typeCNAME = 5;
constexpr quint16 typeAAAA = 28;
constexpr quint16 classIN = 1;

quint16 read16(QByteArrayView m, qsizetype at)
{
    return quint16((quint8(m[at]) << 8) | quint8(m[at + 1]));
}

quint32 read32(QByteArrayView m, qsizetype at)
{
    return (quint32(read16(m, at)) << 16) | read16(m, at + 2);
}

void append16(QByteArray& out, quint16 value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

// A name of a message, compression pointers followed (a bounded number of times), lower case,
// labels joined by "."; `at` moves past the name where it stands. None when it cannot be read.
std::optional<QByteArray> readName(QByteArrayView m, qsizetype& at)
{
    QByteArray name;
    qsizetype cursor = at;
    bool jumped = false;
    for (int jumps = 0; cursor < m.size();) {
        const quint8 length = quint8(m[cursor]);
        if (length == 0) {
            if (!jumped)
                at = cursor + 1;
            return name;
        }
        if ((length & 0xC0) == 0xC0) {
            if (cursor + 1 >= m.size() || ++jumps > 32)
                return std::nullopt;
            if (!jumped)
                at = cursor + 2;
            jumped = true;
            cursor = ((length & 0x3F) << 8) | quint8(m[cursor + 1]);
            continue;
        }
        if ((length & 0xC0) != 0 || cursor + 1 + length > m.size())
            return std::nullopt;
        if (!name.isEmpty())
            name.append('.');
        name.append(m.sliced(cursor + 1, length).toByteArray().toLower());
        if (name.size() > 255)
            return std::nullopt;
        cursor += 1 + length;
    }
    return std::nullopt;
}

struct Record {
    QByteArray owner;
    quint16 type = 0;
    quint32 ttl = 0;
    qsizetype rdata = 0;
    quint16 rdlength = 0;
};

// Wakes a waiting lookup when one of its sockets has something to say or its time is up.
class Wakeup : public QObject {
    Q_OBJECT
signals:
    void fired();
};

} // namespace

BootstrapResolver::BootstrapResolver(QList<Server> servers, std::chrono::milliseconds timeoutPerServer, std::chrono::milliseconds lookupLimit,
                                     QObject* parent)
    : QObject(parent)
    , m_servers(std::move(servers))
    , m_timeout(timeoutPerServer)
    , m_limit(lookupLimit)
    , m_now([] { return std::chrono::steady_clock::now(); })
{
}

std::optional<BootstrapResolver::Server> BootstrapResolver::parseServer(const QString& text)
{
    const auto parsed = parseListenAddress(text);
    return parsed ? std::optional(Server{parsed->address, parsed->port}) : std::nullopt;
}

QByteArray BootstrapResolver::makeQuery(quint16 id, const QByteArray& aceName, quint16 type)
{
    QByteArray query;
    append16(query, id);
    append16(query, 0x0100); // a standard query, recursion desired
    append16(query, 1);
    append16(query, 0);
    append16(query, 0);
    append16(query, 0);
    for (const QByteArray& label : aceName.split('.')) {
        query.append(char(label.size()));
        query.append(label);
    }
    query.append('\0');
    append16(query, type);
    append16(query, classIN);
    return query;
}

BootstrapResolver::Answer BootstrapResolver::parseAnswer(QByteArrayView reply, quint16 id, const QByteArray& aceName, quint16 type)
{
    Answer answer;
    // Only a reply to exactly this question counts; anything else is someone else's datagram.
    if (reply.size() < 12 || read16(reply, 0) != id || !(quint8(reply[2]) & 0x80) || read16(reply, 4) != 1)
        return answer;
    qsizetype at = 12;
    const auto question = readName(reply, at);
    if (!question || *question != aceName.toLower() || at + 4 > reply.size() || read16(reply, at) != type
        || read16(reply, at + 2) != classIN)
        return answer;
    at += 4;
    answer.rcode = quint8(reply[3]) & 0x0F;
    if (answer.rcode != 0)
        return answer;

    QList<Record> records;
    for (int i = 0, count = read16(reply, 6); i < count; ++i) {
        Record record;
        const auto owner = readName(reply, at);
        if (!owner || at + 10 > reply.size())
            break;
        record.owner = *owner;
        record.type = read16(reply, at);
        const quint16 recordClass = read16(reply, at + 2);
        record.ttl = read32(reply, at + 4);
        record.rdlength = read16(reply, at + 8);
        record.rdata = at + 10;
        at = record.rdata + record.rdlength;
        if (at > reply.size())
            break;
        if (recordClass == classIN)
            records << record;
    }

    // The question's name and the names its aliases lead to, in however many steps.
    QSet<QByteArray> names{aceName.toLower()};
    quint32 ttl = std::numeric_limits<quint32>::max();
    for (bool grew = true; grew;) {
        grew = false;
        for (const Record& record : std::as_const(records)) {
            if (record.type != typeCNAME || !names.contains(record.owner))
                continue;
            qsizetype target = record.rdata;
            const auto alias = readName(reply, target);
            if (alias && !names.contains(*alias)) {
                names.insert(*alias);
                ttl = std::min(ttl, record.ttl);
                grew = true;
            }
        }
    }
    for (const Record& record : std::as_const(records)) {
        if (record.type != type || !names.contains(record.owner))
            continue;
        if (type == typeA && record.rdlength == 4) {
            answer.addresses << QHostAddress(read32(reply, record.rdata));
        } else if (type == typeAAAA && record.rdlength == 16) {
            Q_IPV6ADDR address;
            std::copy_n(reinterpret_cast<const quint8*>(reply.data() + record.rdata), 16, address.c);
            answer.addresses << QHostAddress(address);
        } else {
            continue;
        }
        ttl = std::min(ttl, record.ttl);
    }
    answer.ttl = answer.addresses.isEmpty() ? 0 : ttl;
    return answer;
}

QNetworkRequest BootstrapResolver::requestTo(QNetworkRequest request, const QHostAddress& address)
{
    QUrl url = request.url();
    const QString name = url.host(QUrl::FullyEncoded);
    QByteArray host = name.toLatin1();
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    url.setHost(address.toString());
    request.setUrl(url);
    request.setRawHeader("Host", host);
    request.setPeerVerifyName(name);
    // Qt's HTTP/2 takes the authority from the URL, never from a Host header.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QCoro::Task<BootstrapResolver::Routed> BootstrapResolver::route(QNetworkRequest request)
{
    const QString host = request.url().host();
    if (!QHostAddress(host).isNull())
        co_return Routed{std::move(request), {}};
    const Result found = co_await lookup(host);
    if (!found.ok())
        co_return Routed{std::move(request), found.error};
    co_return Routed{requestTo(std::move(request), found.addresses.first()), {}};
}

std::optional<QHostAddress> BootstrapResolver::keptAddress(QString host) const
{
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    if (const QHostAddress literal(host); !literal.isNull())
        return literal;
    while (host.endsWith(u'.'))
        host.chop(1);
    const auto kept = m_kept.constFind(QUrl::toAce(host).toLower());
    if (kept == m_kept.cend() || kept->addresses.isEmpty() || m_now() >= kept->expires)
        return std::nullopt;
    return kept->addresses.first();
}

void BootstrapResolver::forget(const QString& host, const QHostAddress& address)
{
    // A connection made before the address was looked up again tells nothing of the new one.
    const auto kept = m_kept.constFind(QUrl::toAce(host).toLower());
    if (kept != m_kept.cend() && kept->addresses.contains(address))
        m_kept.erase(kept);
}

QCoro::Task<BootstrapResolver::Result> BootstrapResolver::lookup(QString host)
{
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    if (const QHostAddress literal(host); !literal.isNull())
        co_return Result{{literal}, {}};
    while (host.endsWith(u'.'))
        host.chop(1);
    const QByteArray name = QUrl::toAce(host).toLower();
    if (name.isEmpty() || name.size() > 253 || name.split('.').contains(QByteArray()) || name.contains(".."))
        co_return Result{{}, QStringLiteral("Not a host name: %1").arg(host)};
    // Loopback names never leave the machine.
    if (name == "localhost" || name.endsWith(".localhost"))
        co_return Result{{QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}, {}};

    QPointer<BootstrapResolver> self(this);
    for (;;) {
        if (const auto kept = m_kept.constFind(name); kept != m_kept.cend() && m_now() < kept->expires)
            co_return Result{kept->addresses, {}};
        if (!m_inFlight.contains(name))
            break;
        // One lookup per name at a time: the others wait for its answer.
        co_await qCoro(this, &BootstrapResolver::lookupFinished);
        if (!self)
            co_return Result{{}, QStringLiteral("Stopped")};
        if (!m_inFlight.contains(name) && !m_kept.contains(name))
            co_return Result{{}, m_lastError.value(name)};
    }

    m_inFlight.insert(name);
    ++m_lookupsSent;
    Result result = co_await ask(name);
    if (!self)
        co_return result;
    m_inFlight.remove(name);
    emit lookupFinished();
    co_return result;
}

namespace {
std::atomic<quint32>& socketMarkValue()
{
    static std::atomic<quint32> mark{0};
    return mark;
}
quint32 socketMark() { return socketMarkValue().load(); }

} // namespace

void BootstrapResolver::setSocketMark(quint32 mark)
{
    socketMarkValue() = mark;
}

// One server's part of a look-up: both address types asked at once on a socket connected to it,
// and what came back.
class BootstrapResolver::ServerAsk {
public:
    enum class State {
        Waiting,   // nothing that settles the look-up yet
        Found,     // addresses
        NoAddress, // the server says the name has none: a definite answer
        Failed,    // it can give nothing more (an error, a refusal, a failure code)
    };

    ServerAsk(const Server& server, const QByteArray& name, Wakeup* wakeup)
        : m_where(QStringLiteral("%1 port %2").arg(server.address.toString()).arg(server.port))
        , m_name(name)
        , m_asked(std::chrono::steady_clock::now())
    {
        // Connected: the kernel drops datagrams from anyone else, and a refusal ends the ask.
        // Unmarked, the query would be captured and come back to the proxy itself.
        if (const QString error = m_flow.connectTo(server.address, server.port, socketMark()); !error.isEmpty()) {
            fail(error);
            return;
        }
        QRandomGenerator* random = QRandomGenerator::system();
        for (int i = 0; i < 2; ++i) {
            m_ids[i] = quint16(random->generate());
            if (const QString error = m_flow.writeDatagram(makeQuery(m_ids[i], name, types[i])); !error.isEmpty()) {
                fail(error);
                return;
            }
        }
        QObject::connect(&m_flow, &UdpFlow::readyRead, wakeup, &Wakeup::fired);
    }

    std::chrono::steady_clock::time_point asked() const { return m_asked; }
    State state() const { return m_state; }
    const QString& error() const { return m_error; }

    // Reads what came and settles what it can: with both types answered, or with an address of
    // one once the server's turn is over (`turnOver`): a server that drops one type is not
    // waited for beyond it.
    void update(bool turnOver)
    {
        if (m_state != State::Waiting)
            return;
        // A refusal that came after the queries went is the read's error: the server is done.
        const QString readError = m_flow.readDatagrams([this](QByteArrayView reply, const UdpEndpoint&) {
            for (int i = 0; i < 2; ++i) {
                if (m_answers[i])
                    continue;
                // Only a reply to exactly this query (its id and question) is one.
                Answer answer = parseAnswer(reply, m_ids[i], m_name, types[i]);
                if (answer.rcode >= 0)
                    m_answers[i] = std::move(answer);
            }
        });
        const bool complete = m_answers[0] && m_answers[1];
        if (!addresses().isEmpty() && (complete || turnOver)) {
            m_state = State::Found;
            m_flow.close();
            return;
        }
        if (complete) {
            // NXDOMAIN, or no records of either type: the name has no address, whoever is asked.
            const auto noAddress = [](const Answer& answer) { return answer.rcode == 0 || answer.rcode == 3; };
            if (noAddress(*m_answers[0]) && noAddress(*m_answers[1])) {
                m_state = State::NoAddress;
                m_error = QStringLiteral("No address for %1 (asked %2)").arg(QString::fromLatin1(m_name), m_where);
                m_flow.close();
            } else {
                const int rcode = m_answers[0]->rcode != 0 && m_answers[0]->rcode != 3 ? m_answers[0]->rcode : m_answers[1]->rcode;
                fail(QStringLiteral("answered with RCODE %1").arg(rcode));
            }
            return;
        }
        if (!readError.isEmpty())
            fail(readError);
    }

    // Past the look-up's limit: what came counts, else it failed.
    void expire(std::chrono::milliseconds waited)
    {
        update(true);
        if (m_state == State::Waiting)
            fail(QStringLiteral("no answer within %1 ms").arg(waited.count()));
    }

    // IPv4 first, and the smallest time to live of the records used.
    QList<QHostAddress> addresses() const
    {
        QList<QHostAddress> found;
        for (const auto& answer : m_answers) {
            if (answer)
                found += answer->addresses;
        }
        return found;
    }
    quint32 ttl() const
    {
        quint32 ttl = std::numeric_limits<quint32>::max();
        for (const auto& answer : m_answers) {
            if (answer && !answer->addresses.isEmpty())
                ttl = std::min(ttl, answer->ttl);
        }
        return ttl;
    }

private:
    static constexpr quint16 types[2] = {typeA, typeAAAA};

    void fail(const QString& why)
    {
        m_state = State::Failed;
        m_error = QStringLiteral("Bootstrap server %1: %2").arg(m_where, why);
        m_flow.close();
    }

    QString m_where;
    QByteArray m_name;
    std::chrono::steady_clock::time_point m_asked;
    UdpFlow m_flow;
    quint16 m_ids[2] = {0, 0};
    std::optional<Answer> m_answers[2];
    State m_state = State::Waiting;
    QString m_error;
};

QCoro::Task<BootstrapResolver::Result> BootstrapResolver::ask(QByteArray name)
{
    using Clock = std::chrono::steady_clock;
    QPointer<BootstrapResolver> self(this);
    const QList<Server> servers = m_servers;
    const std::chrono::milliseconds turn = m_timeout;
    const Clock::time_point began = Clock::now();
    const Clock::time_point end = began + m_limit;

    Wakeup wakeup;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &wakeup, &Wakeup::fired);
    std::vector<std::unique_ptr<ServerAsk>> asks;
    Clock::time_point nextTurn = began;
    const ServerAsk* settled = nullptr;

    for (;;) {
        const Clock::time_point now = Clock::now();
        // The first answer that settles it, in the order the servers were asked.
        bool waiting = false;
        for (const auto& ask : asks) {
            if (now >= end)
                ask->expire(std::chrono::duration_cast<std::chrono::milliseconds>(end - ask->asked()));
            else
                ask->update(now >= ask->asked() + turn);
            if (!settled && (ask->state() == ServerAsk::State::Found || ask->state() == ServerAsk::State::NoAddress))
                settled = ask.get();
            waiting = waiting || ask->state() == ServerAsk::State::Waiting;
        }
        if (settled)
            break;
        // The next server once the last one's turn is over, at once when every one asked failed.
        while (asks.size() < size_t(servers.size()) && now < end && (now >= nextTurn || !waiting)) {
            asks.push_back(std::make_unique<ServerAsk>(servers[qsizetype(asks.size())], name, &wakeup));
            nextTurn = now + turn;
            waiting = waiting || asks.back()->state() == ServerAsk::State::Waiting;
        }
        if (!waiting)
            break;

        Clock::time_point wake = end;
        if (asks.size() < size_t(servers.size()))
            wake = std::min(wake, nextTurn);
        for (const auto& ask : asks) {
            if (ask->state() == ServerAsk::State::Waiting && ask->asked() + turn > now)
                wake = std::min(wake, ask->asked() + turn);
        }
        timer.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(wake - now), std::chrono::milliseconds(0)));
        co_await qCoro(&wakeup, &Wakeup::fired);
        if (!self)
            co_return Result{{}, QStringLiteral("Stopped")};
    }

    if (settled && settled->state() == ServerAsk::State::Found) {
        const QList<QHostAddress> found = settled->addresses();
        const auto keep = std::clamp<std::chrono::seconds>(std::chrono::seconds(settled->ttl()), minTTL, maxTTL);
        m_kept.insert(name, Kept{found, m_now() + keep});
        co_return Result{found, {}};
    }
    // A definite "no such host", else the last server's reason.
    const QString error = settled ? settled->error() : asks.empty() ? QStringLiteral("No bootstrap server") : asks.back()->error();
    m_lastError.insert(name, error);
    m_kept.remove(name);
    co_return Result{{}, error};
}

} // namespace quelmo

#include "BootstrapResolver.moc"
