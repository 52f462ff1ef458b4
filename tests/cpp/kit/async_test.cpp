// Labels: tsan

#include "kit/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dl {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ThreadPool> make_pool(std::size_t n) {
    auto pool = ThreadPool::create(n);
    EXPECT_TRUE(pool.ok());
    return *pool;
}

// A node-like task that spawns children on the pool and awaits them: work nested
// `depth` levels, `fanout` children per level. Waiting suspends; it never holds a worker.
Task<int> nested(ThreadPool& pool, int depth, int fanout) {
    if (depth == 0) co_return 1;
    std::vector<ThreadPool::JoinHandle<int>> children;
    for (int i = 0; i < fanout; ++i) children.push_back(pool.spawn(nested(pool, depth - 1, fanout)));
    int sum = 0;
    for (auto& c : children) sum += co_await c;
    co_return sum;
}

class PoolSizes : public ::testing::TestWithParam<int> {};

TEST_P(PoolSizes, NestedWorkThreeLevelsDeepFinishes) {
    auto pool = make_pool(GetParam());
    auto r = block_on(nested(*pool, 3, 4));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 64);
}

TEST_P(PoolSizes, ChannelOfCapacityOneCarriesEveryValueInOrder) {
    auto pool = make_pool(GetParam());
    auto [tx, rx] = Channel<int>::make(1);
    // Producers run on the pool and suspend on the full channel; the consumer runs here.
    auto producer = [](Channel<int>::Sender tx, int base) -> Task<void> {
        for (int i = 0; i < 100; ++i) {
            int v = base + i;
            co_await tx.send(v);
        }
    };
    pool->spawn(producer(tx, 0));
    pool->spawn(producer(tx, 1000));
    tx.reset();
    auto consumer = [](Channel<int>::Receiver rx) -> Task<std::vector<int>> {
        std::vector<int> got;
        std::optional<int> v;
        while (co_await rx.recv(v)) got.push_back(*v);
        co_return got;
    };
    auto got = block_on(consumer(std::move(rx)));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 200u);
    int last_a = -1, last_b = 999;
    for (int v : *got) {
        int& last = v < 1000 ? last_a : last_b;
        EXPECT_EQ(v, last + 1);
        last = v;
    }
}

TEST_P(PoolSizes, SemaphoreBoundsConcurrency) {
    auto pool = make_pool(GetParam());
    AsyncSemaphore sem(2);
    std::atomic<int> inside{0}, peak{0};
    auto worker = [&]() -> Task<void> {
        auto permit = co_await sem.acquire();
        int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        co_await sleep_for(2ms);
        --inside;
    };
    auto all = [&]() -> Task<void> {
        std::vector<ThreadPool::JoinHandle<void>> hs;
        for (int i = 0; i < 10; ++i) hs.push_back(pool->spawn(worker()));
        for (auto& h : hs) co_await h;
    };
    ASSERT_TRUE(block_on(all()).ok());
    EXPECT_LE(peak.load(), 2);
    EXPECT_EQ(sem.available(), 2u);
}

// Steps that start new memory wait their turn: the bytes of the steps admitted never pass
// the capacity while more than one runs, and every step gets its turn.
TEST_P(PoolSizes, MemoryBudgetBoundsStepsInFlight) {
    auto pool = make_pool(GetParam());
    MemoryBudget budget(100);
    std::atomic<std::uint64_t> inside{0}, peak{0};
    std::atomic<int> done{0};
    auto worker = [&]() -> Task<void> {
        auto step = co_await budget.admit(30);
        const std::uint64_t now = inside += 30;
        std::uint64_t p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        co_await sleep_for(2ms);
        inside -= 30;
        ++done;
    };
    auto all = [&]() -> Task<void> {
        std::vector<ThreadPool::JoinHandle<void>> hs;
        for (int i = 0; i < 12; ++i) hs.push_back(pool->spawn(worker()));
        for (auto& h : hs) co_await h;
    };
    ASSERT_TRUE(block_on(all()).ok());
    EXPECT_EQ(done.load(), 12);
    EXPECT_LE(peak.load(), 90u);
    EXPECT_GE(peak.load(), 60u);  // the budget admits several at once, not one at a time
    EXPECT_EQ(budget.in_use(), 0u);
}

// Holds (values waiting for their consumers) never wait, and never stop the budget from
// admitting one step: with no step running, a waiter is admitted past the capacity (a
// consumer that needs the newly decoded value beside the held ones can then run). Steps
// that consume (`step`) never wait either. A pool of one or two workers never deadlocks.
TEST_P(PoolSizes, MemoryBudgetAlwaysAdmitsOneStep) {
    auto pool = make_pool(GetParam());
    MemoryBudget budget(10);
    auto held = budget.hold(50);  // over the capacity already
    auto consuming = budget.step(40);
    EXPECT_EQ(budget.in_use(), 90u);
    std::atomic<int> order{0};
    int first = -1, second = -1;
    auto big = [&]() -> Task<void> {
        auto step = co_await budget.admit(20);  // waits until `consuming` ends
        first = order++;
        co_await sleep_for(3ms);
    };
    auto small = [&]() -> Task<void> {
        auto step = co_await budget.admit(1);  // behind `big`: never overtakes it
        second = order++;
    };
    auto all = [&]() -> Task<void> {
        auto h1 = pool->spawn(big());
        while (budget.waiting() < 1) co_await sleep_for(1ms);
        auto h2 = pool->spawn(small());
        while (budget.waiting() < 2) co_await sleep_for(1ms);
        EXPECT_EQ(order.load(), 0);  // both wait while the consuming step runs
        consuming.release();
        co_await h1;
        co_await h2;
    };
    ASSERT_TRUE(block_on(all()).ok());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(budget.in_use(), 50u);
    held.release();
    EXPECT_EQ(budget.in_use(), 0u);
}

