#include "kit/folders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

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

Result<std::shared_ptr<ScratchDirectory>> ScratchDirectory::create_in(const std::string& temp_dir) {
    std::string parent = (fs::path(temp_dir) / "quorvel_scratch").string();
    DL_TRY(ensure_private_dir(parent));
    // The per-Context folder is created atomically: mkdir fails if the name exists, and
    // then another fresh name is drawn.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = (fs::path(parent) / uuid_v4_string()).string();
        if (::mkdir(path.c_str(), 0700) == 0) {
            return std::shared_ptr<ScratchDirectory>(new ScratchDirectory(path));
        }
        if (errno != EEXIST) return io_error(errno);
    }
    return Error::IoFailed("could not create a fresh scratch folder in " + parent);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "Failed to remove scratch directory: %s\n", ec.message().c_str());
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
