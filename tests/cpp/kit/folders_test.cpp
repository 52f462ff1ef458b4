// Labels: tsan

#include "kit/folders.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/error.h"

namespace dl {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dl_folders_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp = tmpl;
    }
    void TearDown() override { fs::remove_all(temp); }
    std::string temp;
};

// Copies of a result share one folder, which lives until its last holder lets go.
TEST_F(Folders, ScratchFoldersArePrivateFreshAndRemovedWithTheirContent) {
    auto a = ScratchDirectory::create_in(temp);
    auto b = ScratchDirectory::create_in(temp);
    ASSERT_TRUE(a.ok() && b.ok());
    std::string pa = (*a)->path(), pb = (*b)->path();
    EXPECT_NE(pa, pb);
    EXPECT_EQ(fs::path(pa).parent_path(), fs::path(temp) / "quorvel_scratch");
    // The folder name has the length of a UUID's text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(fs::path(pa).filename().string().size(), 36u);
    // Both the scratch folder and the parent shared by all of them must be open to their owner
    // only. lstat looks at the entry itself, so a symlink would not pass for its target.
    for (const auto& p : {fs::path(pa), fs::path(temp) / "quorvel_scratch"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
        EXPECT_EQ(st.st_uid, ::geteuid());
    }

    auto f1 = *(*a)->create_file_path("mp4");
    auto f2 = *(*a)->create_file_path("mp4");
    EXPECT_NE(f1, f2);
    // 36 characters of unique name, the dot and "mp4" make 40.
    EXPECT_EQ(fs::path(f1).filename().string().size(), 40u);
    // The dot is added whatever the extension is: an empty one leaves a trailing dot, and ".png"
    // gives two dots.
    EXPECT_EQ(fs::path(*(*a)->create_file_path("")).filename().string().back(), '.');
    EXPECT_NE((*(*a)->create_file_path(".png")).find("..png"), std::string::npos);
    // A slash would lead into another folder, and a null byte would cut the path short in system
    // calls. The explicit length 3 keeps the null inside the string.
    for (const std::string& bad : {std::string("a/b"), std::string("x\0y", 3)}) {
        EXPECT_EQ((*a)->create_file_path(bad).error().code(), ErrorCode::InvalidInput);
    }

    // A file inside shows that the removal takes the content too, as a plain rmdir would fail
    // here.
    std::ofstream(f1) << "left behind";
    auto copy = *a;
    a = Error::Cancelled();  // one holder gone, the copy keeps the folder
    EXPECT_TRUE(fs::exists(pa));
    copy.reset();
    EXPECT_FALSE(fs::exists(pa));
}

// A child that makes a scratch folder and dies without cleaning up leaves it behind;
// the next scratch folder made removes it, but never one whose owner lives.
TEST_F(Folders, FoldersOfProcessesThatAreGoneAreRemovedWhenANewOneIsMade) {
    // Returns only in the parent, with the child's pid. The child reports its folder through the
    // pipe and then either waits to be killed or leaves by _exit, which runs no destructors.
    auto child_folder = [&](bool linger, int ready_fd) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        auto s = ScratchDirectory::create_in(temp);
        if (!s.ok()) ::_exit(1);
        std::ofstream(*(*s)->create_file_path("txt")) << "left";
        const std::string path = (*s)->path() + "\n";
        (void)!::write(ready_fd, path.data(), path.size());
        if (linger) ::pause();  // alive until killed
        ::_exit(0);             // no release: the folder stays behind
    };
    // Reads byte by byte up to the newline, so nothing meant for a later call on the same pipe is
    // swallowed. It also blocks until the child has written, by which time the child's folder
    // exists.
    auto read_line = [](int fd) {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    };
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t dead = child_folder(false, pipe_fds[1]);
    const std::string dead_path = read_line(pipe_fds[0]);
    int status = 0;
    ::waitpid(dead, &status, 0);
    // The child has been reaped by now, so its folder has no living owner, yet nothing has cleaned
    // it up.
    ASSERT_TRUE(fs::is_directory(dead_path));
    // A live owner: its folder stays although it was made after the dead one (whose
    // folder its making already removed).
    const pid_t live = child_folder(true, pipe_fds[1]);
    const std::string live_path = read_line(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The live child sends its path only after create_in has returned, so the dead one's folder
    // must already be gone.
    EXPECT_FALSE(fs::exists(dead_path));
    ASSERT_TRUE(fs::is_directory(live_path));
    // A folder without a lock file (another program's, or an older one) is left alone.
    const fs::path unknown = fs::path(temp) / "quorvel_scratch" / uuid_v4_string();
    fs::create_directory(unknown);

    auto mine = ScratchDirectory::create_in(temp);
    ASSERT_TRUE(mine.ok());
    EXPECT_FALSE(fs::exists(dead_path));
    // The lock file lies beside the folder, not in it, so it has to be removed separately.
    EXPECT_FALSE(fs::exists(dead_path + ".lock"));
    EXPECT_TRUE(fs::is_directory(live_path));
    EXPECT_TRUE(fs::is_directory(unknown));
    // The result is the number of folders removed. None qualify here: two have living owners, this
    // process among them, and one has no lock file.
    EXPECT_EQ(ScratchDirectory::remove_stale_folders((fs::path(temp) / "quorvel_scratch").string()), 0u);
    EXPECT_TRUE(fs::is_directory((*mine)->path()));

    ::kill(live, SIGKILL);
    ::waitpid(live, &status, 0);
    // With the second child killed and reaped, its folder alone has become stale, hence 1.
    EXPECT_EQ(ScratchDirectory::remove_stale_folders((fs::path(temp) / "quorvel_scratch").string()), 1u);
    EXPECT_FALSE(fs::exists(live_path));
    const std::string mine_path = (*mine)->path();
    mine = Error::Cancelled();
    EXPECT_FALSE(fs::exists(mine_path));
    EXPECT_FALSE(fs::exists(mine_path + ".lock"));
}

TEST_F(Folders, CacheFolderIsSharedAndReused) {
    auto a = CacheDirectory::create_in(temp);
    auto b = CacheDirectory::create_in(temp);
    ASSERT_TRUE(a.ok() && b.ok());
    // Unlike scratch folders, two cache folders under one parent are the same path.
    EXPECT_EQ((*a)->path(), (*b)->path());
    EXPECT_EQ(fs::path((*a)->path()).filename(), "quorvel_cache");
}

// If a link planted under the expected name were followed, files would land in a folder of someone
// else's choosing.
TEST_F(Folders, SymlinkedFoldersAreRefused) {
    fs::create_directory(fs::path(temp) / "elsewhere");
    fs::create_directory_symlink(fs::path(temp) / "elsewhere", fs::path(temp) / "quorvel_scratch");
    fs::create_directory_symlink(fs::path(temp) / "elsewhere", fs::path(temp) / "quorvel_cache");
    auto s = ScratchDirectory::create_in(temp);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), ErrorCode::IoFailed);
    EXPECT_FALSE(CacheDirectory::create_in(temp).ok());
    // Still empty, so nothing was created through either link before the refusal.
    EXPECT_TRUE(fs::is_empty(fs::path(temp) / "elsewhere"));
}