// When the receiver goes away, senders waiting on the full channel resume with false and
// later sends drop their value at once: no task stays suspended.
TEST_P(PoolSizes, ClosingTheReceiverReleasesWaitingSenders) {
    auto pool = make_pool(GetParam());
    auto [tx, rx] = Channel<std::shared_ptr<int>>::make(1);
    auto live = std::make_shared<int>(0);
    std::weak_ptr<int> watch = live;
    auto sender = [](Channel<std::shared_ptr<int>>::Sender tx, std::shared_ptr<int> v) -> Task<int> {
        int delivered = 0;
        for (int i = 0; i < 3; ++i) {
            auto copy = v;
            delivered += co_await tx.send(copy) ? 1 : 0;
        }
        co_return delivered;
    };
    auto h1 = pool->spawn(sender(tx, live));
    auto h2 = pool->spawn(sender(tx, live));
    live.reset();
    auto run = [&](Channel<std::shared_ptr<int>>::Receiver rx) -> Task<int> {
        std::optional<std::shared_ptr<int>> one;
        EXPECT_TRUE(co_await rx.recv(one));
        one.reset();
        co_await sleep_for(std::chrono::milliseconds(5));  // let both senders fill and wait
        rx.close();
        int total = co_await h1;
        total += co_await h2;
        co_return total;
    };
    auto delivered = block_on(run(std::move(rx)));
    ASSERT_TRUE(delivered.ok());
    // One received, at most one more taken into the buffer (and dropped with it); the
    // four other sends resumed with false.
    EXPECT_GE(*delivered, 1);
    EXPECT_LE(*delivered, 2);
    tx.reset();
    // The sender tasks' frames go on their worker just after they report completion.
    for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

INSTANTIATE_TEST_SUITE_P(Async, PoolSizes, ::testing::Values(1, 2));

TEST(Async, BlockOnKeepsTheCallerThreadAndIsRefusedInWorkers) {
    auto pool = make_pool(1);
    auto caller = std::this_thread::get_id();
    auto t = [&]() -> Task<bool> {
        // Hop onto the pool inside a sub-task; the awaiting task comes back to the caller.
        auto hop = [&]() -> Task<Result<int>> {
            co_await pool->schedule();
            co_return block_on([]() -> Task<int> { co_return 1; }());
        };
        auto inner = co_await hop();
        EXPECT_FALSE(inner.ok());
        EXPECT_EQ(inner.error().code(), ErrorCode::InternalUnexpected);
        co_return std::this_thread::get_id() == caller;
    };
    auto r = block_on(t());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
}

TEST(Async, OneShotFromAPlainThreadAndSleep) {
    auto [tx, rx] = OneShot<int>::make();
    std::thread th([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(5ms);
        tx.send(7);
    });
    auto t = [](OneShot<int>::Receiver rx) -> Task<int> {
        auto start = std::chrono::steady_clock::now();
        co_await sleep_for(10ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
        auto v = co_await rx;
        co_return v.value_or(-1);
    };
    auto r = block_on(t(std::move(rx)));
    th.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);

    auto [tx2, rx2] = OneShot<int>::make();
    { auto gone = std::move(tx2); }
    auto dropped = block_on(
            [](OneShot<int>::Receiver rx) -> Task<bool> { co_return !(co_await rx).has_value(); }(std::move(rx2)));
    EXPECT_TRUE(*dropped);
}

TEST(Async, GeneratorIsLazyAndMayAwaitInside) {
    auto pool = make_pool(2);
    std::atomic<int> produced{0};
    auto gen = [&](int n) -> AsyncGenerator<int> {
        for (int i = 0; i < n; ++i) {
            co_await pool->schedule();
            ++produced;
            co_yield i* i;
        }
    };
    auto consume = [&]() -> Task<int> {
        auto g = gen(1000);
        int sum = 0, count = 0;
        while (auto v = co_await g.next()) {
            EXPECT_EQ(produced.load(), count + 1);  // nothing runs ahead of the consumer
            sum += *v;
            ++count;
        }
        co_return count;
    };
    auto r = block_on(consume());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 1000);
}

