#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace quelmo {

// Where a datagram came from, kept as the kernel gave it: no allocation per datagram.
struct UdpEndpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // The IPv4 address the datagram was sent to (network order), when the socket is on every
    // address: its reply leaves from there. 0: the socket's own.
    quint32 local4 = 0;
    // Which of its owner's sockets it arrived on (see UdpFlow::setTag): its reply leaves by it.
    quint8 via = 0;

    static UdpEndpoint from(const QHostAddress& address, quint16 port);
    QHostAddress address() const;
    quint16 port() const;
};

// The machine's DNS datagrams: one UDP socket on the listen address. A read gives every
// datagram waiting, each with the endpoint that sent it; a reply goes back to that endpoint
// from the listen address, so the client sees it come from the server it asked. Datagrams are
// read and written in batches (recvmmsg/sendmmsg): a busy machine costs a few system calls per
// batch, not per query. Connected to one server instead (`connectTo`), it is the asking side.
class UdpFlow : public QObject {
    Q_OBJECT
public:
    explicit UdpFlow(QObject* parent = nullptr);
    ~UdpFlow() override;

    // Whose datagrams the socket takes. A socket on a wildcard address is reachable from every
    // network the machine is on unless something drops the traffic; `Loopback` makes the
    // kernel discard, before anyone reads it, every datagram that did not arrive through the
    // loopback device (which is where every datagram this machine sends itself arrives, to
    // whichever of its addresses, however redirected). The source address proves nothing: a
    // neighbour can forge one of ours.
    enum class Senders { Anyone, Loopback };

    // "" when listening, else the reason. `crowdProgram` (a socket filter's descriptor, -1: none)
    // gives the port a second socket (SO_REUSEPORT) and sorts each arriving datagram into one of
    // the two queues: 0, everyone's; 1, the crowd's. Both are read in turn, everyone's first, and
    // replies leave by the first: a sender that floods the port overflows only its own queue.
    QString open(const QHostAddress& address, quint16 port, Senders senders = Senders::Anyone, int crowdProgram = -1);
    // A socket of its own connected to one server: the kernel drops datagrams from anyone else,
    // and a refusal (ICMP port unreachable), however late it comes, is the error of the next
    // read or send. `mark` (SO_MARK) when not 0. "" when connected, else the reason.
    QString connectTo(const QHostAddress& address, quint16 port, quint32 mark = 0);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    quint16 localPort() const;
    // Datagrams the kernel dropped before they could be read (a full receive queue, or refused
    // by the `Senders` filter) since the socket was opened, in either queue.
    quint64 droppedDatagrams() const;
    // On every IPv4 address: each reply leaves from the address its query was sent to.
    bool repliesFromQueryAddress() const { return m_pktinfo; }
    // Given to every datagram's sender endpoint (UdpEndpoint::via).
    void setTag(quint8 tag) { m_tag = tag; }

    // Hands each waiting datagram to `handler`; the bytes are valid during the call only.
    // Reads a bounded number of batches so other events get their turn; a read error is
    // returned ("" when none).
    using Handler = std::function<void(QByteArrayView datagram, const UdpEndpoint& from)>;
    QString readDatagrams(const Handler& handler);

    // Queues a datagram for the next flush (replies made while reading go out in one batch).
    void queueDatagram(QByteArray data, const UdpEndpoint& to);
    qsizetype queuedCount() const { return qsizetype(m_queue.size()); }
    // Sends what is queued; "" when all was sent, else the reason (the rest is dropped).
    QString flush();
    // Sends one datagram at once; to the connected server when `to` is empty.
    QString writeDatagram(const QByteArray& data, const UdpEndpoint& to = {});

signals:
    void readyRead();

private:
    struct Batch;
    void adopt(int fd, bool pktinfo, int crowdFd = -1);
    QString readFrom(int fd, const Handler& handler);
    int m_fd = -1;
    int m_crowdFd = -1; // the crowd's queue on the same port, read only
    bool m_pktinfo = false;
    quint8 m_tag = 0;
    QSocketNotifier* m_notifier = nullptr;
    QSocketNotifier* m_crowdNotifier = nullptr;
    std::unique_ptr<Batch> m_batch;
    std::vector<std::pair<QByteArray, UdpEndpoint>> m_queue;
};

} // namespace quelmo
