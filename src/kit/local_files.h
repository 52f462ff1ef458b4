// Local files named by callers: the checks every path goes through before the system sees
// it, and whole-file reads that never block and never run without end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/mapped_bytes.h"
#include "kit/result.h"

namespace dl {

// A path text the system would cut short: InvalidInput "path must not contain a NUL
// character" when it holds a NUL byte.
Result<void> check_path_text(std::string_view path);

// Why the file at `path`, of mode `mode`, is not a regular file: IoFailed "Is a directory"
// for a folder; NotRegularFile "IO error: {path} is not a regular file (a FIFO)" (or "a
// character device", "a block device", "a socket") for the rest.
Error not_regular_file_error(const std::string& path, mode_t mode);

// The file at `path` (links followed) must be a regular file: not_regular_file_error's refusal
// otherwise; a missing file fails with the system's text.
Result<void> check_regular_file(const std::string& path);

// Opens the file at `path` (links followed) for writing, emptied, or creates it with
// `mode` (before the file-creation mask). Only a regular file is opened: anything else,
// there when the path is checked or put there by the time it is opened, is refused at
// once as not_regular_file_error says, without waiting (a FIFO never blocks the open) and with
// nothing written or emptied. Also refuses a path with a NUL (check_path_text). The
// descriptor, which the caller closes; IoFailed with the system's text otherwise.
Result<int> create_or_truncate_regular_file(const std::string& path, mode_t mode);

// The largest file read whole into memory: 2 GiB.
inline constexpr std::uint64_t kMaxReadFileBytes = std::uint64_t{1} << 31;

// How a whole-file read is bounded.
struct ReadFileLimits {
    // The largest file read.
    std::uint64_t max_bytes = kMaxReadFileBytes;
    // Bytes past the size a file states (a /proc file states 0, a file may grow while it
    // is read) that are kept as they are read. Past them, the rest is first read through
    // without being kept, only counted, and read again in place once it is known to fit.
    std::uint64_t kept_unstated_bytes = std::uint64_t{16} << 20;
};

// The whole content of the regular file at `path`, links followed. It is opened without
// waiting (a FIFO never blocks the open) and checked before any byte is read, so a FIFO,
// /dev/zero or a link to one fails at once as check_regular_file says. Also refuses a
// path with a NUL (check_path_text). A file larger than `limits.max_bytes` fails with
// FileTooLarge naming its size and the limit: by its stated size before any memory is set
// aside for it, or, when it holds more than it states, as soon as the bytes read pass the
// limit, holding its stated size, about `limits.kept_unstated_bytes` and a 1 MiB read
// buffer (the size named is then the count read so far). Bytes counted and then no longer
// there when read again end the content (the file shrank). OutOfMemory when the memory
// for a smaller one cannot be had. IoFailed with the system's text otherwise. The bytes
// are mapped from the system (MappedBytes) and go back to it when dropped.
Result<MappedBytes> read_regular_file(const std::string& path, const ReadFileLimits& limits = {});

}  // namespace dl
