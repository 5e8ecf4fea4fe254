#pragma once

#include <chrono>
#include <optional>

namespace quelmo {

// Paces the repairs of something other programs may undo (our rules, our table): a few repairs
// in a row are made at once, then each waits after the one before it, 0.5 s doubling up to a
// bound, so a program that undoes every repair at once meets a handful of repairs, then one
// every few seconds, and never none. A repair made after a calm spell starts a new series at
// once. Notes of repairs (log lines) come at most once per interval, each counting the repairs
// made since the last one. Time is passed in, so callers and tests choose the clock.
class RepairPacer {
public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        int atOnce = 3;                                       // repairs in a row made without waiting
        std::chrono::milliseconds firstWait{500};             // then this, doubling
        std::chrono::milliseconds longestWait{4000};          // up to this
        // This long after the last (longer than the longest wait), a repair starts a new series:
        // what held that long was not undone at once.
        std::chrono::milliseconds calm{5000};
        std::chrono::milliseconds noteInterval{60000};        // at most one note per this
    };

    // What a repair's note should say: the repairs made since the last note, this one excluded.
    struct Note {
        int unnoted = 0;
    };

    RepairPacer() = default;
    explicit RepairPacer(Policy policy) : m_policy(policy) {}

    // How much longer a repair due at `now` must wait; zero: it may be made now.
    std::chrono::milliseconds wait(Clock::time_point now) const;
    // A repair was made at `now`; its note when one is due, else none (it is counted for the next).
    std::optional<Note> repaired(Clock::time_point now);
    // What was repaired held: the next repair starts a new series.
    void held() { m_series = 0; }
    // Repairs in the current series.
    int series() const { return m_series; }

private:
    Policy m_policy;
    int m_series = 0;
    std::optional<Clock::time_point> m_last;
    std::optional<Clock::time_point> m_lastNote;
    int m_unnoted = 0;
};

} // namespace quelmo
