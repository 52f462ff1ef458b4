#include "graph/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kit/context.h"

namespace dl {

FileSystem FileSystem::from_context(const Context& context) { return FileSystem(context.root_path()); }

Result<std::string> FileSystem::full_path(std::string_view path) const {
  const Error refused = Error::InvalidInput("File path must be relative and cannot contain '..'");
  if (path.empty()) return root_;
  if (path.front() == '/') return refused;  // a root: the path is absolute
  // Components split at '/': repeated separators and inner "." components vanish; a
  // leading "." is the current folder; ".." is refused.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") return refused;
    start = end + 1;
  }
  if (root_.empty()) return std::string(path);
  std::string out = root_;
  if (out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

namespace {
Result<Bytes> read_whole_file(const std::string& full) {
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  std::vector<std::uint8_t> data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  return Bytes(std::move(data));
}
}  // namespace

Task<Result<Bytes>> FileSystem::read_bytes(std::string path) const {
  DL_CO_TRY_ASSIGN(std::string full, full_path(path));
  co_return read_whole_file(full);
}

}  // namespace dl
