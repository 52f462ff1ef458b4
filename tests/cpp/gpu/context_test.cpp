// Labels: tsan

#include "gpu/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_context.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

const Context& shared_context() { return test::shared_context(std::nullopt, context::current_dir_root_path()); }

TEST(Context, ClonesShareTheCacheAndWithInputMapReplacesBindings) {
    const Context& c = shared_context();
    Context clone = c;
    // Inserted through one copy and read back below through two others, which works only if they
    // share a single cache.
    ASSERT_TRUE(clone.cache().insert<int>(42, std::make_shared<int>(5), CacheLifetime::Medium).ok());

    InputMap::Bindings b;
    b.emplace(7, AnyShared::of(std::make_shared<int>(1)));
    Context bound = c.with_input_map(std::move(b));
    EXPECT_EQ(**bound.cache().get<int>(42), 5);
    EXPECT_EQ(**bound.input_map().get<int>(7), 1);
    // An empty map leaves no bindings, so the new map replaces the old one instead of being merged
    // into it.
    EXPECT_EQ(bound.with_input_map({}).input_map().size(), 0u);
    EXPECT_EQ(c.input_map().size(), 0u);

    auto cached = c.get_cached_run_result<int>(42);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->value_or(0), 5);
    // The key exists but holds an int; asking for another type is a miss, not an error.
    EXPECT_FALSE(c.get_cached_run_result<double>(42)->has_value());
    EXPECT_EQ(&c.texture_pool(), &bound.texture_pool());
    EXPECT_EQ(&c.render_semaphore(), &clone.render_semaphore());
    // The full number of permits, so this holds only while no render is holding one.
    EXPECT_EQ(c.render_semaphore().available(), 3u);
}

TEST(Context, DeviceLimitsAndTheTextureDimensionOverride) {
    const Context& c = shared_context();
    std::uint32_t limit = c.device().max_texture_dimension_2d();
    // A later test lowers the dimension to 2048, which shows something only if the device offers
    // more.
    ASSERT_GT(limit, 2048u);
    EXPECT_EQ(c.max_texture_dimensions(), limit);
    EXPECT_EQ(c.available_uniform_buffers_per_shader_stage(1), c.device().max_uniform_buffers_per_shader_stage() - 1);
    // Asking for one more than the maximum gives 0; a plain unsigned subtraction would wrap to a
    // huge number.
    EXPECT_EQ(c.available_uniform_buffers_per_shader_stage(c.device().max_uniform_buffers_per_shader_stage() + 1), 0u);
    // The uniform-buffer override lowers the count on a copy that shares everything, and
    // never raises it.
    const std::uint32_t device = c.device().max_uniform_buffers_per_shader_stage();
    const Context lowered = c.with_max_uniform_buffers_per_shader_stage(5);
    EXPECT_EQ(lowered.max_uniform_buffers_per_shader_stage(), 5u);
    // Counted from the lowered limit: 5 - 3 = 2, and 7 is more than 5, so 0.
    EXPECT_EQ(lowered.available_uniform_buffers_per_shader_stage(3), 2u);
    EXPECT_EQ(lowered.available_uniform_buffers_per_shader_stage(7), 0u);
    EXPECT_EQ(&lowered.texture_pool(), &c.texture_pool());
    EXPECT_EQ(c.max_uniform_buffers_per_shader_stage(), device);
    EXPECT_EQ(c.with_max_uniform_buffers_per_shader_stage(device + 10).max_uniform_buffers_per_shader_stage(), device);
}

TEST(Context, SeparateContextsHaveSeparatePartsAndScratchGoesWithTheLastClone) {
    const Context& a = shared_context();
    Context::Options o;
    o.root_path = "/somewhere";
    o.max_texture_dimension = 2048;
    o.workers = 2;
    auto b = Context::create(o);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->root_path(), "/somewhere");
    EXPECT_EQ(b->max_texture_dimensions(), 2048u);
    EXPECT_EQ(b->worker_count(), 2u);
    EXPECT_NE(&a.texture_pool(), &b->texture_pool());
    EXPECT_NE(a.scratch_directory().path(), b->scratch_directory().path());
    EXPECT_EQ(a.cache_directory().path(), b->cache_directory().path());
    // A missing key is a successful lookup holding a null pointer. The entry 42 put into the
    // shared Context must not show up here.
    EXPECT_EQ(*b->cache().get<int>(42), nullptr);

    // Copied out, because b is overwritten while the path is still needed.
    std::string scratch = b->scratch_directory().path();
    auto file = b->scratch_file_path("png");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(fs::path(*file).parent_path(), scratch);
    {
        // From the assignment below, this clone is the only holder of the second Context's parts.
        // The folder must outlive b and go when the block ends.
        Context clone = *b;
        b = Error::Cancelled();
        EXPECT_TRUE(fs::exists(scratch));
    }
    EXPECT_FALSE(fs::exists(scratch));
}

