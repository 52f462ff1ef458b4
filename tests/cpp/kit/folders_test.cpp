#include "kit/folders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "kit/error.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dl_folders_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp = tmpl;
    }
    void TearDown() override { fs::remove_all(temp); }
    std::string temp;
};

TEST_F(Folders, ScratchFoldersArePrivateFreshAndRemovedWithTheirContent) {
    auto a = ScratchDirectory::create_in(temp);
    auto b = ScratchDirectory::create_in(temp);
    ASSERT_TRUE(a.ok() && b.ok());
    std::string pa = (*a)->path(), pb = (*b)->path();
    EXPECT_NE(pa, pb);
    EXPECT_EQ(fs::path(pa).parent_path(), fs::path(temp) / "quorvel_scratch");
    EXPECT_EQ(fs::path(pa).filename().string().size(), 36u);
    for (const auto& p : {fs::path(pa), fs::path(temp) / "quorvel_scratch"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
        EXPECT_EQ(st.st_uid, ::geteuid());
    }

    auto f1 = *(*a)->create_file_path("mp4");
    auto f2 = *(*a)->create_file_path("mp4");
    EXPECT_NE(f1, f2);
    EXPECT_EQ(fs::path(f1).filename().string().size(), 40u);
    EXPECT_EQ(fs::path(*(*a)->create_file_path("")).filename().string().back(), '.');
    EXPECT_NE((*(*a)->create_file_path(".png")).find("..png"), std::string::npos);
    for (const std::string& bad : {std::string("a/b"), std::string("x\0y", 3)}) {
        EXPECT_EQ((*a)->create_file_path(bad).error().code(), ErrorCode::InvalidInput);
    }

    std::ofstream(f1) << "left behind";
    auto copy = *a;
    a = Error::Cancelled();  // one holder gone, the copy keeps the folder
    EXPECT_TRUE(fs::exists(pa));
    copy.reset();
    EXPECT_FALSE(fs::exists(pa));
}

TEST_F(Folders, CacheFolderIsSharedAndReused) {
    auto a = CacheDirectory::create_in(temp);
    auto b = CacheDirectory::create_in(temp);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a)->path(), (*b)->path());
    EXPECT_EQ(fs::path((*a)->path()).filename(), "quorvel_cache");
}

TEST_F(Folders, SymlinkedFoldersAreRefused) {
    fs::create_directory(fs::path(temp) / "elsewhere");
    fs::create_directory_symlink(fs::path(temp) / "elsewhere", fs::path(temp) / "quorvel_scratch");
    fs::create_directory_symlink(fs::path(temp) / "elsewhere", fs::path(temp) / "quorvel_cache");
    auto s = ScratchDirectory::create_in(temp);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), ErrorCode::IoFailed);
    EXPECT_FALSE(CacheDirectory::create_in(temp).ok());
    EXPECT_TRUE(fs::is_empty(fs::path(temp) / "elsewhere"));
}

TEST_F(Folders, MissingTempFoldersAreMadeAndFailuresCarryTheSystemText) {
    const std::string nested = (fs::path(temp) / "a" / "b").string();
    auto s = ScratchDirectory::create_in(nested);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_TRUE(fs::is_directory(fs::path(nested) / "quorvel_scratch"));
    EXPECT_TRUE(CacheDirectory::create_in(nested).ok());

    std::ofstream(fs::path(temp) / "file") << "not a folder";
    const std::string under_file = (fs::path(temp) / "file" / "sub").string();
    const std::string expected = std::string("IO error: ") + std::strerror(ENOTDIR);
    auto scratch = ScratchDirectory::create_in(under_file);
    ASSERT_FALSE(scratch.ok());
    EXPECT_EQ(scratch.error().to_string(), expected);
    auto cache = CacheDirectory::create_in(under_file);
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().to_string(), expected);
}

TEST_F(Folders, UnwritableTempFolderIsAnIoError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_exec);
    auto s = ScratchDirectory::create_in(temp);
    fs::permissions(temp, fs::perms::owner_all);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), ErrorCode::IoFailed);
}

}  // namespace
}  // namespace dl
