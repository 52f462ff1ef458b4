#include "media/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Creates or empties the regular file and writes in place; anything else is refused at
// once (create_or_truncate_regular_file).
Result<void> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
    DL_TRY_ASSIGN(const int fd, create_or_truncate_regular_file(path, 0666));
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

constexpr std::string_view kTemporarySuffix = ".daubline-save";

// The longest part of the target's name a temporary file name carries: with the dot in
// front, the UUID, the pid and the suffix, every temporary name stays within NAME_MAX.
constexpr std::size_t kNamePrefixBytes = NAME_MAX - (1 + 1 + 36 + 1 + 10 + kTemporarySuffix.size());

// The temporary file name of a save of `name` by this process:
// ".{name}.{uuid}.{pid}.daubline-save", the name cut short (at a character boundary) so
// that the whole stays within NAME_MAX.
std::string temporary_name(const std::string& name) {
    std::size_t keep = std::min(name.size(), kNamePrefixBytes);
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return "." + name.substr(0, keep) + "." + uuid_v4_string() + "." + std::to_string(::getpid()) +
           std::string(kTemporarySuffix);
}

// The writer's pid of a temporary file name ".{name}.{uuid}.{pid}.daubline-save", or -1
// when the name is not of that form. Other names, the ".tmp" names of older versions among
// them, are never taken for ours: a user's file may look like them.
long temporary_writer(std::string_view file) {
    if (file.size() < 1 + 1 + 1 + 36 + 2 + kTemporarySuffix.size() || file.front() != '.' ||
        !file.ends_with(kTemporarySuffix)) {
        return -1;
    }
    std::string_view stem = file.substr(0, file.size() - kTemporarySuffix.size());
    const std::size_t dot = stem.rfind('.');
    const std::string_view last = stem.substr(dot + 1);
    if (!all_of(last, is_digit) || last.size() > 9) return -1;
    const long pid = std::strtol(std::string(last).c_str(), nullptr, 10);
    if (pid <= 0) return -1;
    stem = stem.substr(0, dot);
    if (stem.size() < 1 + 1 + 1 + 36 || !is_uuid(stem.substr(stem.size() - 36)) || stem[stem.size() - 37] != '.') {
        return -1;
    }
    return pid;
}

// Whether a process of that id runs (one of another user's counts).
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Removes the temporary files in `folder` ("" for the current one) that saves of processes
// now gone left behind. Only what a save of this library leaves is touched: a name of the
// form temporary_name() makes, a regular file of this user with a single link, whose lock
// can be taken (a writer holds an exclusive flock() on its temporary file from its creation
// until it is renamed over the target) and whose writer is gone (the pid in its name runs no
// more, which covers the instant between a writer's creation of the file and its lock).
// Failures are ignored.
void remove_leftover_temporaries(const std::string& folder) {
    const std::string dir_path = folder.empty() ? "." : folder;
    DIR* dir = ::opendir(dir_path.c_str());
    if (!dir) return;
    const int dir_fd = ::dirfd(dir);
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const long writer = temporary_writer(entry->d_name);
        if (writer < 0) continue;
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const bool leftover = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1 &&
                              ::flock(fd, LOCK_EX | LOCK_NB) == 0 && !process_runs(writer);
        if (leftover) ::unlinkat(dir_fd, entry->d_name, 0);  // still locked by us
        ::close(fd);
    }
    ::closedir(dir);
}

// Whether a failure to create a file in a folder means that no file can be made there at
// all (no write permission, a read-only or special folder such as /proc/self), so that
// only a write in place can save.
bool cannot_create_there(int error, const std::string& folder) {
    if (error == EACCES || error == EPERM || error == EROFS) return true;
    return ::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK, AT_EACCESS) != 0;
}

// Whether the path's last part names a folder whatever is there: it is empty (the path ends
// in a separator), "." or "..". No file can be saved at such a path.
bool names_a_folder(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.empty() || last == "." || last == "..";
}

Result<void> save_into_folder(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace

Result<MappedBytes> read_file(const std::string& path) { return read_regular_file(path); }

Result<void> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    return write_in_place(path, bytes);
}

Result<void> save_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    DL_TRY(check_path_text(path));
    if (names_a_folder(path)) {
        // Refused before anything is made: "Is a directory", or what the system says of a
        // path that goes on past a file ("name.png/" of a file name.png).
        struct stat st {};
        const bool past_a_file = ::stat(path.c_str(), &st) != 0 && errno == ENOTDIR;
        return Error::from_errno(past_a_file ? ENOTDIR : EISDIR);
    }
    // Missing parent folders, 0o777 before the mask.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return Error::from_io_error(ec);
    }
    return save_into_folder(path, bytes);
}

namespace {

Result<void> save_into_folder(const std::string& path, std::span<const std::uint8_t> bytes) {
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
    } else if (!S_ISREG(st.st_mode)) {
        // A FIFO, device, socket or folder: never opened, named by the path as given.
        return not_regular_file_error(path, st.st_mode);
    } else if (st.st_nlink == 1) {
        plan = Plan::Replace;
    }
    if (plan == Plan::InPlace) return write_in_place(target, bytes);

    auto [folder, name] = split_path(target);
    remove_leftover_temporaries(folder);
    std::string temporary;
    int fd = -1;
    // 0o666 before the mask, as a new file would get. A name taken already (by chance)
    // draws another.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = folder + temporary_name(name);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int error = errno;
        // A folder we cannot create files in: the file itself is all we can write.
        if (cannot_create_there(error, folder)) return write_in_place(target, bytes);
        // Anything else (no space, no inodes, ...) leaves the target as it is.
        return Error::from_errno(error);
    }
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

}  // namespace

}  // namespace dl::media
