// Node services: relative file reads and the remote request arguments.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "graph/file_system.h"
#include "graph/foreground.h"
#include "graph/remote_execution.h"
#include "graph_test_support.h"

namespace dl {
namespace {

// Checks how a relative path is joined to a root and read, and how the remote request helpers
// build their arguments and fail without an executor. The path rules are pinned as plain strings
// first, then a read goes through a real temporary directory. Asynchronous calls are driven to
// their result with block_on, so each test stays on one thread of control.
TEST(FileSystem, FullPaths) {
    FileSystem fs("/root/dir");
    EXPECT_EQ(*fs.full_path("images/a.png"), "/root/dir/images/a.png");
    EXPECT_EQ(*fs.full_path("./a.png"), "/root/dir/./a.png");
    EXPECT_EQ(*fs.full_path("a//b/./c"), "/root/dir/a//b/./c");
    // A leading slash and a '..' component at the start, middle or end are refused, while './' and
    // doubled slashes pass through unnormalised.
    for (const char* bad : {"/tmp/a.png", "../a.png", "a/../b.png", "a/.."}) {
        auto r = fs.full_path(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(), "Invalid input: File path must be relative and cannot contain '..'") << bad;
    }
}

TEST(FileSystem, ReadBytes) {
    // The process id keeps test processes running at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("dl_fs_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub");
    { std::ofstream(dir / "sub" / "f.bin", std::ios::binary) << "hello"; }
    FileSystem fs(dir.string());
    auto bytes = block_on(fs.read_bytes("sub/f.bin"));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->span().begin(), bytes->span().end()), "hello");
    auto missing = block_on(fs.read_bytes("nope.bin"));
    EXPECT_EQ(missing.error().code(), ErrorCode::IoFailed);
    // The folder exists, yet reading it must fail with the same code as a missing file.
    auto folder = block_on(fs.read_bytes("sub"));
    EXPECT_EQ(folder.error().code(), ErrorCode::IoFailed);
    std::filesystem::remove_all(dir);
}

TEST(RemoteExecution, Sam3Arguments) {
    auto args =
            RemoteExecution::sam3_image_arguments(std::nullopt, {Point2i(10, 20), Point2i(30, 40)}, {Point2i(5, 6)});
    // Each point becomes x, y and a flag, 1 for the first list and 0 for the second, so (5, 6)
    // ends up as 5,6,0.
    EXPECT_EQ(args, (std::vector<std::string>{"10,20,1,30,40,1,5,6,0", "", "<0>"}));
    auto none = RemoteExecution::sam3_image_arguments(std::string("cat"), {}, {});
    EXPECT_EQ(none, (std::vector<std::string>{"", "cat", "<0>"}));
}

TEST(RemoteExecution, RequiresAnExecutor) {
    const Context& ctx = testing::context_with_workers(1);
    auto r = RemoteExecution::from_context(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Remote execution required");
    // The image bytes are empty here, but the missing executor has to be the error reported.
    auto matte = block_on(foreground_matte_remote(ctx, Bytes()));
    EXPECT_EQ(matte.error().code(), ErrorCode::RemoteExecutionRequired);
}

}  // namespace
}  // namespace dl
