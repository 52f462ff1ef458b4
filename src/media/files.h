// Whole-file reads and writes of byte buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/mapped_bytes.h"
#include "kit/result.h"

namespace dl::media {

// The whole content of the regular file at `path` (read_regular_file: a FIFO, a device or
// a link to one fails at once); IoFailed with the system's text.
Result<MappedBytes> read_file(const std::string& path);

// Creates or empties the regular file at `path` (mode 0o666 before the file-creation
// mask) and writes every byte; anything else there is refused at once
// (create_or_truncate_regular_file); IoFailed with the system's text.
Result<void> write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Saves `bytes` at `path` so that the file is never seen half written. A path whose last
// part is empty (it ends in a separator), "." or ".." names a folder and is refused before
// anything is made (IoFailed "Is a directory", or "Not a directory" when it goes on past a
// file). Missing parent folders are made (mode 0o777 before the mask); those made before a
// later failure stay. Then, for a regular file with one link (or a new path), every byte
// goes to a new file beside it, ".{name}.{uuid}.{pid}.daubline-save" (the writer's pid; the
// name cut short so that the whole stays within NAME_MAX however long the target's name),
// locked with flock() from its creation to its rename, flushed to disk and renamed over the
// path. A new file gets mode 0o666 before the mask; an existing one keeps its permission
// bits (and its owner, or it is written in place). A symbolic link is written through to
// its target. Anything there but a regular file (a FIFO, a device, a socket, or a link to
// one) is refused at once, never opened and never waited on (NotRegularFile naming `path`
// as given; a folder: IoFailed "Is a directory"). Written in place, emptied first, are: a
// file with several hard links (whose links must all see the new content) and a file in a
// folder where no file can be made (no write permission: EACCES, EPERM, EROFS); a save of
// such a file that is killed mid-way leaves it partly written, and a file that is no longer
// regular when it is opened is refused as above. Any other failure to make the temporary
// file (no space, ...) is an error and the target stays as it was. On failure the temporary
// file is removed and the old content stays; the temporary files of saves killed mid-way
// are removed by the next save into their folder once their writer is gone (a name of the
// form above, a regular file of this user, no lock held, its pid not running). No other
// file is ever removed, whatever its name. IoFailed with the system's text; a path with a
// NUL is refused (InvalidInput) before anything is made.
Result<void> save_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace dl::media
