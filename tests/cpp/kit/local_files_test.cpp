// Whole-file reads: a file larger than the limit is refused by its size before any memory
// is set aside for it (sparse files of any size, made with ftruncate, cost nothing on disk).
#include "kit/local_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/error.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dl_local_files_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp = tmpl;
    }
    void TearDown() override { fs::remove_all(temp); }
    // A sparse file of `size` bytes.
    std::string sparse(const std::string& name, std::uint64_t size) const {
        const std::string path = temp + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return path;
    }
    std::string temp;
};

TEST_F(LocalFiles, FilesOverTheLimitAreRefusedBySize) {
    struct Case {
        std::uint64_t size;
        bool refused;
    };
    const Case cases[] = {
            {std::uint64_t{1} << 40, true},   // 1 TiB
            {kMaxReadFileBytes + 1, true},    // one byte over
            {std::uint64_t{1} << 20, false},  // 1 MiB of zeros
            {0, false},
    };
    for (const Case& c : cases) {
        const std::string path = sparse("f" + std::to_string(c.size), c.size);
        Result<MappedBytes> read = read_regular_file(path);
        if (c.refused) {
            ASSERT_FALSE(read.ok()) << c.size;
            EXPECT_EQ(read.error().code(), ErrorCode::FileTooLarge);
            EXPECT_EQ(read.error().to_string(), "File too large: " + path + " is " + std::to_string(c.size) +
                                                        " bytes, more than the limit of 2147483648 bytes");
        } else {
            ASSERT_TRUE(read.ok()) << c.size;
            EXPECT_EQ(read->size(), c.size);
        }
        fs::remove(path);
    }
    EXPECT_EQ(kMaxReadFileBytes, std::uint64_t{1} << 31);
}

// The bytes read are the file's, whether its stated size is exact (a written file, read
// without growing the result) or understated: /proc files state 0 bytes and hold more,
// here more than one small read's worth.
TEST_F(LocalFiles, ReadsWholeFilesWhateverSizeTheyState) {
    const std::string written = temp + "/written";
    {
        std::ofstream out(written, std::ios::binary);
        for (int i = 0; i < 100000; ++i) out.put(static_cast<char>((i * 131 + i / 7) & 0xff));
    }
    for (const std::string& path : {written, std::string("/proc/self/cmdline"), std::string("/proc/cpuinfo")}) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), {});
        ASSERT_FALSE(expected.empty());
        Result<MappedBytes> read = read_regular_file(path);
        ASSERT_TRUE(read.ok()) << read.error().to_string();
        EXPECT_TRUE(std::vector<std::uint8_t>(read->begin(), read->end()) == expected);
        if (path == written) {
            EXPECT_LT(read->capacity(), expected.size() + 4096) << "grown while reading";
        }
    }
}

// The peak resident size of this process so far, in bytes.
std::uint64_t peak_resident_bytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// Past the bytes kept beyond the stated size, the rest of a file is counted before it is
// held: a file within the limit is read whole all the same (its counted part read again),
// and one that holds more than the limit is refused once the count passes it, with little
// memory held. /proc/self/environ states 0 bytes and keeps its content; pagemap states 0
// bytes and holds 8 bytes for each page of the address space, far more than 2 GiB.
TEST_F(LocalFiles, FilesLargerThanTheyStateAreCountedBeforeTheyAreHeld) {
    const std::string environ_path = "/proc/self/environ", pagemap = "/proc/self/pagemap";
    std::ifstream in(environ_path, std::ios::binary);
    const std::vector<std::uint8_t> environ_bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(environ_bytes.size(), 100u);
    const std::uint64_t size = environ_bytes.size();
    struct Case {
        std::string path;
        ReadFileLimits limits;
        bool refused;
    };
    const Case cases[] = {
            {environ_path, {}, false},
            {environ_path, {kMaxReadFileBytes, 0}, false},  // all of it counted, then read again
            {environ_path, {kMaxReadFileBytes, 50}, false},
            {environ_path, {size, 0}, false},
            {environ_path, {size - 1, 0}, true},
            {environ_path, {size - 1, 50}, true},
            {environ_path, {size - 1}, true},
            {pagemap, {std::uint64_t{64} << 20, 1 << 20}, true},
            {pagemap, {std::uint64_t{64} << 20, 0}, true},
            {pagemap, {}, true},  // 2 GiB counted, 16 MiB kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.limits.max_bytes) + " kept " +
                     std::to_string(c.limits.kept_unstated_bytes));
        const std::uint64_t peak_before = peak_resident_bytes();
        Result<MappedBytes> read = read_regular_file(c.path, c.limits);
        // The limit, the bytes kept and a chunk of reading, with room to spare.
        EXPECT_LT(peak_resident_bytes() - peak_before, std::uint64_t{128} << 20);
        if (!c.refused) {
            ASSERT_TRUE(read.ok()) << read.error().to_string();
            EXPECT_TRUE(std::equal(read->begin(), read->end(), environ_bytes.begin(), environ_bytes.end()));
            continue;
        }
        ASSERT_FALSE(read.ok());
        ASSERT_EQ(read.error().code(), ErrorCode::FileTooLarge) << read.error().to_string();
        const std::string text = read.error().to_string();
        const std::string start = "File too large: " + c.path + " is ";
        const std::string end = " bytes, more than the limit of " + std::to_string(c.limits.max_bytes) + " bytes";
        ASSERT_EQ(text.substr(0, start.size()), start);
        ASSERT_GT(text.size(), start.size() + end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
        const std::string counted = text.substr(start.size(), text.size() - start.size() - end.size());
        EXPECT_GT(std::stoull(counted), c.limits.max_bytes);  // the bytes counted when refused
    }
}

}  // namespace
}  // namespace dl
