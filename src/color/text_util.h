// Byte-to-text helpers for data read from files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dl::color_text {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::span<const uint8_t> bytes);

// UTF-16 big-endian code units (an even number of bytes) to UTF-8; none when the
// units are not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> utf16be_to_utf8(std::span<const uint8_t> bytes);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace dl::color_text
