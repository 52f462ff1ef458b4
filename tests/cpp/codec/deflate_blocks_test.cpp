#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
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
// 16-bit samples, text-like bytes, and mixtures that make compressors split blocks; and
// inputs that give codes of up to 15 bits ("skewed": bytes of falling frequency; "far":
// mostly repeats 2 back, a few 32768 back) and matches of 258 bytes 32768 back
// ("repeated": a block of noise, then again with few changes).
Bytes input(const std::string& kind, std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (kind == "skewed")
            b[i] = static_cast<std::uint8_t>(std::countr_zero(rng() | 0x80000000u) * 8 + rng() % 4);
        else if (kind == "far")  // every 4096 bytes, 24 of noise last seen 32768 back
            b[i] = static_cast<std::uint8_t>(i % 4096 < 24              ? (i >= 32768 ? b[i - 32768] : rng())
                                             : i >= 2 && rng() % 8 != 0 ? b[i - 2]
                                                                        : rng());
        else if (kind == "repeated")
            b[i] = static_cast<std::uint8_t>(i >= 32768 && rng() % 2000 != 0 ? b[i - 32768] : rng());
        else if (kind == "zeros")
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

// Writes a raw deflate stream by hand: bits least significant first, Huffman codes most
// significant bit first, as deflate packs them.
class BitWriter {
public:
    void bits(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (used_ % 8));
            ++used_;
        }
    }
    void code(std::uint32_t code, unsigned length) {
        for (unsigned i = length; i-- > 0;) bits((code >> i) & 1u, 1);
    }
    // A symbol of the fixed literal/length code.
    void fixed_symbol(unsigned s) {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    // A stored block of `data`.
    void stored(const Bytes& data, bool final) {
        bits(final ? 1 : 0, 3);
        used_ = (used_ + 7) / 8 * 8;
        bits(static_cast<std::uint32_t>(data.size()), 16);
        bits(static_cast<std::uint32_t>(data.size()) ^ 0xFFFFu, 16);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        used_ += data.size() * 8;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

// `before` bytes of noise in a stored block, then a final fixed block of `literals` zeros
// and one match of `length_symbol` (no extra bits, or all ones) and the distance code
// `distance_symbol` with all its extra bits set: the farthest distance of that code.
Bytes far_match(std::size_t before, unsigned literals, unsigned length_symbol, unsigned distance_symbol,
                unsigned extra_bits) {
    BitWriter w;
    w.stored(input("noise", before, 3), false);
    w.bits(1, 1);
    w.bits(1, 2);
    for (unsigned i = 0; i < literals; ++i) w.fixed_symbol(0);
    w.fixed_symbol(length_symbol);
    w.bits(0x1F, length_symbol >= 265 && length_symbol < 285 ? (length_symbol - 261) / 4 : 0);
    w.code(distance_symbol, 5);
    w.bits((1u << extra_bits) - 1, extra_bits);
    w.fixed_symbol(256);
    return w.bytes();
}

TEST(DeflateBlocks, FindsTheFinalBlockAndEndAsZlibDoes) {
    struct Case {
        std::string kind;
        std::size_t size;
    };
    const Case inputs[] = {{"zeros", 1},        {"zeros", 300000}, {"noise", 1000},        {"noise", 262144},
                           {"text", 100000},    {"mixed", 262144}, {"gradient16", 262144}, {"mixed", 70000},
                           {"text", 1},         {"noise", 70000},  {"skewed", 200000},     {"far", 150000},
                           {"repeated", 100000}};
    std::size_t checked = 0;
    for (const Case& in : inputs) {
        const Bytes data = input(in.kind, in.size, static_cast<std::uint32_t>(in.size));
        std::vector<std::pair<std::string, Bytes>> streams;
        for (int level : {0, 1, 6, 12})
            streams.emplace_back("libdeflate " + std::to_string(level), libdeflate_stream(data, level));
        streams.emplace_back("zlib fixed", zlib_stream(data, 6, Z_FIXED, 30000));
        streams.emplace_back("zlib stored", zlib_stream(data, 0, Z_DEFAULT_STRATEGY, 50000));
        streams.emplace_back("zlib flushed", zlib_stream(data, 9, Z_DEFAULT_STRATEGY, 40000));
        streams.emplace_back("zlib Huffman only", zlib_stream(data, 6, Z_HUFFMAN_ONLY, 1u << 30));
        streams.emplace_back("zlib runs", zlib_stream(data, 6, Z_RLE, 1u << 30));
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
    EXPECT_EQ(checked, std::size(inputs) * 9);
}

// A stream of one dynamic block, as libdeflate writes most of the PNG writer's strips: its
// end found from the end-of-block code where zlib finds it, or not at all (several places
// fit, or the stream is not one dynamic block).
TEST(DeflateBlocks, EndOfASingleBlockFromItsEndOfBlockCode) {
    std::size_t single = 0, found_count = 0;
    for (const std::string kind : {"noise", "text", "mixed", "gradient16", "skewed", "repeated"}) {
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            const Bytes data = input(kind, 2000 + seed * 3217, seed);
            for (int level : {1, 6, 9, 12}) {
                SCOPED_TRACE(kind + " seed " + std::to_string(seed) + " level " + std::to_string(level));
                const Bytes stream = libdeflate_stream(data, level);
                const auto expected = ends_by_inflating(stream, data.size());
                ASSERT_TRUE(expected.has_value());
                const bool one_dynamic_block = (stream[0] & 7u) == 5u;  // final, dynamic codes
                const auto found = find_single_block_end(stream);
                if (!one_dynamic_block) {
                    EXPECT_FALSE(found.has_value());
                    continue;
                }
                ++single;
                if (!found) continue;
                ++found_count;
                EXPECT_EQ(found->last_block, expected->last_block);
                EXPECT_EQ(found->end, expected->end);
            }
        }
    }
    // Most single blocks are answered; the few where two places fit are left to stepping.
    EXPECT_GT(single, 200u);
    EXPECT_GT(found_count * 10, single * 8);
    // Streams of other kinds are not answered.
    const Bytes data = input("text", 50000, 7);
    EXPECT_FALSE(find_single_block_end(zlib_stream(data, 6, Z_DEFAULT_STRATEGY, 20000)).has_value());
    EXPECT_FALSE(find_single_block_end(zlib_stream(data, 6, Z_FIXED, 1u << 30)).has_value());
    EXPECT_FALSE(find_single_block_end(zlib_stream(data, 0, Z_DEFAULT_STRATEGY, 1u << 30)).has_value());
    EXPECT_FALSE(find_single_block_end(Bytes{}).has_value());

    // A dynamic block whose end-of-block code is one 0 bit (256 and 257 the only codes, of
    // one bit each) and that holds nothing else: the zeros after its end fit it as well,
    // so it is left to stepping over the codes, which finds its end where zlib does.
    BitWriter w;
    w.bits(1, 1);   // final
    w.bits(2, 2);   // dynamic codes
    w.bits(1, 5);   // 258 literal/length codes
    w.bits(0, 5);   // one distance code
    w.bits(14, 4);  // 18 code length code lengths, in their order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    for (unsigned length : {0u, 0u, 1u, 2u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u}) w.bits(length, 3);
    w.code(0, 1);  // 18: 138 zero lengths
    w.bits(127, 7);
    w.code(0, 1);  // 18: 118 zero lengths
    w.bits(107, 7);
    w.code(3, 2);  // 1: the length of 256
    w.code(3, 2);  // 1: the length of 257
    w.code(2, 2);  // 0: no distance code
    w.code(0, 1);  // end of block
    const Bytes ambiguous = w.bytes();
    const auto by_zlib = ends_by_inflating(ambiguous, 0);
    ASSERT_TRUE(by_zlib.has_value());
    EXPECT_FALSE(find_single_block_end(ambiguous).has_value());
    const auto stepped = find_deflate_block_ends(ambiguous, 0);
    ASSERT_TRUE(stepped.has_value());
    EXPECT_EQ(stepped->end, by_zlib->end);
}

TEST(DeflateBlocks, FollowsMatchesOfTheFarthestDistance) {
    struct Case {
        std::string name;
        Bytes stream;
        std::uint64_t size;
    };
    const Case cases[] = {
            {"258 bytes 32768 back", far_match(32768, 0, 285, 29, 13), 32768 + 258},
            {"258 bytes 32768 back, more before", far_match(40000, 0, 285, 29, 13), 40000 + 258},
            {"3 bytes 24576 back", far_match(24576, 0, 257, 28, 13), 24576 + 3},
            {"258 bytes by the code of 227 and up", far_match(32768, 0, 284, 29, 13), 32768 + 258},
            {"258 bytes 32768 back after literals", far_match(32760, 8, 285, 29, 13), 32768 + 258},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = ends_by_inflating(c.stream, c.size);
        ASSERT_TRUE(expected.has_value());
        const auto found = find_deflate_block_ends(c.stream, c.size);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->last_block, expected->last_block);
        EXPECT_EQ(found->end, expected->end);
    }
}

// Every shorter stream, and every stream with one bit changed, against zlib: a change
// that zlib's inflate refuses (a code that no longer exists, a distance before the start,
// another size) or accepts (a literal become another) is refused or accepted alike.
TEST(DeflateBlocks, TreatsDamagedStreamsAsZlibDoes) {
    struct Case {
        std::string name;
        Bytes stream;
        std::uint64_t size;
        std::size_t damaged;  // the last bytes, changed and cut at (all of a short stream)
    };
    const Bytes text = input("text", 2000, 5);
    const Bytes skewed = input("skewed", 2000, 6);
    const Bytes noise = input("noise", 300, 7);
    const Bytes longer = input("text", 40000, 8);  // its end more than 32 KiB in
    const std::size_t all = std::size_t{1} << 20;
    const Case cases[] = {
            {"libdeflate 6 text", libdeflate_stream(text, 6), text.size(), all},
            {"libdeflate 1 skewed", libdeflate_stream(skewed, 1), skewed.size(), all},
            {"zlib fixed text", zlib_stream(text, 6, Z_FIXED, 1000), text.size(), all},
            {"zlib stored", zlib_stream(noise, 0, Z_DEFAULT_STRATEGY, 100), noise.size(), all},
            {"the end of libdeflate 6 text", libdeflate_stream(longer, 6), longer.size(), 150},
            {"a match 32768 back", far_match(32768, 0, 285, 29, 13), 32768 + 258, 5},
    };
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ends_by_inflating(c.stream, c.size).has_value());
        const std::size_t from = c.stream.size() - std::min(c.damaged, c.stream.size());
        for (std::size_t cut = from; cut < c.stream.size(); ++cut) {
            const Bytes shorter(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_FALSE(find_deflate_block_ends(shorter, c.size).has_value()) << "cut at " << cut;
        }
        Bytes damaged = c.stream;
        for (std::size_t bit = from * 8; bit < damaged.size() * 8; ++bit) {
            damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const auto expected = ends_by_inflating(damaged, c.size);
            const auto found = find_deflate_block_ends(damaged, c.size);
            ASSERT_EQ(found.has_value(), expected.has_value()) << "bit " << bit;
            if (found) {
                EXPECT_EQ(found->last_block, expected->last_block) << "bit " << bit;
                EXPECT_EQ(found->end, expected->end) << "bit " << bit;
            }
            (found ? accepted : refused) += 1;
            damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    // Both kinds of change are among them.
    EXPECT_GT(accepted, 1000u);
    EXPECT_GT(refused, 1000u);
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
            {"a match 32768 back after 32767 bytes", far_match(32767, 0, 285, 29, 13), 32767 + 258},
            {"a match 32768 back after 32767 bytes, a literal the last", far_match(32766, 1, 285, 29, 13), 32767 + 258},
            {"distance code 30", far_match(100, 0, 257, 30, 0), 103},
            {"distance code 31", far_match(100, 0, 257, 31, 0), 103},
            {"length code 286", far_match(100, 0, 286, 0, 0), 101},
            {"length code 287", far_match(100, 0, 287, 0, 0), 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ends_by_inflating(c.stream, c.size).has_value());
        EXPECT_FALSE(find_deflate_block_ends(c.stream, c.size).has_value());
    }
}

}  // namespace
}  // namespace dl::codec
