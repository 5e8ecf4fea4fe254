// Counts a process's heap allocations, for benches that start it with this library preloaded:
// every 20 ms the count so far is written to the file QUELMO_BENCH_ALLOCATIONS names, which the
// bench reads before and after a run.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong allocations;

// Each allocation entry point bumps one counter, then hands the request to glibc's own allocator;
// free is never counted.
void* malloc(size_t size)
{
    // Relaxed ordering is enough, since only the total is read and nothing else is synchronised
    // with it.
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    // realloc counts as one allocation whether it grows, shrinks or moves the block.
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : 12; // ENOMEM
}

void* aligned_alloc(size_t alignment, size_t size)
{
    atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
    return __libc_memalign(alignment, size);
}

static void* writer(void* path)
{
    for (;;) {
        // O_TRUNC rewrites the file on every pass, so a reader only ever sees the latest count.
        const int fd = open((const char*)path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char text[32];
            const int length = snprintf(text, sizeof text, "%lu\n", atomic_load(&allocations));
            // The result is inspected only so it is not discarded; a failed write is retried 20 ms
            // later.
            if (write(fd, text, (size_t)length) < 0) {
            }
            close(fd);
        }
        const struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void)
{
    const char* path = getenv("QUELMO_BENCH_ALLOCATIONS");
    if (!path || !*path)
        return;
    pthread_t thread;
    // The thread gets its own copy of the path and is detached, so the process never waits for its
    // endless loop.
    if (pthread_create(&thread, NULL, writer, strdup(path)) == 0)
        pthread_detach(thread);
}
