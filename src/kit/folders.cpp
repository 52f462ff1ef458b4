#include "kit/folders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "kit/async.h"
#include "kit/error.h"

namespace dl {

namespace fs = std::filesystem;

std::string uuid_v4_string() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

std::string system_temp_dir() {
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);
    if (ec) return "/tmp";
    return p.string();
}

namespace {

// The operating system's own description of the failure.
Error io_error(int err) { return Error::from_errno(err); }

// The folder exists as a real directory (not a symlink) owned by this user, with no
// access for anyone else.
Result<void> check_owned_private_dir(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
    if (S_ISLNK(st.st_mode)) return Error::IoFailed(path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Error::IoFailed(path + " is not a directory");
    if (st.st_uid != ::geteuid()) return Error::IoFailed(path + " is owned by another user");
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return io_error(errno);
    return {};
}

// Makes the missing folders on the way to `dir` (with the usual bits, narrowed by the
// file-creation mask).
Result<void> ensure_ancestors(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::from_io_error(ec);
    return {};
}

// Make `path` owner-only if missing; an existing folder must pass the ownership check.
Result<void> ensure_private_dir(const std::string& path) {
    DL_TRY(ensure_ancestors(fs::path(path).parent_path().string()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno);
    return check_owned_private_dir(path);
}

}  // namespace

Result<std::shared_ptr<ScratchDirectory>> ScratchDirectory::create() { return create_in(system_temp_dir()); }

namespace {

bool is_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kLockSuffix = ".lock";

std::string lock_path_of(const std::string& folder) { return folder + std::string(kLockSuffix); }

// Whether the open file `fd` is still the file named `path` (not unlinked or replaced).
bool still_named(int fd, const std::string& path) {
    struct stat by_fd {
    }, by_name{};
    if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_name) != 0) return false;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

std::size_t ScratchDirectory::remove_stale_folders(const std::string& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return 0;
    std::vector<std::string> locks;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 36 + kLockSuffix.size() && name.ends_with(kLockSuffix) &&
            is_uuid_text(std::string_view(name).substr(0, 36))) {
            locks.push_back(entry.path().string());
        }
    }
    const uid_t me = ::geteuid();
    for (const std::string& lock_path : locks) {
        const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // A lock nobody holds any more belongs to a process that is gone (a live owner
        // holds it from before its folder exists until after the folder is removed).
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            !still_named(fd, lock_path)) {
            ::close(fd);
            continue;
        }
        const std::string folder = lock_path.substr(0, lock_path.size() - kLockSuffix.size());
        struct stat fst {};
        bool gone = ::lstat(folder.c_str(), &fst) != 0 && errno == ENOENT;
        if (!gone && S_ISDIR(fst.st_mode) && fst.st_uid == me) {
            fs::remove_all(folder, ec);
            gone = !ec;
        }
        // The lock file goes last, and only with its folder: while it exists, the folder
        // is known to be this system's.
        if (gone && ::unlink(lock_path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

Result<std::shared_ptr<ScratchDirectory>> ScratchDirectory::create_in(const std::string& temp_dir) {
    std::string parent = (fs::path(temp_dir) / "quorvel_scratch").string();
    DL_TRY(ensure_private_dir(parent));
    remove_stale_folders(parent);
    // The lock file comes first (created exclusively and locked), then the folder, which
    // is created atomically: mkdir fails if the name exists, and then another fresh name
    // is drawn.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = (fs::path(parent) / uuid_v4_string()).string();
        const std::string lock_path = lock_path_of(path);
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return io_error(errno);
        }
        // Another process cleaning up may have taken the fresh, not yet locked file for a
        // stale one and removed it: then draw another name.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd, lock_path)) {
            ::close(fd);
            continue;
        }
        if (::mkdir(path.c_str(), 0700) == 0) {
            return std::shared_ptr<ScratchDirectory>(new ScratchDirectory(path, fd));
        }
        const int err = errno;
        ::unlink(lock_path.c_str());
        ::close(fd);
        if (err != EEXIST) return io_error(err);
    }
    return Error::IoFailed("could not create a fresh scratch folder in " + parent);
}

ScratchDirectory::ScratchDirectory(std::string path, int lock_fd)
    : path_(std::move(path)), lock_fd_(lock_fd), process_generation_(process_generation()) {}

ScratchDirectory::~ScratchDirectory() {
    // In a forked child the folder still belongs to the parent, which keeps using it
    // (closing the child's copy of the descriptor leaves the parent's lock in place).
    if (process_generation() != process_generation_) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
        std::fprintf(stderr, "Failed to remove scratch directory: %s\n", ec.message().c_str());
    } else {
        ::unlink(lock_path_of(path_).c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::string> ScratchDirectory::create_file_path(const std::string& extension) const {
    if (extension.find('/') != std::string::npos || extension.find('\0') != std::string::npos) {
        return Error::InvalidInput("scratch file extension must not contain a path separator or NUL");
    }
    return (fs::path(path_) / (uuid_v4_string() + "." + extension)).string();
}

Result<std::shared_ptr<CacheDirectory>> CacheDirectory::create() { return create_in(system_temp_dir()); }

Result<std::shared_ptr<CacheDirectory>> CacheDirectory::create_in(const std::string& temp_dir) {
    std::string path = (fs::path(temp_dir) / "quorvel_cache").string();
    DL_TRY(ensure_private_dir(path));
    return std::shared_ptr<CacheDirectory>(new CacheDirectory(path));
}

}  // namespace dl
