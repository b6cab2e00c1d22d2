// A preloaded counter of heap allocations and of bytes copied by memcpy/memmove, for
// bench/call_counts.sh: LD_PRELOAD=build/libcall_counter.so, then SIGUSR2 appends one line of
// totals ("allocs N frees N alloc_bytes N copy_calls N copy_bytes N") to the file named by
// CALL_COUNTER_OUT. The script takes the difference of two lines around a known number of
// requests. Copies inside the C library itself (realloc moving a block) are not seen; every copy
// the service or libpq asks for is.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<std::uint64_t> allocs{0}, frees{0}, alloc_bytes{0}, copy_calls{0}, copy_bytes{0};

using CopyFn = void* (*)(void*, const void*, std::size_t);
CopyFn real_memcpy = nullptr;
CopyFn real_memmove = nullptr;

void count_alloc(std::size_t n) {
    allocs.fetch_add(1, std::memory_order_relaxed);
    alloc_bytes.fetch_add(n, std::memory_order_relaxed);
}

void count_copy(std::size_t n) {
    copy_calls.fetch_add(1, std::memory_order_relaxed);
    copy_bytes.fetch_add(n, std::memory_order_relaxed);
}

// Only async-signal-safe calls from here on: formatting by hand, one write().
char* put(char* p, const char* name, std::uint64_t v) {
    while (*name) *p++ = *name++;
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

void report(int) {
    const char* path = getenv("CALL_COUNTER_OUT");
    if (path == nullptr) return;
    char line[256];
    char* p = line;
    p = put(p, "allocs ", allocs.load());
    p = put(p, " frees ", frees.load());
    p = put(p, " alloc_bytes ", alloc_bytes.load());
    p = put(p, " copy_calls ", copy_calls.load());
    p = put(p, " copy_bytes ", copy_bytes.load());
    *p++ = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, static_cast<std::size_t>(p - line));
    (void)ignored;
    close(fd);
}

// Until the real functions are looked up (the dynamic loader itself copies during start-up).
void* plain_copy(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<volatile unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (std::size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return dst;
}

__attribute__((constructor)) void start() {
    real_memcpy = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memcpy"));
    real_memmove = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memmove"));
    struct sigaction sa {};
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) noexcept {
    count_alloc(n);
    return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
    count_alloc(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) noexcept {
    count_alloc(n);
    return __libc_realloc(p, n);
}

void free(void* p) noexcept {
    if (p != nullptr) frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}

void* memalign(std::size_t align, std::size_t n) noexcept {
    count_alloc(n);
    return __libc_memalign(align, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    count_alloc(n);
    return __libc_memalign(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
    count_alloc(n);
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* memcpy(void* dst, const void* src, std::size_t n) noexcept {
    count_copy(n);
    return (real_memcpy ? real_memcpy : plain_copy)(dst, src, n);
}

void* memmove(void* dst, const void* src, std::size_t n) noexcept {
    count_copy(n);
    return (real_memmove ? real_memmove : plain_copy)(dst, src, n);
}

}  // extern "C"
