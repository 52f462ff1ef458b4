// The working folders of a Context, under the system temporary folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/result.h"

namespace dl {

// A fresh version-4 UUID in its lower-case 36-character text form.
std::string uuid_v4_string();

// The per-Context scratch folder, T/"quorvel_scratch"/<uuid>, removed with its content
// when the last holder goes. Folders are owner-only and must belong to the current user.
//
// Beside each folder lies its lock file, <uuid>.lock, on which the owning process holds an
// exclusive flock() for the folder's whole life. A process that dies without cleaning up
// (killed, crashed, os._exit) releases the lock with its last descriptor, so making a new
// scratch folder first removes every folder of this user whose lock nobody holds. Folders
// without a lock file, of another user, or whose lock is held are never touched.
class ScratchDirectory {
public:
    static Result<std::shared_ptr<ScratchDirectory>> create();
    // Like create(), under another temporary folder (for tests).
    static Result<std::shared_ptr<ScratchDirectory>> create_in(const std::string& temp_dir);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const noexcept { return path_; }
    // A fresh file path "<uuid>.<extension>" in the folder; nothing is created on disk.
    // An extension holding a path separator or NUL is refused.
    Result<std::string> create_file_path(const std::string& extension) const;

    // Removes the scratch folders under `parent` (a "quorvel_scratch" folder) left by
    // processes that are gone; returns how many were removed.
    static std::size_t remove_stale_folders(const std::string& parent);

private:
    ScratchDirectory(std::string path, int lock_fd);
    std::string path_;
    int lock_fd_ = -1;
    std::uint64_t process_generation_ = 0;
};

// The cache folder T/"quorvel_cache", shared by every Context and never removed.
class CacheDirectory {
public:
    static Result<std::shared_ptr<CacheDirectory>> create();
    static Result<std::shared_ptr<CacheDirectory>> create_in(const std::string& temp_dir);
    const std::string& path() const noexcept { return path_; }

private:
    explicit CacheDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The system temporary folder (TMPDIR, else /tmp).
std::string system_temp_dir();

}  // namespace dl
