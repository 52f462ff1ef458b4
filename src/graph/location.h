#pragma once
// The location rule of the reading nodes (bytes, fonts, compositions read by path):
//   - a text that is not an absolute URL is a path relative to the Context's root path,
//     read through FileSystem::read_bytes (absolute paths and ".." are refused);
//   - a "file" URL is the local file it names, wherever it lies (InvalidURL when it
//     names no local path);
//   - any other URL is fetched with a GET without headers (one 301 followed).
// Local files are read only when they are regular files (links followed): a FIFO, a device
// or a link to one fails at once with IoFailed; a path with a NUL (also one spelt %00 in a
// "file" URL) fails with InvalidInput. A local file larger than kMaxReadFileBytes fails
// with FileTooLarge before it is read.

#include <string>

#include "foundation/bytes.h"
#include "kit/async.h"
#include "kit/result.h"

namespace dl {

class Context;

Task<Result<Bytes>> read_location(const Context& context, std::string text);

}  // namespace dl
