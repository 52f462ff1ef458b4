#include "kit/async.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace dl {

namespace {
thread_local Executor* t_current_executor = nullptr;
thread_local const detail::PoolCore* t_worker_of = nullptr;
}  // namespace

Executor* current_executor() noexcept { return t_current_executor; }
bool in_any_worker() noexcept { return t_worker_of != nullptr; }

// ---------------------------------------------------------------------------
// Processes and signals

namespace {
std::atomic<std::uint64_t> g_process_generation{0};
void on_fork_child() noexcept { g_process_generation.fetch_add(1, std::memory_order_relaxed); }
std::once_flag g_fork_handler_once;
}  // namespace

std::uint64_t process_generation() noexcept {
    std::call_once(g_fork_handler_once, [] { ::pthread_atfork(nullptr, nullptr, on_fork_child); });
    return g_process_generation.load(std::memory_order_relaxed);
}

namespace {
// Every signal except those a fault raises on the thread that caused it (they cannot be
// blocked usefully) and those glibc keeps for itself (pthread_sigmask ignores them).
sigset_t async_signal_set() noexcept {
    sigset_t set;
    ::sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) ::sigdelset(&set, sig);
    return set;
}
}  // namespace

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
    const sigset_t block = async_signal_set();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    std::memcpy(previous_, &previous, sizeof(previous));
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
    sigset_t previous;
    std::memcpy(&previous, previous_, sizeof(previous));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::thread start_background_thread(std::function<void()> body) {
    // A new thread starts with its creator's mask, so it never runs a moment unblocked.
    AsyncSignalsBlocked blocked;
    return std::thread(std::move(body));
}

namespace {

// Starts `body` as start_background_thread does, on a thread with a stack of
// `stack_bytes`; the caller joins or detaches it. Throws std::system_error when the thread
// cannot start.
pthread_t start_background_thread_with_stack(std::function<void()> body, std::size_t stack_bytes) {
    pthread_attr_t attr;
    if (int e = ::pthread_attr_init(&attr); e != 0) throw std::system_error(e, std::generic_category());
    ::pthread_attr_setstacksize(&attr, stack_bytes);
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t thread;
    int made = 0;
    {
        AsyncSignalsBlocked blocked;
        made = ::pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                    std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
                    (*run)();
                    return nullptr;
                },
                owned);
    }
    ::pthread_attr_destroy(&attr);
    if (made != 0) {
        delete owned;
        throw std::system_error(made, std::generic_category());
    }
    return thread;
}

}  // namespace

namespace detail {

ExecutorScope::ExecutorScope(Executor* ex) : previous(t_current_executor) { t_current_executor = ex; }
ExecutorScope::~ExecutorScope() { t_current_executor = previous; }

// Waits briefly for `ready` before a thread goes to sleep: handing work between
// threads that are still awake costs far less than a wake-up through the kernel.
template <class Ready>
void spin_until(Ready&& ready) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::microseconds(30);
    for (int i = 1; !ready(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
        if ((i & 255) == 0) {
            if (clock::now() >= until) return;
            // Leave the core to a thread that has work, if any waits for one.
            if ((i & 1023) == 0) std::this_thread::yield();
        }
    }
}

// The queue and workers of one pool. Cores are never freed: a coroutine suspended on a
// pool that has since been dropped may still be posted to it (the post is then ignored),
// so the core must outlive every pointer to it. They are small and kept reachable.
// Workers hand work on without the kernel while they can: at most one idle worker spins
// for a moment waiting for new work (on machines with more than one processor); the
// others sleep. New work wakes a sleeper when nobody spins, and a worker that leaves work
// queued behind it wakes another, so bursts of work still spread over the pool. The
// sleeper woken is the one that went to sleep last: its caches (and its allocator's
// arena) are the warmest, and work that comes in bursts keeps to few threads.
class PoolCore final : public Executor {
public:
    // A sleeping worker, waiting for its own wake-up.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false;
    };

