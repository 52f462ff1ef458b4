#include "image/shaders/user_code.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "image/shaders/source.h"
#include "image/shaders/wgsl_lexer.h"

namespace dl {

std::vector<PlacedUserCode> placed_user_code(std::string_view function_body, std::string_view helpers,
                                             const GuardedUserCode& code, std::string_view whose,
                                             std::string_view body_prefix) {
    const std::string lead = whose.empty() ? std::string("the ") : "the " + std::string(whose) + "'s ";
    std::vector<PlacedUserCode> out(2);
    out[0].what = lead + "function body";
    out[0].code = function_body;
    out[0].placed = std::string(body_prefix) + code.function_body;
    if (!body_prefix.empty()) out[0].insertions.push_back({0, body_prefix.size()});
    out[0].insertions.insert(out[0].insertions.end(), code.body_insertions.begin(), code.body_insertions.end());
    out[1].what = lead + "helper code";
    out[1].code = helpers;
    out[1].placed = code.helpers;
    out[1].insertions = code.helper_insertions;
    return out;
}

namespace user_code {

using namespace wgsl;

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether `text` holds nothing but blankspace and line comments.
bool blank_or_line_comments(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t b = blank_at(text, i)) {
            i += b;
        } else if (text.substr(i, 2) == "//") {
            i = std::min(text.find('\n', i), text.size());
        } else {
            return false;
        }
    }
    return true;
}

// The byte of the user's text that byte `at` of its placed copy comes from (the place of
// an insertion for a byte of the inserted text).
std::size_t user_byte(const PlacedUserCode& piece, std::size_t at) {
    std::size_t shift = 0;
    for (const UserCodeInsertion& insertion : piece.insertions) {
        const std::size_t start = insertion.at + shift;
        if (at < start) break;
        if (at < start + insertion.length) return insertion.at;
        shift += insertion.length;
    }
    return std::min(at - std::min(at, shift), piece.code.size());
}

}  // namespace

}  // namespace user_code

Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces) {
    using namespace user_code;
    const bool parse = error.code() == ErrorCode::WgslParseError;
    if (!parse && error.code() != ErrorCode::WgslValidationError) return error;
    const auto location = diagnostic_location(error.error_message());
    if (!location) return error;
    const std::string_view shader = error.shader();
    const std::optional<std::size_t> offset = byte_at(shader, location->first, location->second);
    if (!offset) return error;
    // The piece holding the place, else one the place's token is the first after.
    const PlacedUserCode* found = nullptr;
    std::size_t user = 0;
    for (const bool inside : {true, false}) {
        for (const PlacedUserCode& piece : pieces) {
            if (found || piece.placed.empty()) continue;
            for (std::size_t at = shader.find(piece.placed); at != std::string_view::npos && at <= *offset;
                 at = shader.find(piece.placed, at + 1)) {
                if (at > 0 && shader[at - 1] != '\n') continue;
                const std::size_t end = at + piece.placed.size();
                if (inside && *offset <= end) {
                    found = &piece;
                    user = user_byte(piece, *offset - at);
                    break;
                }
                if (!inside && *offset > end && blank_or_line_comments(shader.substr(end, *offset - end))) {
                    // Just past the user's last character that is not blankspace.
                    found = &piece;
                    user = piece.code.size();
                    while (user > 0 && std::isspace(static_cast<unsigned char>(piece.code[user - 1]))) --user;
                    break;
                }
            }
        }
    }
    if (!found) return error;
    const std::string_view code = found->code;
    const std::size_t feed = user == 0 ? std::string_view::npos : code.rfind('\n', user - 1);
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::size_t line = 1 + std::size_t(std::count(code.begin(), code.begin() + line_start, '\n'));
    const std::size_t column = 1 + std::size_t(std::count_if(code.begin() + line_start, code.begin() + user,
                                                             [](char c) { return !continuation_byte(c); }));
    std::string_view text = code.substr(line_start, std::min(code.find('\n', line_start), code.size()) - line_start);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::string shown(text.substr(0, kUserCodeQuotedBytes));
    if (text.size() > kUserCodeQuotedBytes) {
        while (!shown.empty() && continuation_byte(text[shown.size()])) shown.pop_back();
        shown += "...";
    }
    std::string message = found->what + ", line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                          shown + "\n" + error.error_message();
    std::string source(shader);
    return parse ? Error::WgslParseError(std::move(source), std::move(message))
                 : Error::WgslValidationError(std::move(source), std::move(message));
}

Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces, const Result<tmpl::Rendered>& shader) {
    using namespace user_code;
    const bool compiler_error =
            error.code() == ErrorCode::WgslParseError || error.code() == ErrorCode::WgslValidationError;
    if (!compiler_error) return error;
    const std::string message = error.error_message();
    Error located = locate_in_user_code(std::move(error), pieces);
    if (located.error_message() != message || !shader.ok()) return located;
    return locate_in_template(std::move(located), *shader, false);
}

}  // namespace dl
