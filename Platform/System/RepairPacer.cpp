/*
 * Computes each repair's wait from the series count and the last repair's time, and spaces notes
 * by the last note's time, all updated only by repaired(). With the defaults, series 3 waits 500
 * ms, 4 waits 1000, 5 waits 2000, 6 and beyond 4000.
 */
#include "RepairPacer.h"

#include <algorithm>
#include <utility>

namespace quelmo {

std::chrono::milliseconds RepairPacer::wait(Clock::time_point now) const
{
    using std::chrono::milliseconds;
    if (!m_last || m_series < m_policy.atOnce || now - *m_last >= m_policy.calm)
        return milliseconds(0);
    // Doubling as long as it stays below the bound (the shift never overflows).
    milliseconds gap = m_policy.firstWait;
    for (int i = m_policy.atOnce; i < m_series && gap < m_policy.longestWait; ++i)
        gap *= 2;
    gap = std::min(gap, m_policy.longestWait);
    const auto due = *m_last + gap;
    return due > now ? std::chrono::ceil<milliseconds>(due - now) : milliseconds(0);
}

std::optional<RepairPacer::Note> RepairPacer::repaired(Clock::time_point now)
{
    // A repair within `calm` of the last one extends the series; any other starts a new series of
    // 1.
    m_series = m_last && now - *m_last < m_policy.calm ? m_series + 1 : 1;
    m_last = now;
    if (m_lastNote && now - *m_lastNote < m_policy.noteInterval) {
        ++m_unnoted;
        return std::nullopt;
    }
    m_lastNote = now;
    return Note{std::exchange(m_unnoted, 0)};
}

} // namespace quelmo
