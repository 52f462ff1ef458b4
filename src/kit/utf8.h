#pragma once

#include <string>
#include <string_view>

namespace dl {

// The bytes as UTF-8 text: each maximal ill-formed subsequence is replaced by
// one U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dl
