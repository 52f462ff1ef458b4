#include "kit/address_space.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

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

#if defined(__GLIBC__)
// The ids of the process's threads now, from /proc/self/task; none when it cannot be read.
std::optional<std::vector<long>> thread_ids() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    std::vector<long> ids;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
    ::closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The allocator's arenas now: those malloc_info lists (one <heap> each); none when it
// cannot list them.
std::optional<std::size_t> arena_count() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return std::nullopt;
    const bool listed = ::malloc_info(0, out) == 0;
    std::fclose(out);
    std::size_t arenas = 0;
    for (const char* at = text; listed && at != nullptr && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++arenas;
    }
    std::free(text);
    if (!listed) return std::nullopt;
    return arenas;
}

// The threads the process had when it was first asked about new threads and that hold no
// arena: those beyond the arenas it had then (a numerical library's idle workers, which
// never allocate), while they live. Each thread that allocates holds one arena, so at most
// as many of those threads as there were arenas held one. The first look is taken again
// in a forked child.
std::size_t threads_without_arenas(const std::vector<long>& live, std::size_t arenas) {
    static std::mutex mutex;
    static pid_t looked_in = 0;
    static std::vector<long> first_threads;
    static std::size_t first_arenas = 0;
    std::lock_guard lock(mutex);
    if (looked_in != ::getpid()) {
        looked_in = ::getpid();
        first_threads = live;
        first_arenas = arenas;
    }
    std::vector<long> still_live;
    std::set_intersection(first_threads.begin(), first_threads.end(), live.begin(), live.end(),
                          std::back_inserter(still_live));
    return still_live.size() > first_arenas ? still_live.size() - first_arenas : 0;
}
#endif

// The new arenas glibc may make for `threads` new threads. A new thread takes an arena
// that no live thread uses first (one an ended thread left), else makes one while there
// are fewer than its limit (MALLOC_ARENA_MAX, else eight per online processor). Each
// live thread that allocates uses one arena, so at least the arenas beyond those threads
// are free. A host that lowered the limit otherwise makes fewer: this errs on the safe
// side. Elsewhere, none.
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
    const std::optional<std::size_t> arenas = arena_count();
    const std::optional<std::vector<long>> live = thread_ids();
    if (!arenas || !live) return threads;
    const std::size_t idle = threads_without_arenas(*live, *arenas);
    const std::size_t holding = live->size() - std::min(idle, live->size());
    const std::size_t unused = *arenas > holding ? *arenas - holding : 0;
    const std::size_t wanting = threads > unused ? threads - unused : 0;
    return std::min(wanting, limit > *arenas ? limit - *arenas : 0);
#else
    (void)threads;
    return 0;
#endif
}

}  // namespace

std::optional<std::uint64_t> left() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::optional<std::uint64_t> now = mapped();
    if (!now) return std::nullopt;
    const std::uint64_t cap = limit.rlim_cur;
    return cap > *now ? cap - *now : 0;
}

std::optional<std::uint64_t> mapped() {
    // The first field of /proc/self/statm, in pages.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return std::nullopt;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!read) return std::nullopt;
    return std::uint64_t{pages} * page_bytes();
}

std::optional<std::uint64_t> mapped_from_files() {
    // Lines of "start-end perms offset device inode path"; a file's mapping has an inode.
    std::FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return std::nullopt;
    std::uint64_t bytes = 0;
    char line[512];
    bool line_start = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const bool starts = line_start;
        line_start = std::strchr(line, '\n') != nullptr;  // a long path reads in pieces
        unsigned long long start = 0, end = 0, inode = 0;
        if (starts && std::sscanf(line, "%llx-%llx %*s %*s %*s %llu", &start, &end, &inode) == 3 && inode != 0 &&
            end > start) {
            bytes += end - start;
        }
    }
    std::fclose(f);
    return bytes;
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
