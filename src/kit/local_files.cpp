#include "kit/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace dl {

namespace {

// The error for a file of mode `mode` that is not regular.
Error not_regular(const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) return Error::from_errno(EISDIR);
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return Error::IoFailed(path + " is not a regular file (" + kind + ")");
}

}  // namespace

Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return Error::InvalidInput("path must not contain a NUL character");
    }
    return {};
}

Result<void> check_regular_file(const std::string& path) {
    DL_TRY(check_path_text(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
    return {};
}

Result<MappedBytes> read_regular_file(const std::string& path) {
    // Checked before the open, so a device is never even opened; checked again on the
    // open descriptor, so a file swapped in between is caught too.
    DL_TRY(check_regular_file(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::from_errno(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size > kMaxReadFileBytes) return Error::FileTooLarge(path, size, kMaxReadFileBytes);
    // Read straight into the result, sized by the file and mapped from the system, so that
    // its pages go back to the system with it; a file that grows meanwhile makes room as
    // it goes, up to the limit. Once the stated size is read, a small read tells whether
    // there is more before the result is made larger.
    MappedBytes bytes;
    std::size_t filled = 0;
    try {
        bytes.resize(static_cast<std::size_t>(size));
        while (true) {
            if (filled == bytes.size()) {
                if (filled > kMaxReadFileBytes) return Error::FileTooLarge(path, filled, kMaxReadFileBytes);
                std::uint8_t probe[4096];
                const ssize_t n = ::read(fd, probe, sizeof probe);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return Error::from_errno(errno);
                }
                if (n == 0) break;
                bytes.resize(bytes.size() + std::max<std::size_t>(65536, static_cast<std::size_t>(n)));
                std::memcpy(bytes.data() + filled, probe, static_cast<std::size_t>(n));
                filled += static_cast<std::size_t>(n);
                continue;
            }
            const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::from_errno(errno);
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory("reading " + path + " needs " +
                                  std::to_string(std::max<std::uint64_t>(size, filled)) + " bytes");
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace dl
