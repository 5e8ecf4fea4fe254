#include "SerialWrites.h"

namespace quelmo {

struct SerialWrites::State {
    QList<std::pair<Write, OnEnd>> pending;
    bool running = false;
};

SerialWrites::SerialWrites()
    : m_state(std::make_shared<State>())
{
}

void SerialWrites::enqueue(Write write, OnEnd onEnd)
{
    m_state->pending.append({std::move(write), std::move(onEnd)});
    if (!m_state->running)
        drain(m_state);
}

bool SerialWrites::isIdle() const
{
    return !m_state->running && m_state->pending.isEmpty();
}

QCoro::Task<> SerialWrites::drain(std::shared_ptr<State> state)
{
    state->running = true;
    while (!state->pending.isEmpty()) {
        auto [write, onEnd] = state->pending.takeFirst();
        const QString error = co_await write();
        if (onEnd)
            onEnd(error);
    }
    state->running = false;
}

} // namespace quelmo
