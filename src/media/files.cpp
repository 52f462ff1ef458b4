#include "media/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kit/folders.h"
#include "kit/local_files.h"

namespace dl::media {

namespace {

// Writes every byte to `fd`; the errno of the failure, or 0.
int write_fully(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Creates or truncates and writes in place.
Result<void> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::from_errno(errno);
    int failure = write_fully(fd, bytes);
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) return Error::from_errno(failure);
    return {};
}

// The folder part of `path` ("" when it has none) and the file name.
std::pair<std::string, std::string> split_path(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

enum class Plan { InPlace, Replace, Create };

bool all_of(std::string_view text, bool (*test)(char)) {
    for (char c : text) {
        if (!test(c)) return false;
    }
    return !text.empty();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The writer's pid of a temporary file name ".{name}.{uuid}.{pid}.tmp" (0 for the older
// ".{name}.{uuid}.tmp"), or -1 when the name is not one of ours.
long temporary_writer(std::string_view file) {
    constexpr std::string_view suffix = ".tmp";
    if (file.size() < 1 + 1 + 1 + 36 + suffix.size() || file.front() != '.' || !file.ends_with(suffix)) return -1;
    std::string_view stem = file.substr(0, file.size() - suffix.size());
    long pid = 0;
    const std::size_t dot = stem.rfind('.');
    const std::string_view last = stem.substr(dot + 1);
    if (all_of(last, is_digit) && last.size() <= 9) {
        pid = std::strtol(std::string(last).c_str(), nullptr, 10);
        if (pid <= 0) return -1;
        stem = stem.substr(0, dot);
    }
    if (stem.size() < 1 + 1 + 1 + 36 || !is_uuid(stem.substr(stem.size() - 36)) || stem[stem.size() - 37] != '.') {
        return -1;
    }
    return pid;
}

// Whether a process of that id runs (one of another user's counts).
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// How long a temporary file of the older form, which carries no pid, must have stood
// unchanged before it counts as left over.
constexpr time_t kUnnamedWriterGrace = 60;

// Removes the temporary files in `folder` ("" for the current one) that saves of processes
// now gone left behind. A writer holds an exclusive flock() on its temporary file from its
// creation until it is renamed over the target, so a file whose lock can be taken is no
// longer being written; its writer must also be gone (the pid in its name runs no more),
// which covers the instant between a writer's creation of the file and its lock. Files of
// the older form without a pid count once unchanged for a minute. Failures are ignored.
void remove_leftover_temporaries(const std::string& folder) {
    const std::string dir_path = folder.empty() ? "." : folder;
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const long writer = temporary_writer(entry->d_name);
        if (writer < 0) continue;
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const bool leftover =
                ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                (writer > 0 ? !process_runs(writer) : st.st_mtime + kUnnamedWriterGrace < ::time(nullptr));
        if (leftover) ::unlinkat(dir_fd, entry->d_name, 0);  // still locked by us
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::string& path) { return read_regular_file(path); }

Result<void> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    return write_in_place(path, bytes);
}

Result<void> save_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    DL_TRY(check_path_text(path));
    // Missing parent folders, 0o777 before the mask.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return Error::from_io_error(ec);
    }

    // The file that receives the bytes: a link is followed to its target.
    std::string target = path;
    struct stat link_st {};
    if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return write_in_place(path, bytes);  // a dangling link: created through it
        target = resolved;
        std::free(resolved);
    }

    struct stat st {};
    Plan plan = Plan::InPlace;
    if (::stat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) plan = Plan::Create;
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        plan = Plan::Replace;
    }
    if (plan == Plan::InPlace) return write_in_place(target, bytes);

    auto [folder, name] = split_path(target);
    remove_leftover_temporaries(folder);
    const std::string temporary =
            folder + "." + name + "." + uuid_v4_string() + "." + std::to_string(::getpid()) + ".tmp";
    // 0o666 before the mask, as a new file would get.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return write_in_place(target, bytes);  // a folder we cannot create files in
    // Held until the rename: while it is held no other save takes the file for a leftover.
    ::flock(fd, LOCK_EX);

    if (plan == Plan::Replace) {
        bool kept = true;
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) kept = ::fchown(fd, st.st_uid, st.st_gid) == 0;
        if (kept) kept = ::fchmod(fd, st.st_mode & 07777) == 0;
        if (!kept) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return write_in_place(target, bytes);
        }
    }

    int failure = write_fully(fd, bytes);
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // Renamed while the lock is held; the flush above has reported any write failure.
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) ::unlink(temporary.c_str());
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) return Error::from_errno(failure);
    return {};
}

}  // namespace dl::media
