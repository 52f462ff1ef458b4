// Whole-file reads: a file larger than the limit is refused by its size before any memory
// is set aside for it (sparse files of any size, made with ftruncate, cost nothing on disk).
#include "kit/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dl
