#include "kit/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace dl {

namespace {

// The buffer bytes past a file's stated size are read into.
constexpr std::size_t kScratchBytes = std::size_t{1} << 20;

// One read of up to `size` bytes into `out` (retried when interrupted): how many were
// read, 0 at the end of the file.
Result<std::size_t> read_some(int fd, std::uint8_t* out, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

// Reads until `size` bytes are in `out` or the file ends, from the descriptor's offset or,
// with `at`, from that offset (leaving the descriptor's offset where it was): how many were
// read.
Result<std::size_t> read_fully(int fd, std::uint8_t* out, std::size_t size, std::optional<std::uint64_t> at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = at ? ::pread(fd, out + done, size - done, static_cast<off_t>(*at + done))
                             : ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Reads on from the descriptor's offset to the end of the file, keeping nothing: `from`
// plus the bytes read, or the first such count past `limit`.
Result<std::uint64_t> count_to_end(int fd, std::uint8_t* scratch, std::uint64_t from, std::uint64_t limit) {
    std::uint64_t total = from;
    while (total <= limit) {
        DL_TRY_ASSIGN(const std::size_t n, read_some(fd, scratch, kScratchBytes));
        if (n == 0) break;
        total += n;
    }
    return total;
}

}  // namespace

Result<void> check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return Error::InvalidInput("path must not contain a NUL character");
    }
    return {};
}

Error not_regular_file_error(const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) return Error::from_errno(EISDIR);
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return Error::NotRegularFile(path, kind);
}

Result<void> check_regular_file(const std::string& path) {
    DL_TRY(check_path_text(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_regular_file_error(path, st.st_mode);
    return {};
}

Result<int> create_or_truncate_regular_file(const std::string& path, mode_t mode) {
    DL_TRY(check_path_text(path));
    // Checked before the open, so a device is never even opened; checked again on the open
    // descriptor, so that what was put there in between is caught too. The open does not
    // wait: a FIFO without a reader fails it (ENXIO), one with a reader is refused next.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular_file_error(path, st.st_mode);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        const int error = errno;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular_file_error(path, st.st_mode);
        return Error::from_errno(error);
    }
    const auto fail = [fd](Error error) {
        ::close(fd);
        return error;
    };
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular_file_error(path, st.st_mode));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
    if (::ftruncate(fd, 0) != 0) return fail(Error::from_errno(errno));
    return fd;
}

Result<MappedBytes> read_regular_file(const std::string& path, const ReadFileLimits& limits) {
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
    if (!S_ISREG(st.st_mode)) return not_regular_file_error(path, st.st_mode);
    const std::uint64_t limit = limits.max_bytes;
    const std::uint64_t stated = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (stated > limit) return Error::FileTooLarge(path, stated, limit);
    MappedBytes bytes;              // mapped from the system: its pages go back with it
    std::uint64_t needed = stated;  // the memory asked for, named when it cannot be had
    try {
        // The stated size is read straight into the result, which is then exactly as
        // large as the file when the file holds what it states (a small read tells).
        bytes.resize(static_cast<std::size_t>(stated));
        DL_TRY_ASSIGN(const std::size_t filled, read_fully(fd, bytes.data(), bytes.size(), std::nullopt));
        if (filled < bytes.size()) {
            bytes.resize(filled);  // the file shrank meanwhile
            return bytes;
        }
        std::uint8_t probe[4096];
        DL_TRY_ASSIGN(const std::size_t probed, read_some(fd, probe, sizeof probe));
        if (probed == 0) return bytes;
        // The file holds more than it states. What follows is kept as read, up to the
        // bytes kept unstated, apart from the result so that the result is made larger
        // (and copied) once.
        std::uint64_t total = stated + probed;
        if (total > limit) return Error::FileTooLarge(path, total, limit);
        needed = total;
        std::vector<std::uint8_t> kept(probe, probe + probed);
        const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kScratchBytes]);
        bool ended = false;
        while (!ended && kept.size() < limits.kept_unstated_bytes) {
            DL_TRY_ASSIGN(const std::size_t n, read_some(fd, scratch.get(), kScratchBytes));
            ended = n == 0;
            total += n;
            if (total > limit) return Error::FileTooLarge(path, total, limit);
            needed = total;
            kept.insert(kept.end(), scratch.get(), scratch.get() + n);
        }
        // Past them, the rest is counted without being kept, so that a file that never
        // ends (/proc/self/pagemap states 0 bytes and holds hundreds of gigabytes) is
        // refused holding no more than that; within the limit, the counted bytes are read
        // again at their place, and what the file has gained meanwhile is counted next.
        if (!ended) {
            DL_TRY_ASSIGN(total, count_to_end(fd, scratch.get(), total, limit));
            if (total > limit) return Error::FileTooLarge(path, total, limit);
        }
        needed = total;
        bytes.reserve(static_cast<std::size_t>(total));
        bytes.append(kept.data(), kept.size());
        kept = {};
        while (bytes.size() < total) {
            const std::size_t known = bytes.size();
            needed = total;
            bytes.resize(static_cast<std::size_t>(total));
            DL_TRY_ASSIGN(const std::size_t again, read_fully(fd, bytes.data() + known, bytes.size() - known, known));
            if (known + again < total) {
                bytes.resize(known + again);  // the file shrank meanwhile
                return bytes;
            }
            DL_TRY_ASSIGN(total, count_to_end(fd, scratch.get(), total, limit));
            if (total > limit) return Error::FileTooLarge(path, total, limit);
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        return Error::OutOfMemory("reading " + path + " needs " + std::to_string(needed) + " bytes");
    }
}

}  // namespace dl
