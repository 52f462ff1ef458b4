/*
 * Joins a relative path to the root purely as text, then reads the file found there. full_path
 * gates read_bytes: its error ends the coroutine before any file is opened.
 */
#include "graph/file_system.h"

#include <vector>

#include "gpu/context.h"
#include "kit/local_files.h"

namespace dl {

FileSystem FileSystem::from_context(const Context& context) { return FileSystem(context.root_path()); }

Result<std::string> FileSystem::full_path(std::string_view path) const {
    DL_TRY(check_path_text(path));
    const Error refused = Error::InvalidInput("File path must be relative and cannot contain '..'");
    if (path.empty()) return root_;
    if (path.front() == '/') return refused;  // a root: the path is absolute
    // Components split at '/': repeated separators and inner "." components vanish; a
    // leading "." is the current folder; ".." is refused.
    std::size_t start = 0;
    // Whole components are compared, so "a..b" passes, while "a/../b" is refused at start 2. With
    // a trailing '/', one empty component is checked before end + 1 passes size() and stops the
    // loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "..") return refused;
        start = end + 1;
    }
    if (root_.empty()) return std::string(path);
    std::string out = root_;
    // back() is valid because an empty root has already returned.
    if (out.back() != '/') out.push_back('/');
    out.append(path);
    return out;
}

Task<Result<Bytes>> FileSystem::read_bytes(std::string path) const {
    DL_CO_TRY_ASSIGN(std::string full, full_path(path));
    DL_CO_TRY_ASSIGN(MappedBytes bytes, read_regular_file(full));
    co_return Bytes(std::move(bytes));
}

}  // namespace dl
