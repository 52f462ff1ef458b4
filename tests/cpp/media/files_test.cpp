// Saving bytes: folders made, files replaced whole (never half written), modes, links,
// and the in-place cases.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/files.h"

namespace dl::media {
namespace {

namespace fs = std::filesystem;

class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dl-save-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string content(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir_;
};

TEST_F(SaveTest, MakesFoldersAndReplacesWholeFiles) {
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(save_file(path("out/a/b.bin"), bytes("first")).ok());
    EXPECT_EQ(content(path("out/a/b.bin")), "first");
    EXPECT_EQ(fs::status(path("out")).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(path("out/a")).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(path("out/a/b.bin")).permissions(), fs::perms(0644));
    ASSERT_TRUE(save_file(path("out/a/b.bin"), bytes("2")).ok());
    EXPECT_EQ(content(path("out/a/b.bin")), "2");
    ASSERT_TRUE(save_file(path("out/a/b.bin"), {}).ok());
    EXPECT_EQ(fs::file_size(path("out/a/b.bin")), 0u);
    EXPECT_EQ(fs::directory_iterator(path("out/a"))->path().filename(), "b.bin");  // no temporary left
    ::umask(mask);
}

TEST_F(SaveTest, ExistingFileKeepsItsPermissionBits) {
    ASSERT_TRUE(save_file(path("f"), bytes("x")).ok());
    ::chmod(path("f").c_str(), 0600);
    ASSERT_TRUE(save_file(path("f"), bytes("y")).ok());
    EXPECT_EQ(fs::status(path("f")).permissions(), fs::perms(0600));
    ::chmod(path("f").c_str(), 0751);
    ASSERT_TRUE(save_file(path("f"), bytes("z")).ok());
    EXPECT_EQ(fs::status(path("f")).permissions(), fs::perms(0751));
}

TEST_F(SaveTest, FolderAtThePathFails) {
    fs::create_directory(path("d"));
    Result<void> r = save_file(path("d"), bytes("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "IO error: Is a directory");
    EXPECT_EQ(names(), std::vector<std::string>{"d"});
}

TEST_F(SaveTest, LinkIsWrittenThrough) {
    fs::create_directory(path("real"));
    ASSERT_TRUE(save_file(path("real/target"), bytes("old")).ok());
    fs::create_symlink(path("real/target"), path("link"));
    ASSERT_TRUE(save_file(path("link"), bytes("new")).ok());
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(content(path("real/target")), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"link", "real"}));
}

TEST_F(SaveTest, SeveralHardLinksAreWrittenInPlace) {
    ASSERT_TRUE(save_file(path("a"), bytes("old")).ok());
    fs::create_hard_link(path("a"), path("b"));
    ASSERT_TRUE(save_file(path("a"), bytes("new")).ok());
    EXPECT_EQ(content(path("b")), "new");
    EXPECT_EQ(fs::hard_link_count(path("a")), 2u);
}

// A FIFO (without a reader), a link to one and a device are refused at once by both
// writers, named by the path as given, and stay as they are.
TEST_F(SaveTest, OnlyRegularFilesAreWrittenTo) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_symlink(path("pipe"), path("to-pipe"));
    // Should a write wait on the FIFO, a reader comes by after two seconds and ends the
    // wait: the test then fails instead of hanging.
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::sleep(2);
        const int fd = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
        ::sleep(1);
        _exit(fd >= 0 ? 0 : 1);
    }
    struct Case {
        std::string path, kind;
    };
    for (const Case& c :
         {Case{path("pipe"), "a FIFO"}, Case{path("to-pipe"), "a FIFO"}, Case{"/dev/null", "a character device"}}) {
        for (const bool saved : {true, false}) {
            SCOPED_TRACE(c.path + (saved ? " saved" : " written"));
            const auto start = std::chrono::steady_clock::now();
            const Result<void> r = saved ? save_file(c.path, bytes("never")) : write_file(c.path, bytes("never"));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), ErrorCode::NotRegularFile);
            EXPECT_EQ(r.error().to_string(), "IO error: " + c.path + " is not a regular file (" + c.kind + ")");
        }
    }
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    EXPECT_TRUE(fs::is_fifo(path("pipe")));
    EXPECT_EQ(names(), (std::vector<std::string>{"pipe", "to-pipe"}));
}

// A write that fails half way (the file-size limit) leaves the old content byte for byte
// and no temporary file.
TEST_F(SaveTest, FailedWriteKeepsTheOldContent) {
    const std::string old(3000, 'o');
    ASSERT_TRUE(save_file(path("keep.bin"), bytes(old)).ok());
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Result<void> r = save_file(path("keep.bin"), std::vector<std::uint8_t>(10000, 'n'));
        _exit(!r.ok() && r.error().to_string() == "IO error: File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(content(path("keep.bin")), old);
    EXPECT_EQ(names(), std::vector<std::string>{"keep.bin"});
}

// A save killed mid-way (by the file-size limit's signal) leaves its temporary file,
// named with its pid; the next save into the folder removes it.
TEST_F(SaveTest, LeftoverOfAKilledSaveGoesWithTheNextSave) {
    ASSERT_TRUE(save_file(path("keep.bin"), bytes("old")).ok());
    pid_t child = ::fork();
    if (child == 0) {
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)save_file(path("keep.bin"), std::vector<std::uint8_t>(10000, 'n'));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".keep.bin.") && left[0].ends_with("." + std::to_string(child) + ".daubline-save"))
            << left[0];
    EXPECT_EQ(content(path("keep.bin")), "old");
    ASSERT_TRUE(save_file(path("other.bin"), bytes("new")).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"keep.bin", "other.bin"}));
}

