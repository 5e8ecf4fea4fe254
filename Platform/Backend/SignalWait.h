#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace quelmo {

// co_await signalOrTimeout(object, &Object::changed, 5s): resumes once, after `signal` is emitted
// (delivered as a queued call), after the time-out, or once `object` is gone; the caller looks
// again at what it waits for.
//
// QCoro's qCoro(object, &Signal, timeout) resumes through a queued call whose slot reaches into
// the waiting coroutine's frame: when the signal is emitted twice before the first call is
// delivered, the second call lands in a frame that may have finished meanwhile. Here every call
// after the first finds the wait over and touches nothing else.
template <typename Sender, typename Signal>
class SignalWait {
public:
    SignalWait(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
        : m_sender(sender)
        , m_signal(signal)
        , m_timeout(timeout)
    {
    }

    bool await_ready() const noexcept { return !m_sender; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto state = std::make_shared<State>();
        state->waiting = waiting;
        auto finish = [state](auto&&...) {
            if (state->done)
                return;
            state->done = true;
            QObject::disconnect(state->signalConnection);
            QObject::disconnect(state->goneConnection);
            state->waiting.resume();
        };
        state->signalConnection = QObject::connect(m_sender.data(), m_signal, m_sender.data(), finish, Qt::QueuedConnection);
        // Resuming inside the object's destructor would be too early: go through the event loop.
        state->goneConnection = QObject::connect(m_sender.data(), &QObject::destroyed, [finish] {
            QTimer::singleShot(0, finish);
        });
        QTimer::singleShot(m_timeout, finish);
    }

    void await_resume() const noexcept {}

private:
    struct State {
        std::coroutine_handle<> waiting;
        bool done = false;
        QMetaObject::Connection signalConnection;
        QMetaObject::Connection goneConnection;
    };

    QPointer<Sender> m_sender;
    Signal m_signal;
    std::chrono::milliseconds m_timeout;
};

template <typename Sender, typename Signal>
SignalWait<Sender, Signal> signalOrTimeout(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
{
    return SignalWait<Sender, Signal>(sender, signal, timeout);
}

} // namespace quelmo
