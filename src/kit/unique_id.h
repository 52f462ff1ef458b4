#pragma once
// Process-wide identities for objects that caches and pools must tell apart
// (GPU textures, paths, painters, fonts, ...).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kit/ints.h"

namespace dl {

// The counter every UniqueId is drawn from. It starts at 1 and is never reset.
extern std::atomic<std::uint64_t> NEXT_ID;

struct UniqueId {
    // High 64 bits always 0; low 64 bits from NEXT_ID.
    u128 _internal = 0;

    // Draws a fresh id: one relaxed fetch-and-add on NEXT_ID; the value before the increment.
    static UniqueId next();

    // "UniqueId { _internal: 7 }"
    std::string debug_string() const;

    auto operator<=>(const UniqueId&) const = default;
};

}  // namespace dl

template <>
struct std::hash<dl::UniqueId> {
    std::size_t operator()(const dl::UniqueId& id) const noexcept {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id._internal));
    }
};
