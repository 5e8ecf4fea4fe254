#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

namespace quelmo {

// Output made while one event is handled can leave together once it is handled: many DNS
// queries read at once go out as one TLS write, many replies as one sendmmsg. A batch opened
// on this thread collects flushes; they run when the outermost batch closes, still inside the
// same event, so nothing waits for another turn of the event loop.
class WriteBatch {
public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // True while a batch is open on this thread.
    static bool isOpen();
    // Runs `flush` when the outermost batch closes, unless `owner` is gone by then; at once
    // when no batch is open. Callers ask once per batch (a flush may ask again: it then runs
    // in the same closing).
    static void defer(QObject* owner, std::function<void()> flush);
};

} // namespace quelmo
