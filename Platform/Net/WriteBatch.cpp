#include "WriteBatch.h"

#include <utility>
#include <vector>

namespace quelmo {

namespace {

struct Deferred {
    QPointer<QObject> owner;
    std::function<void()> flush;
};

struct ThreadBatch {
    int depth = 0;
    std::vector<Deferred> deferred;
};

thread_local ThreadBatch t_batch;

} // namespace

WriteBatch::WriteBatch()
{
    ++t_batch.depth;
}

WriteBatch::~WriteBatch()
{
    if (t_batch.depth > 1) {
        --t_batch.depth;
        return;
    }
    // Still open while the flushes run, so what they set off joins this closing.
    std::vector<Deferred> running;
    while (!t_batch.deferred.empty()) {
        running.swap(t_batch.deferred);
        for (Deferred& d : running) {
            if (d.owner)
                d.flush();
        }
        running.clear();
    }
    t_batch.depth = 0;
}

bool WriteBatch::isOpen()
{
    return t_batch.depth > 0;
}

void WriteBatch::defer(QObject* owner, std::function<void()> flush)
{
    if (t_batch.depth == 0) {
        flush();
        return;
    }
    t_batch.deferred.push_back({owner, std::move(flush)});
}

} // namespace quelmo
