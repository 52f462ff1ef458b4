// MD5 (RFC 1321), used only for the ICC profile ID.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace dl {

std::array<uint8_t, 16> md5_digest(std::span<const uint8_t> data);

}  // namespace dl
