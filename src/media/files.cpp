#include "media/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
    const std::string temporary = folder + "." + name + "." + uuid_v4_string() + ".tmp";
    // 0o666 before the mask, as a new file would get.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return write_in_place(target, bytes);  // a folder we cannot create files in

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
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return Error::from_errno(failure);
    }
    return {};
}

}  // namespace dl::media
