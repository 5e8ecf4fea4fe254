#pragma once

#include <QList>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace quelmo {

// Writes that must reach the backend in the order the user made them: each starts when the one
// before it has ended, so the last change is the one stored. The queue outlives its owner: a
// write handed over runs to its end even after the screen that made it is gone.
class SerialWrites {
public:
    // A write returns its error text, empty on success.
    using Write = std::function<QCoro::Task<QString>()>;
    // Told how a write ended (its error, empty on success); it must check its owner is still there.
    using OnEnd = std::function<void(const QString&)>;

    SerialWrites();

    void enqueue(Write write, OnEnd onEnd = {});
    // Nothing queued or running.
    bool isIdle() const;

private:
    struct State;
    static QCoro::Task<> drain(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace quelmo