// Which temporary files a save removes: only names of the save's own form, of writers that
// are gone and hold no lock; never one whose lock is held, whose writer runs, that is no
// regular file or has another link, and never a file that merely looks like a temporary
// file (the ".tmp" forms: a user's files may carry such names).
TEST_F(SaveTest, OnlyLeftoversOfWritersThatAreGoneAreRemoved) {
    const std::string uuid = "0b7a3c1e-2f4d-4e5a-8b6c-7d8e9f0a1b2c";
    const std::string suffix = ".daubline-save";
    pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string self = std::to_string(::getpid());
    const auto make = [&](const std::string& name) { std::ofstream(path(name)) << "precious"; };

    // A live writer holding its lock (a child that locks the file and waits).
    const std::string locked = ".t." + uuid + "." + dead + suffix;
    make(locked);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(path(locked).c_str(), O_RDONLY);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        _exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);

    const std::string uuid2 = "9c8b7a6f-5e4d-4c3b-a2a1-f0e9d8c7b6a5";
    const std::vector<std::string> removed{".t." + uuid2 + "." + dead + suffix,
                                           ".other.bin." + uuid + "." + dead + suffix};
    const std::vector<std::string> kept{locked,
                                        ".t." + uuid + "." + self + suffix,  // its writer runs
                                        ".t." + uuid + "." + dead + ".tmp",  // look-alikes of other forms
                                        ".t." + uuid2 + ".tmp",
                                        ".t." + uuid + suffix,
                                        ".t" + suffix,
                                        "t." + uuid + "." + dead + suffix,
                                        ".t." + uuid + ".x" + dead + suffix,
                                        ".dir." + uuid + "." + dead + suffix,
                                        ".link." + uuid + "." + dead + suffix,
                                        ".hard." + uuid + "." + dead + suffix,
                                        "hard"};
    for (const std::string& name : removed) make(name);
    for (const std::string& name : kept) {
        if (name.starts_with(".dir.")) {
            fs::create_directory(path(name));
        } else if (name.starts_with(".link.")) {
            fs::create_symlink(path("t"), path(name));
        } else if (name == "hard") {
            fs::create_hard_link(path(".hard." + uuid + "." + dead + suffix), path(name));
        } else if (name != locked) {
            make(name);
        }
    }
    // Even long unchanged, a name of another form is not ours.
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(".t." + uuid2 + ".tmp").c_str(), old, 0), 0);

    ASSERT_TRUE(save_file(path("t"), bytes("whole")).ok());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    std::vector<std::string> expected = kept;
    expected.push_back("t");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(content(path("t")), "whole");
    EXPECT_EQ(content(path(".t." + uuid2 + ".tmp")), "precious");
}

// Names up to NAME_MAX, multi-byte characters at the cut among them: the save is a rename of
// a new file (a new inode) and leaves nothing else behind.
TEST_F(SaveTest, LongNamesAreReplacedByRename) {
    const std::vector<std::string> names_to_save{std::string(240, 'a'), std::string(255, 'b'),
                                                 std::string(191, 'c') + "\xc3\xa9" + std::string(20, 'f'),
                                                 std::string(190, 'd') + "\xe2\x82\xac" + std::string(40, 'e')};
    for (const std::string& name : names_to_save) {
        ASSERT_TRUE(save_file(path(name), bytes("old")).ok()) << name.size();
        struct stat before {};
        ASSERT_EQ(::stat(path(name).c_str(), &before), 0);
        ASSERT_TRUE(save_file(path(name), bytes("new content")).ok()) << name.size();
        struct stat after {};
        ASSERT_EQ(::stat(path(name).c_str(), &after), 0);
        EXPECT_NE(before.st_ino, after.st_ino) << name.size();
        EXPECT_EQ(content(path(name)), "new content");
        EXPECT_EQ(names(), std::vector<std::string>{name});
        fs::remove(path(name));
    }
}

// A save over a 240-character name killed at any moment leaves the old content or the new,
// never a mix. The child saves new content again and again; once it has told the parent
// that its first save is done, the parent kills it with SIGKILL.
TEST_F(SaveTest, KilledSaveOverALongNameKeepsOldOrNew) {
    const std::string name(240, 'k');
    const std::string old_content(1 << 20, 'o');
    const std::string new_content(8 << 20, 'n');
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(save_file(path(name), bytes(old_content)).ok());
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            // One whole save first: the kill then lands in one of the saves that follow.
            (void)save_file(path(name), bytes(new_content));
            (void)!::write(ready[1], "x", 1);
            for (int i = 0; i < 1000; ++i) (void)save_file(path(name), bytes(new_content));
            _exit(0);
        }
        ::close(ready[1]);
        char x;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        const std::string now = content(path(name));
        EXPECT_TRUE(now == old_content || now == new_content) << now.size();
        // The killed save's temporary file, if any, goes with the next save.
        ASSERT_TRUE(save_file(path("next"), bytes("x")).ok());
        EXPECT_EQ(names(), (std::vector<std::string>{name, "next"}));
    }
}

// A regular file in a folder where no file can be made (/proc/self) is written in place
// (a device is refused: OnlyRegularFilesAreWrittenTo).
TEST_F(SaveTest, UnwritableFoldersAreWrittenInPlace) {
    ASSERT_TRUE(save_file("/proc/self/comm", bytes("dl-save-test")).ok());
    EXPECT_EQ(content("/proc/self/comm"), "dl-save-test\n");
}

}  // namespace
}  // namespace dl::media
