#pragma once

#include "SocketCapture.h"
#include "UdpFlow.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>

namespace quelmo {

// The capture takes only DNS: a datagram brought to one of the proxy's aliases that cannot be
// a DNS message (dns::couldBeDnsMessage; a tunnel to an endpoint on port 53) goes on to the
// server it was sent to, from the port the capture leaves alone (capturePassOnPort) and with the
// sender's socket mark, so it takes the sender's route; what that server sends back returns to
// the sender through the alias it came by, so the sender sees its server. A flow is remembered
// while it carries traffic and forgotten after `idle` without any; which program's traffic is
// passed on is said once per program.
class PassedOnFlows : public QObject {
    Q_OBJECT
public:
    explicit PassedOnFlows(const SocketCapture& capture, std::chrono::milliseconds idle = std::chrono::minutes(3), QObject* parent = nullptr);
    ~PassedOnFlows() override;

    // Passes `datagram`, which `from` sent to alias `via` (slot `slot`), on to its server: false
    // when where it was sent is not known (it is not passed on then).
    bool pass(QByteArrayView datagram, const UdpEndpoint& from, UdpFlow& via, int slot);
    // Forgets every flow (the capture is released).
    void clear();

private:
    struct Flow;
    void forgetIdle();

    const SocketCapture& m_capture;
    std::chrono::milliseconds m_idle;
    std::map<QByteArray, std::unique_ptr<Flow>> m_flows; // by sender endpoint and slot
    QSet<QString> m_told;
    QTimer m_sweep;
};

} // namespace quelmo
