#pragma once

#include <cstdint>
#include <string>

namespace dl {

// Unsigned 128-bit integer (graph ids, unique ids, 128-bit hashes).
__extension__ typedef unsigned __int128 u128;

// Full decimal digits of a 128-bit value, no sign, no separators.
inline std::string u128_to_string(u128 value) {
    char buf[40];
    char* end = buf + sizeof(buf);
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, end);
}

}  // namespace dl
