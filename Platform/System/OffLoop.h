#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>

namespace quelmo {

// The threads that wait on the disk, the account database and the like for the daemons, so the
// event loop that answers queries (and pings the service manager's watchdog) never waits on a
// user's slow home folder or a hung account lookup. Kept apart from Qt's global pool, which
// other work uses.
QThreadPool& blockingWorkPool();

// Runs `work` on one of those threads; the awaiting coroutine resumes on its own thread with the
// result. `work` must touch nothing the event loop's thread changes meanwhile.
//
// g++ 12 destroys a closure made inside a co_await expression twice: callers name the work and
// the task first (`const auto work = [..] {..}; auto task = offLoop(work); x = co_await task;`).
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> offLoop(Work work)
{
    QFuture<std::invoke_result_t<Work>> future = QtConcurrent::run(&blockingWorkPool(), std::move(work));
    co_return co_await future;
}

} // namespace quelmo
