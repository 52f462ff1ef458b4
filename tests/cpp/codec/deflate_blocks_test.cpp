#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/deflate_blocks.h"

namespace dl::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// zlib's inflate, stopping at every block boundary: the oracle for where the final block
// starts and where the stream ends.
std::optional<DeflateBlockEnds> ends_by_inflating(const Bytes& stream, std::uint64_t size) {
    Bytes out(size + 1);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    DeflateBlockEnds ends;
    bool ended = false;
    int rc = Z_OK;
    while (rc == Z_OK) {
        rc = inflate(&z, Z_BLOCK);
        if (rc == Z_OK && (z.data_type & 128) != 0) {
            const int unused = z.data_type & 7;
            const std::uint64_t taken = stream.size() - z.avail_in;
            const DeflateBitPosition at{unused > 0 ? taken - 1 : taken, unused > 0 ? 8 - unused : 0};
            if ((z.data_type & 64) != 0) {
                ends.end = at;
                ended = true;
            } else {
                ends.last_block = at;
            }
        }
    }
    const bool whole = rc == Z_STREAM_END && ended && z.avail_in == 0 && z.total_out == size;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return ends;
}

Bytes libdeflate_stream(const Bytes& data, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// zlib with a strategy, flushed fully every `flush_every` bytes: several blocks, fixed
// codes (Z_FIXED), stored blocks (level 0) and empty stored blocks in the middle.
Bytes zlib_stream(const Bytes& data, int level, int strategy, std::size_t flush_every) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64 * (data.size() / flush_every + 2));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0;;) {
        const std::size_t n = std::min(flush_every, data.size() - at);
        z.next_in = const_cast<std::uint8_t*>(data.data() + at);
        z.avail_in = static_cast<uInt>(n);
        at += n;
        const bool last = at == data.size();
        EXPECT_NE(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), Z_STREAM_ERROR);
        if (last) break;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inputs alike the filtered rows the PNG writer compresses: noise, runs, gradients of
// 16-bit samples, text-like bytes, and mixtures that make compressors split blocks.
Bytes input(const std::string& kind, std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (kind == "zeros")
            b[i] = 0;
        else if (kind == "noise")
            b[i] = static_cast<std::uint8_t>(rng());
        else if (kind == "gradient16")
            b[i] = static_cast<std::uint8_t>(i % 2 == 0 ? (i / 4096) : (i * 7 + rng() % 3));
        else if (kind == "text")
            b[i] = static_cast<std::uint8_t>("the quick brown fox "[rng() % 20]);
        else
            b[i] = static_cast<std::uint8_t>((i / 20000) % 2 == 0 ? rng() % 4 : rng());  // "mixed"
    }
    return b;
}

TEST(DeflateBlocks, FindsTheFinalBlockAndEndAsZlibDoes) {
    struct Case {
        std::string kind;
        std::size_t size;
    };
    const Case inputs[] = {{"zeros", 1},     {"zeros", 300000}, {"noise", 1000},        {"noise", 262144},
                           {"text", 100000}, {"mixed", 262144}, {"gradient16", 262144}, {"mixed", 70000},
                           {"text", 1},      {"noise", 70000}};
    std::size_t checked = 0;
    for (const Case& in : inputs) {
        const Bytes data = input(in.kind, in.size, static_cast<std::uint32_t>(in.size));
        std::vector<std::pair<std::string, Bytes>> streams;
        for (int level : {0, 1, 6, 12})
            streams.emplace_back("libdeflate " + std::to_string(level), libdeflate_stream(data, level));
        streams.emplace_back("zlib fixed", zlib_stream(data, 6, Z_FIXED, 30000));
        streams.emplace_back("zlib stored", zlib_stream(data, 0, Z_DEFAULT_STRATEGY, 50000));
        streams.emplace_back("zlib flushed", zlib_stream(data, 9, Z_DEFAULT_STRATEGY, 40000));
        for (const auto& [name, stream] : streams) {
            SCOPED_TRACE(in.kind + " " + std::to_string(in.size) + " " + name);
            const auto expected = ends_by_inflating(stream, data.size());
            ASSERT_TRUE(expected.has_value());
            const auto found = find_deflate_block_ends(stream, data.size());
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->last_block, expected->last_block);
            EXPECT_EQ(found->end, expected->end);
            ++checked;
        }
    }
    EXPECT_EQ(checked, std::size(inputs) * 7);
}

TEST(DeflateBlocks, RefusesStreamsThatAreCutWrongOrSizedWrong) {
    const Bytes data = input("mixed", 100000, 7);
    const Bytes stream = libdeflate_stream(data, 6);
    ASSERT_TRUE(find_deflate_block_ends(stream, data.size()).has_value());
    struct Case {
        std::string name;
        Bytes stream;
        std::uint64_t size;
    };
    Bytes cut(stream.begin(), stream.end() - 3);
    Bytes longer = stream;
    longer.push_back(0);
    Bytes reserved = stream;
    reserved[0] |= 6;                           // block type 3
    Bytes far_back = {0x63, 0x00, 0x42, 0x00};  // fixed block: literal 0, then a match 2 back
    const Case cases[] = {
            {"cut short", cut, data.size()},
            {"a byte after the end", longer, data.size()},
            {"a smaller size", stream, data.size() - 1},
            {"a larger size", stream, data.size() + 1},
            {"reserved block type", reserved, data.size()},
            {"empty", {}, 0},
            {"a match before the start", far_back, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ends_by_inflating(c.stream, c.size).has_value());
        EXPECT_FALSE(find_deflate_block_ends(c.stream, c.size).has_value());
    }
}

}  // namespace
}  // namespace dl::codec
