#include "PathWatch.h"

#include "TlsStream.h"

#include <algorithm>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

// How often a connection taken for silent asks the kernel again.
constexpr std::chrono::milliseconds silencePoll{100};
// How often a connection with requests written and not yet acknowledged asks the kernel: how
// much later than their acknowledgement their clocks may start.
constexpr std::chrono::milliseconds acknowledgementPoll{50};
// Writes closer together than this count as one for the silence watch: it keeps the first.
constexpr std::chrono::milliseconds writeGrain{10};
constexpr size_t maxWritesWatched = 4096;
// Linux's least retransmission time-out (TCP_RTO_MIN).
constexpr std::chrono::milliseconds minRetransmissionTimeout{200};
// A PING waits this many of the connection's round trips for its acknowledgement, and at least
// the floor: a request's time-out on a busy machine says nothing of the server.
constexpr int pingRoundTrips = 3;
constexpr std::chrono::milliseconds pingFloor{500};
// A replacement still opening after this long, and after the silence threshold (its SYN lost in
// a burst of total loss, the kernel backing off its next try to seconds later), gives way to a
// fresh one, whose first SYN goes at once: the path is used again soon after it comes back.
constexpr std::chrono::milliseconds replacementPatience{1000};

} // namespace

PathWatch::PathWatch(TlsStream& stream, std::chrono::milliseconds stallTimeout, QObject* connection)
    : QObject(connection)
    , m_stream(stream)
    , m_stallTimeout(stallTimeout)
    , m_silenceThreshold(stallTimeout)
{
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        checkSilence();
        if (afterTimer)
            afterTimer();
    });
    m_acknowledgementTimer.setSingleShot(true);
    connect(&m_acknowledgementTimer, &QTimer::timeout, this, [this] { checkAcknowledged(Clock::now()); });
}

void PathWatch::opened(Clock::time_point now)
{
    m_opened = true;
    m_lastReceived = now;
}

void PathWatch::stop()
{
    m_stopped = true;
    m_silenceTimer.stop();
    m_acknowledgementTimer.stop();
    unlinkFromStalled();
}

void PathWatch::noteWrite(Clock::time_point now)
{
    if (m_stallTimeout <= 0ms || m_stopped)
        return;
    if ((m_writes.empty() || now - m_writes.back() >= writeGrain) && m_writes.size() < maxWritesWatched)
        m_writes.push_back(now);
    if (!m_silenceTimer.isActive())
        m_silenceTimer.start(m_silenceThreshold);
}

void PathWatch::heard()
{
    if (std::exchange(m_silent, false))
        dropReplacement();
}

void PathWatch::checkSilence()
{
    if (!isWatching())
        return;
    const TlsStream::PathState path = m_stream.pathState();
    if (!path.outstanding) {
        // All of it acknowledged: the path carries, and the next write starts a new watch.
        m_writes.clear();
        heard();
        return;
    }
    const Clock::time_point now = Clock::now();
    // Twice the connection's retransmission time-out, so a long round trip alone never counts,
    // and a lossy link gets its retransmission through first. The time-out as a steady link has
    // it (the smoothed round trip and the kernel's least time-out): the kernel's own grows with
    // every jitter of the round trip and would hide a dead path for seconds.
    const auto steady = std::min<std::chrono::microseconds>(path.retransmissionTimeout, path.roundTrip + minRetransmissionTimeout);
    m_silenceThreshold = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(2 * steady), m_stallTimeout);
    // The last the kernel heard of the server (an acknowledgement will do), and the first of
    // our writes after it: from there our bytes have waited with nothing in return.
    const Clock::time_point heardAt = std::max(m_lastReceived, now - path.sinceReceived);
    while (!m_writes.empty() && m_writes.front() <= heardAt)
        m_writes.pop_front();
    const Clock::time_point waiting = m_writes.empty() ? heardAt : m_writes.front();
    Clock::time_point next = waiting + m_silenceThreshold;
    if (now >= next) {
        // A new connection tells a path that is gone from one that is slow: see settle.
        m_silent = true;
        replaceNow(now);
        next = now + silencePoll;
    }
    m_silenceTimer.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(next - now), 1ms));
}

void PathWatch::expectAcknowledgement()
{
    if (!m_acknowledgementTimer.isActive() && !m_stopped)
        m_acknowledgementTimer.start(acknowledgementPoll);
}

void PathWatch::checkAcknowledged(Clock::time_point now)
{
    if (!isWatching() || (awaitsAcknowledgement && !awaitsAcknowledgement())) {
        // Nothing waits: no system call, and no wake-up for the next poll.
        m_acknowledgementTimer.stop();
        return;
    }
    const qint64 acknowledged = m_stream.bytesAcknowledged();
    if (acknowledged > m_acknowledged) {
        m_acknowledged = acknowledged;
        m_delivering = now;
    }
    if (onAcknowledged && onAcknowledged(acknowledged, now))
        expectAcknowledgement();
}

PathWatch::Clock::time_point PathWatch::ping(Clock::time_point now)
{
    if (m_pingSent == Clock::time_point::max()) {
        if (!submitPing || !submitPing())
            return Clock::time_point::max();
        m_pingSent = now;
        const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(pingRoundTrips * m_stream.pathState().roundTrip), pingFloor);
        m_pingDeadline = now + wait;
    }
    return m_pingDeadline;
}

PathWatch::Ping PathWatch::pingState(Clock::time_point now)
{
    if (m_pingSent == Clock::time_point::max())
        return Ping::none;
    if (m_lastReceived >= m_pingSent) {
        m_pingSent = Clock::time_point::max();
        return Ping::none;
    }
    return now >= m_pingDeadline ? Ping::unanswered : Ping::waiting;
}

void PathWatch::replaceNow(Clock::time_point now)
{
    // One at a time, and one a stall time-out at most: a server that refuses new connections
    // is not asked again and again.
    if (m_replacement && !m_replacement->isWatching() && now - m_replacementOpened >= std::max(replacementPatience, m_silenceThreshold))
        dropReplacement();
    if (m_replacement || m_replacementOpened > now - m_stallTimeout || !openReplacement)
        return;
    m_replacementOpened = now;
    m_replacement = openReplacement();
    m_replacement->m_replaces = this;
}

void PathWatch::settle()
{
    const QPointer<PathWatch> stalled = std::exchange(m_replaces, nullptr);
    if (!stalled)
        return;
    stalled->m_replacement = nullptr;
    if (stalled->m_silent && stalled->m_lastReceived < stalled->m_replacementOpened) {
        // This one got through while that one heard nothing: the path that one was sent on is
        // gone. Its requests that got nothing back come here.
        takeOver();
        stalled->leave();
    } else {
        // That one answered meanwhile: it was slow, not gone, and this one is not needed.
        closeUnneeded();
    }
}

PathWatch* PathWatch::takeReplacement()
{
    const QPointer<PathWatch> replacement = std::exchange(m_replacement, nullptr);
    if (!replacement)
        return nullptr;
    replacement->m_replaces = nullptr;
    return replacement->m_stopped ? nullptr : replacement.data();
}

void PathWatch::unlinkFromStalled()
{
    if (const QPointer<PathWatch> stalled = std::exchange(m_replaces, nullptr))
        stalled->m_replacement = nullptr;
}

void PathWatch::dropReplacement()
{
    if (PathWatch* replacement = takeReplacement())
        replacement->closeUnneeded();
}

} // namespace quelmo
