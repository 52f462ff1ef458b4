#include "foundation/character.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "kit/utf8.h"

namespace dl {

namespace {

// Text that is not valid UTF-8 is read with U+FFFD in place of each ill-formed
// sequence, so every input has a defined result.

std::string to_nfc(std::string_view valid_utf8) {
    if (valid_utf8.empty()) return {};
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid_utf8.data()),
                                              static_cast<utf8proc_ssize_t>(valid_utf8.size()), &out,
                                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (len < 0) return std::string(valid_utf8);  // only on allocation failure: keep the text as given
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
}

// The byte ranges of the extended grapheme clusters of valid UTF-8 text.
std::vector<std::string_view> grapheme_clusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_ssize_t start = 0;
    utf8proc_ssize_t pos = 0;
    while (pos < size) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t step = utf8proc_iterate(bytes + pos, size - pos, &cp);
        if (step <= 0) step = 1;  // not reached for valid UTF-8
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
            clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
            start = pos;
        }
        previous = cp;
        pos += step;
    }
    if (size > 0) clusters.push_back(text.substr(static_cast<std::size_t>(start)));
    return clusters;
}

}  // namespace

Result<Character> Character::create(std::string_view text) {
    std::string normalised = to_nfc(utf8_lossy(text));
    if (grapheme_clusters(normalised).size() != 1) return Error::UserInputError("expected exactly one character");
    return Character(std::move(normalised));
}

std::vector<Character> Character::split(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::vector<Character> characters;
    for (std::string_view cluster : grapheme_clusters(valid)) characters.push_back(Character(to_nfc(cluster)));
    return characters;
}

}  // namespace dl
