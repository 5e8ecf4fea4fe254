#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

namespace quelmo {

class TlsStream;

// Whether one HTTP/2 connection's path to its server still carries, from what its kernel and its
// server show (see Http2Client):
// - Silence: bytes of ours wait for the server's acknowledgement and nothing at all came from it
//   for twice the connection's retransmission time-out, and at least `stallTimeout`: the path
//   may be gone (the routes moved into a tunnel, a burst of total loss). A connection to the
//   server is then opened beside it, the replacement: if that one gets through while this one
//   still hears nothing, it takes over; if this one hears something first, it was slow, not
//   gone, and the replacement goes before the server takes it. A slow server still
//   acknowledges what it got.
// - Delivery: how much of what was written the server's kernel acknowledged, and when it last
//   acknowledged more: the server cannot answer what it does not have yet.
// - A PING after a request's time-out: a server whose kernel acknowledges everything while its
//   HTTP/2 layer never answers (a hung server, a balancer that lost its backend) looks healthy
//   to every TCP counter; only a PING left unanswered for a few round trips tells.
class PathWatch : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    // `connection`: the connection it watches, whose stream it is, and which deletes it.
    // `stallTimeout` 0: silence is not watched.
    PathWatch(TlsStream& stream, std::chrono::milliseconds stallTimeout, QObject* connection);

    // Set by the connection.
    // Opens a connection to the same server beside this one, and gives its watch.
    std::function<PathWatch*()> openReplacement;
    // Closes this watch's connection, a replacement not needed after all.
    std::function<void()> closeUnneeded;
    // On a replacement that got through while the connection it was opened for heard nothing:
    // its connection becomes the server's current one.
    std::function<void()> takeOver;
    // On the connection a replacement took over from: it closes, and its requests without a
    // reply go to the replacement.
    std::function<void()> leave;
    // Submits a PING on the connection's session; false when it cannot.
    std::function<bool()> submitPing;
    // Whether requests of the connection wait for their bytes' acknowledgement: the kernel is
    // asked only then.
    std::function<bool()> awaitsAcknowledgement;
    // The kernel acknowledged our bytes up to `acknowledged` (the connection's count), as seen
    // at `now`; true while requests of the connection still wait for theirs.
    std::function<bool(qint64 acknowledged, Clock::time_point now)> onAcknowledged;
    // After the work of a timer of its own (the connection resumes what completed meanwhile).
    std::function<void()> afterTimer;

    // The connection opened: silence counts from now.
    void opened(Clock::time_point now);
    // The connection closed: no timer of it runs again, and it leaves the connection it was
    // opened beside. Its own replacement stays linked until taken (see takeReplacement).
    void stop();
    bool isWatching() const { return m_opened && !m_stopped; }

    // Silence.
    void noteWrite(Clock::time_point now);
    // Bytes came from the server now (called before they are handled).
    void noteReceived(Clock::time_point now) { m_lastReceived = now; }
    // After a read that brought bytes: it was slow, not gone.
    void heard();
    Clock::time_point lastReceived() const { return m_lastReceived; }
    bool isSilent() const { return m_silent; }

    // Delivery: requests were written; the kernel is asked on reads and every poll until none
    // waits (see awaitsAcknowledgement, onAcknowledged).
    void expectAcknowledgement();
    void checkAcknowledged(Clock::time_point now);
    // When the kernel last acknowledged more of our bytes.
    Clock::time_point delivering() const { return m_delivering; }

    // PING: sends one unless one is out; the deadline of the one out (max: none could be sent).
    Clock::time_point ping(Clock::time_point now);
    enum class Ping { none, waiting, unanswered };
    Ping pingState(Clock::time_point now);
    Clock::time_point pingDeadline() const { return m_pingDeadline; }

    // The replacement opened beside this one while it stalled, now unlinked from it; none when
    // there is none or it already closed.
    PathWatch* takeReplacement();
    // On a replacement whose connection opened: it takes over, or goes (see above).
    void settle();

private:
    void checkSilence();
    void replaceNow(Clock::time_point now);
    void dropReplacement();
    void unlinkFromStalled();

    TlsStream& m_stream;
    const std::chrono::milliseconds m_stallTimeout;
    bool m_opened = false;
    bool m_stopped = false;
    Clock::time_point m_lastReceived;
    // The first write after each pause (see noteWrite), oldest first.
    std::deque<Clock::time_point> m_writes;
    QTimer m_silenceTimer;
    std::chrono::milliseconds m_silenceThreshold;
    bool m_silent = false;
    qint64 m_acknowledged = 0;
    Clock::time_point m_delivering;
    QTimer m_acknowledgementTimer;
    Clock::time_point m_pingSent = Clock::time_point::max(); // none outstanding
    Clock::time_point m_pingDeadline = Clock::time_point::max();
    QPointer<PathWatch> m_replacement; // opened beside this one while it stalls
    QPointer<PathWatch> m_replaces;    // the stalled connection's watch this one may replace
    Clock::time_point m_replacementOpened = Clock::time_point::min();
};

} // namespace quelmo
