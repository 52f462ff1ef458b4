#include "kit/address_space.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dl::address_space {

namespace {

// The size of a memory page (4 KiB when the system does not say).
std::uint64_t page_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

// The process's mapped size (VmSize), from the first field of /proc/self/statm.
std::optional<std::uint64_t> mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return std::nullopt;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!read) return std::nullopt;
    return std::uint64_t{pages} * page_bytes();
}

#if defined(__GLIBC__)
// The threads of the process now, from /proc/self/status.
std::optional<std::size_t> live_threads() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return std::nullopt;
    char line[256];
    std::optional<std::size_t> threads;
    while (!threads && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long n = 0;
        if (std::sscanf(line, "Threads: %lu", &n) == 1) threads = n;
    }
    std::fclose(f);
    return threads;
}
#endif

// The new arenas glibc may make for `threads` new threads. A new thread takes an arena
// that no live thread uses first (one an ended thread left), else makes one while there
// are fewer than its limit (MALLOC_ARENA_MAX, else eight per online processor). The
// arenas are those malloc_info lists (one <heap> each); each live thread uses at most
// one, so at least the arenas beyond the live threads are free. A host that lowered the
// limit otherwise makes fewer: this errs on the safe side. Elsewhere, none.
std::size_t new_arenas(std::size_t threads) {
#if defined(__GLIBC__)
    std::size_t limit = 0;
    if (const char* env = std::getenv("MALLOC_ARENA_MAX"); env != nullptr && *env != '\0') {
        limit = static_cast<std::size_t>(std::strtoull(env, nullptr, 10));
    }
    if (limit == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        limit = 8 * static_cast<std::size_t>(online > 0 ? online : 1);
    }
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return threads;
    const bool listed = ::malloc_info(0, out) == 0;
    std::fclose(out);
    std::size_t arenas = 0;
    for (const char* at = text; listed && at != nullptr && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++arenas;
    }
    std::free(text);
    if (!listed) return threads;
    const std::optional<std::size_t> live = live_threads();
    const std::size_t unused = live && arenas > *live ? arenas - *live : 0;
    const std::size_t wanting = threads > unused ? threads - unused : 0;
    return std::min(wanting, limit > arenas ? limit - arenas : 0);
#else
    (void)threads;
    return 0;
#endif
}

}  // namespace

std::optional<std::uint64_t> left() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::optional<std::uint64_t> mapped = mapped_bytes();
    if (!mapped) return std::nullopt;
    const std::uint64_t cap = limit.rlim_cur;
    return cap > *mapped ? cap - *mapped : 0;
}

std::uint64_t for_new_threads(std::initializer_list<NewThreads> threads) {
    constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20;
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    for (const NewThreads& t : threads) {
        count += t.count;
        bytes += std::uint64_t{t.count} * (t.stack_bytes + page_bytes());
    }
    return bytes + new_arenas(count) * kArenaBytes;
}

std::size_t default_thread_stack_bytes() {
    constexpr std::size_t kFallback = std::size_t{8} << 20;
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return kFallback;
    std::size_t size = 0;
    const bool read = ::pthread_attr_getstacksize(&attr, &size) == 0;
    ::pthread_attr_destroy(&attr);
    return read && size > 0 ? size : kFallback;
#else
    return kFallback;
#endif
}

}  // namespace dl::address_space
