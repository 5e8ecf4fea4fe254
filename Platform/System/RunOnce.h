#pragma once

#include <utility>

namespace quelmo {

// One run of a piece of work at a time: a run asked for while one is under way is made once
// after it, however often it was asked for. The work loops while `again` says so:
//
//     if (!m_runs.begin())
//         co_return;
//     do { ... } while (m_runs.again());
class RunOnce {
public:
    // False while a run is under way (which then goes once more); else the caller runs.
    bool begin()
    {
        if (m_running) {
            m_again = true;
            return false;
        }
        m_running = true;
        m_again = false;
        return true;
    }
    // Whether the caller runs once more: asked for meanwhile and `allowed`; else the run ends.
    bool again(bool allowed = true)
    {
        if (std::exchange(m_again, false) && allowed)
            return true;
        m_running = false;
        return false;
    }

private:
    bool m_running = false;
    bool m_again = false;
};

} // namespace quelmo