    void post(std::coroutine_handle<> h) override {
        // In a forked child the workers do not exist and the mutex may have been held by
        // one of them at the fork: the pool is dead there, like a stopped one.
        if (process_generation() != generation) return;
        std::lock_guard lock(mutex);
        if (stopping) return;
        queue.push_back(h);
        queued.store(queue.size(), std::memory_order_seq_cst);
        if (spinners.load(std::memory_order_seq_cst) == 0) wake_one();
    }

    // Wakes the sleeper that went to sleep last, if any. Under the mutex: a sleeper's
    // condition variable lives on its worker's stack, and the worker may leave (the pool
    // stopping) as soon as it can take the mutex again.
    void wake_one() {
        if (sleeping.empty()) return;
        Sleeper* s = sleeping.back();
        sleeping.pop_back();
        s->woken = true;
        s->cv.notify_one();
    }

    void run_worker() {
        t_worker_of = this;
        t_current_executor = this;
        const bool may_spin = usable_processor_count() > 1;
        Sleeper me;
        StackBase stack_base;
        for (;;) {
            std::coroutine_handle<> h;
            if (may_spin && queued.load(std::memory_order_seq_cst) == 0) {
                int none = 0;
                if (spinners.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) {
                    spin_until([&] {
                        return queued.load(std::memory_order_relaxed) > 0 ||
                               stopping_flag.load(std::memory_order_relaxed);
                    });
                    spinners.store(0, std::memory_order_seq_cst);
                }
            }
            {
                std::unique_lock lock(mutex);
                while (queue.empty() && !stopping) {
                    me.woken = false;
                    sleeping.push_back(&me);
                    me.cv.wait(lock, [&] { return me.woken || stopping; });
                    if (!me.woken) std::erase(sleeping, &me);  // stopping
                }
                if (stopping) break;
                h = queue.front();
                queue.pop_front();
                queued.store(queue.size(), std::memory_order_seq_cst);
                if (!queue.empty() && spinners.load(std::memory_order_seq_cst) == 0) wake_one();
            }
            try {
                h.resume();
            } catch (...) {
                // Tasks capture their own exceptions; nothing may escape a worker.
            }
        }
        t_worker_of = nullptr;
        t_current_executor = nullptr;
    }

    // Stops the workers: every sleeper is woken. Under the mutex.
    void wake_all_for_stop() {
        for (Sleeper* s : sleeping) s->cv.notify_one();
    }

    std::mutex mutex;
    std::deque<std::coroutine_handle<>> queue;
    std::vector<Sleeper*> sleeping;  // the most recent last
    std::atomic<std::size_t> queued{0};
    std::atomic<int> spinners{0};
    std::atomic<bool> stopping_flag{false};
    bool stopping = false;
    std::vector<pthread_t> threads;
    const std::uint64_t generation = process_generation();
};

namespace {
std::mutex g_cores_mutex;
std::vector<PoolCore*>& all_cores() {
    static auto* cores = new std::vector<PoolCore*>();
    return *cores;
}
}  // namespace

}  // namespace detail

Result<std::shared_ptr<ThreadPool>> ThreadPool::create(std::size_t threads) {
    if (threads == 0) threads = 1;
    auto* core = new detail::PoolCore();
    {
        std::lock_guard lock(detail::g_cores_mutex);
        detail::all_cores().push_back(core);
    }
    std::shared_ptr<ThreadPool> pool(new ThreadPool());
    pool->core_ = core;
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            core->threads.push_back(
                    start_background_thread_with_stack([core] { core->run_worker(); }, ThreadPool::kStackBytes));
        }
    } catch (const std::system_error& e) {
        // `pool`'s destructor stops and joins the threads already started.
        return Error::InternalUnexpected(e.what());
    }
    pool->size_ = threads;
    return pool;
}