TEST_F(Folders, MissingTempFoldersAreMadeAndFailuresCarryTheSystemText) {
    // Neither "a" nor "b" exists yet, so creation has to make the whole chain of parents.
    const std::string nested = (fs::path(temp) / "a" / "b").string();
    auto s = ScratchDirectory::create_in(nested);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_TRUE(fs::is_directory(fs::path(nested) / "quorvel_scratch"));
    EXPECT_TRUE(CacheDirectory::create_in(nested).ok());

    std::ofstream(fs::path(temp) / "file") << "not a folder";
    const std::string under_file = (fs::path(temp) / "file" / "sub").string();
    // A path that goes through a regular file fails with ENOTDIR. The text is built with strerror
    // so that it matches the system's own wording.
    const std::string expected = std::string("IO error: ") + std::strerror(ENOTDIR);
    auto scratch = ScratchDirectory::create_in(under_file);
    ASSERT_FALSE(scratch.ok());
    EXPECT_EQ(scratch.error().to_string(), expected);
    auto cache = CacheDirectory::create_in(under_file);
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().to_string(), expected);
}

// Root writes anywhere, so the folder is given to an unprivileged user, who asks in a
// child process.
TEST_F(Folders, UnwritableTempFolderIsAnIoError) {
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (root) {
        // Ownership moves to the unprivileged user so that the owner bits set below are the ones
        // that apply to it.
        ASSERT_EQ(::chown(temp.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    }
    // Read and search without write: the folder can be entered, but nothing can be made in it.
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_exec);
    // Giving up root cannot be undone within a process, so a child does it and the test keeps its
    // own rights for the cleanup.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
        auto s = ScratchDirectory::create_in(temp);
        ::_exit(s.ok() ? 1 : s.error().code() == ErrorCode::IoFailed ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Restored before the checks that could end the test early, so that TearDown can delete the
    // folder.
    fs::permissions(temp, fs::perms::owner_all);
    // An exit code means something only if the child ended normally and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: made a folder, 2: another error, 3: could not change user";
}

}  // namespace
}  // namespace dl
