#pragma once
// FileSystem: reads files named by node inputs, relative to the Context's root folder.
// Absolute paths, paths with ".." and paths with a NUL are refused; only regular files are
// read (links followed), so a FIFO or a device fails at once.

#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "kit/async.h"
#include "kit/result.h"

namespace dl {

class Context;

class FileSystem {
public:
    explicit FileSystem(std::string root) : root_(std::move(root)) {}
    // A FileSystem over the Context's root path.
    static FileSystem from_context(const Context& context);

    const std::string& root() const noexcept { return root_; }

    // The root joined with `path` when every component of `path` is a plain name or a
    // leading "."; otherwise InvalidInput "File path must be relative and cannot contain '..'"
    // (or "path must not contain a NUL character").
    Result<std::string> full_path(std::string_view path) const;

    // The whole content of the regular file (read_regular_file), or IoFailed with the
    // system's description.
    Task<Result<Bytes>> read_bytes(std::string path) const;

private:
    std::string root_;
};

}  // namespace dl