ThreadPool::~ThreadPool() {
    auto* core = core_;
    if (process_generation() != core->generation) {
        // A forked child: the workers live only in the parent, and joining them would wait
        // forever.
        return;
    }
    {
        std::lock_guard lock(core->mutex);
        core->stopping = true;
        core->stopping_flag = true;
        core->queue.clear();
        core->queued = 0;
        core->wake_all_for_stop();
    }
    for (pthread_t t : core->threads) {
        if (::pthread_equal(t, ::pthread_self())) {
            // The last holder was a task on this very worker: it exits after this returns.
            ::pthread_detach(t);
        } else {
            ::pthread_join(t, nullptr);
        }
    }
    core->threads.clear();
}

Executor* ThreadPool::executor() const noexcept { return core_; }
void ThreadPool::post(std::coroutine_handle<> h) { core_->post(h); }
bool ThreadPool::in_worker() const noexcept { return t_worker_of == core_; }

std::size_t usable_processor_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return logical_processor_count();
}

std::size_t logical_processor_count() noexcept {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// ---------------------------------------------------------------------------

void LocalLoop::post(std::coroutine_handle<> h) {
    // The loop's owner may run `h`, see its work done and destroy the loop as soon as the
    // mutex is released, so the wake-up happens under the mutex (the owner sleeps only
    // with `sleeping_` set under it, so no wake-up is lost either).
    std::lock_guard lock(mutex_);
    queue_.push_back(h);
    queued_.store(queue_.size(), std::memory_order_release);
    if (sleeping_) cv_.notify_one();
}

void LocalLoop::run_until(const std::function<bool()>& done) {
    detail::StackBase stack_base;
    for (;;) {
        std::coroutine_handle<> h;
        {
            std::unique_lock lock(mutex_);
            // `done` is checked with the queue drained, and re-checked on every wake-up.
            while (queue_.empty()) {
                lock.unlock();
                if (done()) return;
                if (may_spin_) detail::spin_until([&] { return queued_.load(std::memory_order_acquire) > 0; });
                lock.lock();
                if (!queue_.empty()) break;
                sleeping_ = true;
                cv_.wait(lock, [&] { return !queue_.empty(); });
                sleeping_ = false;
            }
            h = queue_.front();
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
        }
        h.resume();
    }
}

// ---------------------------------------------------------------------------
// Timer thread.

namespace {

class TimerThread {
public:
    // One per process, never destroyed (no exit-time destructor races its thread). A
    // forked child, where the parent's timer thread does not exist, makes its own.
    static TimerThread& instance() {
        static std::atomic<TimerThread*> current{nullptr};
        static std::mutex making;
        TimerThread* t = current.load(std::memory_order_acquire);
        if (t && t->generation_ == process_generation()) return *t;
        std::lock_guard lock(making);
        t = current.load(std::memory_order_acquire);
        if (!t || t->generation_ != process_generation()) {
            t = new TimerThread();
            current.store(t, std::memory_order_release);
        }
        return *t;
    }
    void add(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace(at, std::move(fn));
        }
        cv_.notify_one();
    }

private:
    TimerThread() {
        ::pthread_detach(start_background_thread_with_stack([this] { run(); }, ThreadPool::kStackBytes));
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = entries_.begin();
            if (it->first > std::chrono::steady_clock::now()) {
                cv_.wait_until(lock, it->first);
                continue;
            }
            auto fn = std::move(it->second);
            entries_.erase(it);
            lock.unlock();
            try {
                fn();
            } catch (...) {}
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> entries_;
    const std::uint64_t generation_ = process_generation();
};

}  // namespace

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
    Executor* ex = current_executor();
    TimerThread::instance().add(deadline, [h, ex] { resume_on(ex, h); });
}

void call_after(std::chrono::steady_clock::duration d, std::function<void()> fn) {
    TimerThread::instance().add(std::chrono::steady_clock::now() + d, std::move(fn));
}

}  // namespace dl