TEST(Async, ExceptionsReachTheAwaiterNotTheWorker) {
    auto pool = make_pool(1);
    auto boom = []() -> Task<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    auto t = [&]() -> Task<bool> {
        try {
            co_await pool->spawn(boom());
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    };
    auto r = block_on(t());
    EXPECT_TRUE(*r);
    // The pool still works.
    EXPECT_EQ(*block_on(nested(*pool, 2, 2)), 4);
}

// A blocking wait whose task ends with a hand-back from a worker: the caller's loop (on
// its stack) may end and be destroyed the moment the worker has queued the coroutine, so
// the worker must not touch the loop after that. Many short waits from several threads,
// bounded in time; the sanitizer builds catch any touch of a loop that is gone.
TEST(Async, ShortBlockingWaitsEndWhileWorkersHandBack) {
    auto pool = make_pool(4);
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    std::atomic<int> sum{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
                auto hop = [&]() -> Task<int> {
                    co_await pool->schedule();
                    co_return 1;
                };
                auto r = block_on(hop());
                sum += r.ok() ? *r : 0;
                // And a channel handed over from a worker to a waiting caller.
                auto [tx, rx] = OneShot<int>::make();
                pool->spawn([](OneShot<int>::Sender tx) -> Task<void> {
                    tx.send(1);
                    co_return;
                }(std::move(tx)));
                auto got = block_on([](OneShot<int>::Receiver rx) -> Task<int> {
                    co_return (co_await rx).value_or(0);
                }(std::move(rx)));
                sum += got.ok() ? *got : 0;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_GT(sum.load(), 0);
    EXPECT_EQ(sum.load() % 2, 0);
}

// Threads the kit starts for background work block SIGINT and SIGTERM, so those reach
// the application's own threads.
TEST(Async, BackgroundThreadsBlockAsynchronousSignals) {
    auto blocked = [] {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return ::sigismember(&mask, SIGINT) == 1 && ::sigismember(&mask, SIGTERM) == 1 &&
               ::sigismember(&mask, SIGSEGV) == 0;
    };
    auto pool = make_pool(2);
    auto on_worker = block_on([&]() -> Task<bool> {
        co_await pool->schedule();
        co_return blocked();
    }());
    ASSERT_TRUE(on_worker.ok());
    EXPECT_TRUE(*on_worker);
    std::atomic<bool> on_timer{false};
    std::atomic<bool> fired{false};
    call_after(1ms, [&] {
        on_timer = blocked();
        fired = true;
    });
    for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(on_timer.load());
    bool on_started = false;
    start_background_thread([&] { on_started = blocked(); }).join();
    EXPECT_TRUE(on_started);
    // The caller's own mask is untouched.
    sigset_t mine;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(::sigismember(&mine, SIGINT), 0);
}

// The workers and the timer thread reserve stacks of ThreadPool::kStackBytes, not the
// process's default (the stack limit, often 8 MiB): a Context holds one per processor.
TEST(Async, WorkersAndTheTimerHaveStacksOfThePoolsSize) {
    auto stack_bytes = [] {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &size);
            ::pthread_attr_destroy(&attr);
        }
        return size;
    };
    auto pool = make_pool(2);
    auto on_worker = block_on([&]() -> Task<std::size_t> {
        co_await pool->schedule();
        co_return stack_bytes();
    }());
    ASSERT_TRUE(on_worker.ok());
    EXPECT_EQ(*on_worker, ThreadPool::kStackBytes);
    std::atomic<std::size_t> on_timer{0};
    call_after(1ms, [&] { on_timer = stack_bytes(); });
    for (int i = 0; i < 2000 && on_timer == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(on_timer.load(), ThreadPool::kStackBytes);
}

// In the child of a fork() the pool's workers do not exist: the pool refuses work
// silently there and its release neither joins nor waits.
TEST(Async, PoolMadeBeforeAForkIsReleasedInTheChildWithoutWaiting) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#endif
    auto pool = make_pool(2);
    const auto before = process_generation();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool changed = process_generation() != before;
        pool.reset();  // would wait forever for the parent's threads
        // A new pool in the child works.
        auto fresh = ThreadPool::create(1);
        bool ran = false;
        if (fresh.ok()) {
            auto r = block_on([&]() -> Task<int> {
                co_await (*fresh)->schedule();
                co_return 5;
            }());
            ran = r.ok() && *r == 5;
        }
        ::_exit(changed && ran ? 0 : 1);
    }
    int status = 0;
    for (int i = 0; i < 5000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(1ms);
        if (i == 4999) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the child did not finish";
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(process_generation(), before);
}

TEST(Async, DroppingThePoolFromItsOwnWorkerDoesNotDeadlock) {
    auto pool = make_pool(2);
    auto [tx, rx] = OneShot<int>::make();
    auto t = [](std::shared_ptr<ThreadPool> p, OneShot<int>::Sender tx) -> Task<void> {
        p.reset();
        tx.send(1);
        co_return;
    };
    auto h = pool->spawn(t(pool, std::move(tx)));
    (void)h;
    pool.reset();  // the task now holds the last reference
    auto r = block_on(
            [](OneShot<int>::Receiver rx) -> Task<int> { co_return (co_await rx).value_or(0); }(std::move(rx)));
    EXPECT_EQ(*r, 1);
}

}  // namespace
}  // namespace dl
