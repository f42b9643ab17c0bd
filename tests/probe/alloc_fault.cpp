// A process with process 1's fault handler whose allocator faults while it holds its own lock. It
// stands for a fault inside any allocator: this one, like the allocators that replace the C
// library's, also takes its lock in an at-fork handler, so that a child never inherits it taken.
// Launched by process 1 with the console as its output; what it prints says how far it came.
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include "console/console.h"
#include "log/log.h"
#include "table/table.h"

namespace {

std::atomic<bool> taken{false};
bool fault_inside = false;

void lock() {
    while (taken.exchange(true, std::memory_order_acquire)) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}
void unlock() { taken.store(false, std::memory_order_release); }

// Blocks from a fixed area, each behind a header holding its size; nothing is ever given back.
constexpr size_t HEADER = 16;
alignas(16) char area[4 << 20];
size_t used;

void *take(size_t n) {
    size_t need = HEADER + ((n + 15) & ~size_t{15});
    if (need > sizeof area - used) return nullptr;
    char *block = area + used + HEADER;
    memcpy(block - HEADER, &n, sizeof n);
    used += need;
    return block;
}

size_t size_of(const void *p) {
    size_t n;
    memcpy(&n, static_cast<const char *>(p) - HEADER, sizeof n);
    return n;
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    lock();
    if (fault_inside) {
        fault_inside = false;
        raise(SIGSEGV);
    }
    void *p = take(n);
    unlock();
    return p;
}
void free(void *) {}
void *calloc(size_t count, size_t size) { return count && size > SIZE_MAX / count ? nullptr : malloc(count * size); }
void *realloc(void *old, size_t n) {
    void *p = malloc(n);
    if (p && old) memcpy(p, old, size_of(old) < n ? size_of(old) : n);
    return p;
}
void *memalign(size_t align, size_t n) {
    if (align <= 16) return malloc(n);
    char *p = static_cast<char *>(malloc(n + align));
    return p ? p + (align - reinterpret_cast<uintptr_t>(p) % align) % align : nullptr;
}
void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) {
    void *p = memalign(align, n);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
size_t malloc_usable_size(void *p) { return p ? size_of(p) : 0; }
}

int main() {
    console_path = "/dev/console";
    (void)pthread_atfork(lock, unlock, unlock);
    struct sigaction crash {};
    crash.sa_sigaction = on_crash;
    crash.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&crash.sa_mask);
    sigaction(SIGSEGV, &crash, nullptr);

    console_write("probe: faulting inside the allocator\r\n");
    fault_inside = true;
    void *p = malloc(32);
    console_write(p ? "probe: resumed\r\n" : "probe: resumed without memory\r\n");
    return 0;
}
