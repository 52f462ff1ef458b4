#pragma once
// Shared helpers of the graph tests: one Context per pool size for the whole process
// (making a Context opens a GPU device), and byte builders for hand-made hash streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xxhash.h>

#include "graph/graph.h"
#include "graph/handle.h"
#include "gpu/context.h"
#include "test_context.h"

namespace dl::testing {

inline const Context& context_with_workers(std::size_t workers) {
    return test::shared_context(workers, context::current_dir_root_path());
}

// Executes `graph` on the calling thread until it completes.
inline Result<Type> run(const Graph& graph, const Context& context, const Handle& handle = Handle()) {
    auto r = block_on(graph.execute(context, handle));
    return r;
}

// A little-endian byte sequence built by hand.
struct Bytes8 {
    std::vector<unsigned char> b;
    Bytes8& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Bytes8& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Bytes8& u128(dl::u128 v) {
        u64(static_cast<std::uint64_t>(v));
        return u64(static_cast<std::uint64_t>(v >> 64));
    }
    Bytes8& f32(float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    Bytes8& raw(std::initializer_list<unsigned char> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    Bytes8& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0xFF);
        return *this;
    }
    std::uint64_t xxh64() const { return XXH3_64bits(b.data(), b.size()); }
    dl::u128 xxh128() const {
        XXH128_hash_t h = XXH3_128bits(b.data(), b.size());
        return (static_cast<dl::u128>(h.high64) << 64) | h.low64;
    }
};

}  // namespace dl::testing
