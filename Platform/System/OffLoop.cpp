#include "OffLoop.h"

namespace quelmo {

QThreadPool& blockingWorkPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        // One slow folder may hold a thread for good; the others keep the work going.
        p->setMaxThreadCount(4);
        p->setExpiryTimeout(30'000);
        return p;
    }();
    return *pool;
}

} // namespace quelmo
