#include "image/shaders/template_syntax.h"

namespace dl::tmpl {

[[noreturn]] void fail(const std::string& message) { throw TemplateError(message, 0); }
[[noreturn]] void fail_on_line(int line, const std::string& message) { throw TemplateError(message, line); }

std::string_view source_line(std::string_view source, int line) {
    if (line < 1) return {};
    for (int l = 1; l < line; ++l) {
        const std::size_t feed = source.find('\n');
        if (feed == std::string_view::npos) return {};
        source.remove_prefix(feed + 1);
    }
    source = source.substr(0, source.find('\n'));
    if (!source.empty() && source.back() == '\r') source.remove_suffix(1);
    return source;
}

Error located_error(std::string_view name, std::string_view source, int line, const char* what) {
    if (line < 1) return Error::InvalidInput("template '" + std::string(name) + "': " + what);
    std::string message = std::string(name) + ", line " + std::to_string(line) + ": " + what;
    std::string_view quoted = source_line(source, line);
    while (!quoted.empty() && (quoted.front() == ' ' || quoted.front() == '\t')) quoted.remove_prefix(1);
    if (!quoted.empty()) message += "\n    " + std::string(quoted);
    return Error::InvalidInput(std::move(message));
}

}  // namespace dl::tmpl
