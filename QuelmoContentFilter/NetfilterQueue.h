#pragma once

#include "FilterFlow.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class QSocketNotifier;
struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace quelmo {

// What the kernel is told of a queued packet: sent back through the security table's OUTPUT
// (repeat), accepted or dropped, with the mark it leaves with.
struct PacketVerdict {
    enum Kind { Repeat, Accept, Drop };
    Kind kind = Accept;
    quint32 mark = 0;
    bool operator==(const PacketVerdict&) const = default;
};
// The filter's `decision` on a packet that carries `mark`: allowed, back through OUTPUT with our
// allow bit added and every other bit kept; refused, dropped. An allowed packet that already
// carries our bit came back although our chain should have passed it (that chain was being
// changed): it is accepted here, our bit taken off, rather than sent round again.
PacketVerdict packetVerdict(FilterVerdict decision, quint32 mark, quint32 allowMark);

// Reads the SYNs the filter chain queues, on the thread that opened it, and answers each with
// the verdict of `decide` (see packetVerdict). The socket of a refused SYN is ended at once, so
// that its connect fails instead of sending the SYN again for minutes.
class NetfilterQueue : public QObject {
public:
    using Decide = std::function<FilterVerdict(const FilterFlow&)>;

    explicit NetfilterQueue(Decide decide, QObject* parent = nullptr);
    ~NetfilterQueue() override;

    // Binds the queue, failing open past `length` waiting packets (see NetfilterOptions); "" =
    // bound, else why not (no CAP_NET_ADMIN, queue taken by another reader).
    QString open(quint16 queueNumber, quint32 allowMark, quint32 length);
    void close();
    bool isOpen() const { return m_queue != nullptr; }

private:
    static int onPacket(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* self);
    void readPending();

    Decide m_decide;
    void abortConnect(std::span<const std::uint8_t> packet, unsigned outInterface);

    quint32 m_allowMark = 0;
    bool m_abortFailureLogged = false;
    nfq_handle* m_handle = nullptr;
    nfq_q_handle* m_queue = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    std::unique_ptr<char[]> m_buffer;
};

} // namespace quelmo