// Values record the identity of the device their GPU objects were made on; a Context
// takes those of its own device and those that hold none, and refuses the others, also
// once the Context that made them is gone.
TEST(Context, CheckDeviceRefusesObjectsOfAnotherContextsDevice) {
    const Context& a = shared_context();
    std::uint64_t gone_identity = 0;
    {
        Context::Options o;
        o.workers = 1;
        auto b = Context::create(o);
        ASSERT_TRUE(b.ok());
        // Only the number is kept. The check must work from it alone, since the device it names is
        // gone by the time it is refused.
        gone_identity = b->device().identity();
        EXPECT_NE(gone_identity, a.device().identity());
        EXPECT_TRUE(b->check_device(gone_identity, "a composition").ok());
        const Context clone = *b;
        EXPECT_TRUE(clone.check_device(gone_identity, "a composition").ok());
    }
    // Identity 0 marks a value that holds no GPU objects.
    EXPECT_TRUE(a.check_device(0, "a composition").ok());
    EXPECT_TRUE(a.check_device(a.device().identity(), "a composition").ok());
    EXPECT_TRUE(a.with_input_map({}).check_device(a.device().identity(), "a composition").ok());
    const Result<void> refused = a.check_device(gone_identity, "a composition");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::ValueFromAnotherContext);
    EXPECT_EQ(refused.error().to_string(),
              "Value belongs to another Context: a composition holds GPU resources of the Context that made it "
              "(which may be gone); use it with that Context");
}

// Contexts made by threads at once are made one at a time: each gets a device of its own
// on the one adapter the process shares.
TEST(Context, ContextsMadeByThreadsAtOnceEachGetTheirOwnDevice) {
    constexpr int kThreads = 8;
    // Each thread writes only its own slot and the vector is not resized while they run, so no
    // lock is needed. A slot still empty after the joins means the thread made nothing.
    std::vector<std::optional<Result<Context>>> made(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&made, &waiting, i] {
            // A starting gate: each thread counts itself in and then waits for zero, so the
            // creations begin together and really compete.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            Context::Options o;
            o.workers = 1;
            made[i] = Context::create(o);
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::uint64_t> devices;
    for (const std::optional<Result<Context>>& context : made) {
        ASSERT_TRUE(context && context->ok()) << (context ? context->error().to_string() : "not made");
        // The Contexts are still alive in made, so equal identities here would mean a shared
        // device, and the set would come out smaller than the number of threads.
        devices.insert((*context)->device().identity());
        EXPECT_EQ((*context)->adapter().get(), (*made[0])->adapter().get());
    }
    EXPECT_EQ(devices.size(), static_cast<std::size_t>(kThreads));
}

TEST(Context, FailedCacheFolderFailsCreationAndLeavesNoScratchFolder) {
    char tmpl[] = "/tmp/dl_context_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path temp = tmpl;
    // A regular file under the cache folder's name makes creating that folder fail.
    std::ofstream(temp / "quorvel_cache") << "a file where the cache folder goes";
    Context::Options o;
    o.workers = 1;
    o.temp_dir = temp.string();
    auto r = Context::create(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::IoFailed);
    // Asserted first because is_empty throws on a missing path. An existing but empty parent shows
    // that no scratch folder of the failed Context was left in it.
    ASSERT_TRUE(fs::is_directory(temp / "quorvel_scratch"));
    EXPECT_TRUE(fs::is_empty(temp / "quorvel_scratch"));
    fs::remove_all(temp);
}

TEST(Context, SpawnRunsDetachedTasksOnThePool) {
    const Context& c = shared_context();
    auto [tx, rx] = OneShot<bool>::make();
    // The pool and the sender are parameters, which the coroutine frame owns. Captures would live
    // in the lambda object instead, and a detached task may outlast that.
    auto task = [](std::shared_ptr<ThreadPool> pool, OneShot<bool>::Sender tx) -> Task<void> {
        tx.send(pool->in_worker());
        co_return;
    };
    ASSERT_TRUE(c.spawn(task(c.thread_pool(), std::move(tx))).ok());
    // Waiting for the answer keeps the test from ending before the detached task has run; if no
    // value arrives, the result counts as false.
    auto r = block_on(
            [](OneShot<bool>::Receiver rx) -> Task<bool> { co_return (co_await rx).value_or(false); }(std::move(rx)));
    EXPECT_TRUE(*r);
}

TEST(Context, CreationIsRefusedOnAWorker) {
    const Context& c = shared_context();
    auto r = block_on([](std::shared_ptr<ThreadPool> pool) -> Task<bool> {
        // Moves the coroutine onto a pool worker, so the creation below is attempted there and not
        // on the test's thread.
        co_await pool->schedule();
        co_return !Context::create("").ok();
    }(c.thread_pool()));
    EXPECT_TRUE(*r);
}

TEST(Context, CurrentDirRootPath) {
    EXPECT_EQ(context::current_dir_root_path(), fs::current_path().string());

    // A removed current directory gives "".
    const fs::path back = fs::current_path();
    char tmpl[] = "/tmp/dl_cwd_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ASSERT_EQ(::chdir(tmpl), 0);
    // POSIX lets a process remove the directory it is in, after which its path can no longer be
    // looked up.
    fs::remove(tmpl);
    const std::string gone = context::current_dir_root_path();
    ASSERT_EQ(::chdir(back.c_str()), 0);
    EXPECT_EQ(gone, "");
}

}  // namespace
}  // namespace dl
