#pragma once
// Exactly one user-perceived character: a text in Normalization Form C that
// forms exactly one extended grapheme cluster.

#include <cstddef>
#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"

namespace dl {

class Character {
public:
    // Normalises the whole text to NFC and accepts it when it is exactly one
    // extended grapheme cluster; otherwise (empty text, two or more clusters)
    // fails with UserInputError "expected exactly one character".
    static Result<Character> create(std::string_view text);

    // One character per extended grapheme cluster of the text as given, each
    // cluster normalised to NFC on its own; an empty text gives none.
    static std::vector<Character> split(std::string_view text);

    // The character's UTF-8 text.
    const std::string& as_str() const { return text_; }

    auto operator<=>(const Character&) const = default;

private:
    explicit Character(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace dl

template <>
struct std::hash<dl::Character> {
    std::size_t operator()(const dl::Character& c) const noexcept { return std::hash<std::string>{}(c.as_str()); }
};
