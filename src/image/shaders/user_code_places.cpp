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

// The byte of a piece's user text that byte `offset` of `shader` comes from: inside the
// piece's placed copy, or just past the user's last character that is not blankspace when
// only blankspace and line comments lie between the copy and `offset` (where its last
// statement lacks a ";", say). Null when no piece holds the byte.
struct UserByte {
    const PlacedUserCode* piece = nullptr;
    std::size_t at = 0;
};

UserByte find_user_byte(std::string_view shader, std::size_t offset, std::span<const PlacedUserCode> pieces) {
    for (const bool inside : {true, false}) {
        for (const PlacedUserCode& piece : pieces) {
            if (piece.placed.empty()) continue;
            for (std::size_t at = shader.find(piece.placed); at != std::string_view::npos && at <= offset;
                 at = shader.find(piece.placed, at + 1)) {
                if (at > 0 && shader[at - 1] != '\n') continue;
                const std::size_t end = at + piece.placed.size();
                if (inside && offset <= end) return {&piece, user_byte(piece, offset - at)};
                if (!inside && offset > end && blank_or_line_comments(shader.substr(end, offset - end))) {
                    std::size_t user = piece.code.size();
                    while (user > 0 && std::isspace(static_cast<unsigned char>(piece.code[user - 1]))) --user;
                    return {&piece, user};
                }
            }
        }
    }
    return {};
}

// "<what>, line <n>, column <m>: " and the line of the user's text holding byte `user`
// (lines counted from 1 at line feeds, columns in characters), quoted up to
// kUserCodeQuotedBytes.
std::string user_place_lead(const PlacedUserCode& piece, std::size_t user) {
    const std::string_view code = piece.code;
    const std::size_t feed = user == 0 ? std::string_view::npos : code.rfind('\n', user - 1);
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::size_t line = 1 + std::size_t(std::count(code.begin(), code.begin() + line_start, '\n'));
    const std::size_t column = 1 + std::size_t(std::count_if(code.begin() + line_start, code.begin() + user,
                                                             [](char c) { return !continuation_byte(c); }));
    const std::string_view text =
            trimmed_line(code.substr(line_start, std::min(code.find('\n', line_start), code.size()) - line_start));
    std::string shown(text.substr(0, kUserCodeQuotedBytes));
    if (text.size() > kUserCodeQuotedBytes) {
        while (!shown.empty() && continuation_byte(text[shown.size()])) shown.pop_back();
        shown += "...";
    }
    return piece.what + ", line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + shown;
}

// The place's name in the user's text: see locate_in_user_code.
std::optional<NamedPlace> user_code_place(const Error& error, const ShaderErrorPlace& place,
                                          std::span<const PlacedUserCode> pieces) {
    if (!place.byte) return std::nullopt;
    const UserByte found = find_user_byte(error.shader(), *place.byte, pieces);
    if (!found.piece) return std::nullopt;
    return NamedPlace{user_place_lead(*found.piece, found.at), error.error_message(), error.shader()};
}

std::optional<Error> located_in_user_code(const Error& error, std::span<const PlacedUserCode> pieces) {
    return locate_compiler_error(error,
                                 [&](const ShaderErrorPlace& place) { return user_code_place(error, place, pieces); });
}

}  // namespace

}  // namespace user_code

Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces) {
    std::optional<Error> located = user_code::located_in_user_code(error, pieces);
    return located ? std::move(*located) : std::move(error);
}

Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces, const Result<tmpl::Rendered>& shader) {
    if (std::optional<Error> located = user_code::located_in_user_code(error, pieces)) return std::move(*located);
    if (!shader.ok()) return error;
    return locate_in_template(std::move(error), *shader, false);
}

}  // namespace dl
