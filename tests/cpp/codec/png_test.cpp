// Labels: tsan

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <mutex>
#include <string>

#include "codec/half.h"
#include "codec/jpeg.h"
#include "codec/png.h"
#include "codec_fixtures.h"
#include "kit/async/task.h"
#include "kit/async/thread_pool.h"

namespace dl::codec {
namespace {

using namespace dl::test;

const std::array<uint32_t, 8> kSrgbChrm = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

Bytes rgb_png(PngBuilder b) { return b.idat_rows({{1, 2, 3}}).iend().bytes(); }
PngBuilder rgb_1x1() { return std::move(PngBuilder().ihdr(1, 1, 8, 2)); }

std::string error_text(const Result<DecodedPng>& r) { return r.ok() ? "ok" : r.error().to_string(); }

TEST(PngDecode, EveryColourTypeAndDepthKeepsItsSamples) {
    struct Case {
        uint8_t type, depth;
        uint32_t width;
        ColorType expected;
    };
    const Case cases[] = {
            {0, 1, 9, ColorType::Grayscale},
            {0, 2, 5, ColorType::Grayscale},
            {0, 4, 3, ColorType::Grayscale},
            {0, 8, 3, ColorType::Grayscale},
            {0, 16, 3, ColorType::Grayscale},
            {2, 8, 3, ColorType::RGB},
            {2, 16, 3, ColorType::RGB},
            {3, 1, 9, ColorType::Palette},
            {3, 2, 5, ColorType::Palette},
            {3, 4, 3, ColorType::Palette},
            {3, 8, 3, ColorType::Palette},
            {4, 8, 3, ColorType::GrayscaleAlpha},
            {4, 16, 3, ColorType::GrayscaleAlpha},
            {6, 8, 3, ColorType::RGBAlpha},
            {6, 16, 3, ColorType::RGBAlpha},
    };
    for (const Case& c : cases) {
        const int samples = c.type == 2 ? 3 : c.type == 4 ? 2 : c.type == 6 ? 4 : 1;
        const size_t row_bytes = (samples * c.depth * c.width + 7) / 8;
        std::vector<Bytes> rows;
        Bytes expected;
        for (int y = 0; y < 2; ++y) {
            Bytes r(row_bytes);
            for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(37 * i + 101 * y + 3);
            if (c.type == 3) r.assign(row_bytes, 0);  // index 0 of a one-entry palette
            // Bits past the last sample of a row are not image data.
            const unsigned used = (samples * c.depth * c.width) % 8;
            if (used) r.back() &= static_cast<uint8_t>(0xFF << (8 - used));
            rows.push_back(r);
            expected.insert(expected.end(), r.begin(), r.end());
        }
        PngBuilder b;
        b.ihdr(c.width, 2, c.depth, c.type);
        if (c.type == 3) b.chunk("PLTE", {9, 8, 7});
        auto decoded = decode_png(b.idat_rows(rows).iend().bytes());
        ASSERT_TRUE(decoded.ok()) << int(c.type) << "/" << int(c.depth) << ": " << error_text(decoded);
        EXPECT_EQ(decoded->info.color_type, c.expected);
        EXPECT_EQ(decoded->info.bit_depth, c.depth);
        EXPECT_EQ(decoded->info.row_bytes, row_bytes);
        EXPECT_EQ(decoded->pixels.to_vector(), expected) << int(c.type) << "/" << int(c.depth);
        if (c.type == 3) {
            EXPECT_EQ(decoded->info.palette, (Bytes{9, 8, 7}));
        }
    }
}

TEST(PngDecode, TransparencyIsRaw) {
    // A grey tRNS of four bytes is kept as it is (its first two bytes are the key); a
    // palette tRNS longer than the palette too.
    auto grey = decode_png(PngBuilder().ihdr(1, 1, 8, 0).chunk("tRNS", {0, 5, 0, 6}).idat_rows({{5}}).iend().bytes());
    ASSERT_TRUE(grey.ok());
    EXPECT_EQ(grey->info.transparency, (Bytes{0, 5, 0, 6}));
    auto pal = decode_png(PngBuilder()
                                  .ihdr(1, 1, 8, 3)
                                  .chunk("PLTE", {1, 2, 3})
                                  .chunk("tRNS", {4, 5, 6})
                                  .idat_rows({{0}})
                                  .iend()
                                  .bytes());
    ASSERT_TRUE(pal.ok());
    EXPECT_EQ(pal->info.transparency, (Bytes{4, 5, 6}));
}

TEST(PngDecode, ColourChunkRules) {
    const Bytes p3 = ICCProfile::display_p3().bytes();
    struct Case {
        const char* name;
        Bytes file;
        ColorProfile profile;
        std::optional<uint32_t> gamma;
    };
    RGBColorSpace chrm{0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f, 0.5f};
    chrm.red_x = 0.68f;
    const Case cases[] = {
            {"iCCP and sRGB", rgb_png(rgb_1x1().chunk("sRGB", {0}).iccp(p3)),
             ColorProfile::icc(ICCProfile::display_p3()), 45455},
            {"sRGB only", rgb_png(rgb_1x1().chunk("sRGB", {2})), ColorProfile::png_srgb(), 45455},
            {"sRGB and gAMA 1.0", rgb_png(rgb_1x1().u32_chunk("gAMA", {100000}).chunk("sRGB", {0})),
             ColorProfile::png_srgb(), 45455},
            {"cHRM and gAMA",
             rgb_png(rgb_1x1()
                             .u32_chunk("gAMA", {50000})
                             .u32_chunk("cHRM", {31270, 32900, 68000, 33000, 30000, 60000, 15000, 6000})),
             ColorProfile::rgb_color_space(chrm), 50000},
            {"gAMA alone", rgb_png(rgb_1x1().u32_chunk("gAMA", {50000})), ColorProfile::png_srgb(), 50000},
            {"cHRM alone", rgb_png(rgb_1x1().u32_chunk("cHRM", {1, 2, 3, 4, 5, 6, 7, 8})), ColorProfile::png_srgb(),
             std::nullopt},
            {"nothing", rgb_png(rgb_1x1()), ColorProfile::png_srgb(), std::nullopt},
            // A profile that does not inflate is passed over.
            {"corrupt iCCP stream", rgb_png(rgb_1x1().chunk("iCCP", {'x', 0, 0, 1, 2, 3})), ColorProfile::png_srgb(),
             std::nullopt},
            // The first of two iCCP chunks counts.
            {"two iCCP", rgb_png(rgb_1x1().iccp(p3).iccp(ICCProfile::s_rgb().bytes())),
             ColorProfile::icc(ICCProfile::display_p3()), std::nullopt},
    };
    for (const Case& c : cases) {
        auto d = decode_png(c.file);
        ASSERT_TRUE(d.ok()) << c.name << ": " << error_text(d);
        EXPECT_EQ(d->info.color.color_profile(), c.profile) << c.name;
        EXPECT_EQ(d->info.color.gamma, c.gamma) << c.name;
    }
    auto srgb = decode_png(rgb_png(rgb_1x1().chunk("sRGB", {2})));
    EXPECT_EQ(srgb->info.color.srgb_intent, 2);
    auto iccp = decode_png(rgb_png(rgb_1x1().iccp(p3)));
    EXPECT_EQ(iccp->info.color.icc_profile->bytes(), p3);  // byte for byte
    EXPECT_FALSE(iccp->info.color.srgb_intent);
}

// A chunk whose CRC is wrong: an ancillary one is ignored, as libpng ignores a damaged
// ancillary chunk, so the file decodes as it does without that chunk (the next good chunk
// of its kind counts); a critical one fails the file as before.
TEST(PngDecode, DamagedAncillaryChunksAreIgnored) {
    using Chunks = std::vector<std::pair<std::string, Bytes>>;
    auto be = [](std::initializer_list<uint32_t> values) {
        Bytes d;
        for (uint32_t v : values) append_be32(d, v);
        return d;
    };
    auto iccp = [](const Bytes& profile) {
        Bytes d = {'i', 'c', 'c', 0, 0};
        const Bytes z = zlib_compress(profile);
        d.insert(d.end(), z.begin(), z.end());
        return d;
    };
    const Bytes far_chrm = be({31270, 32900, 68000, 33000, 30000, 60000, 15000, 6000});
    const Bytes palette = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        uint8_t type;  // 3: two palette indices 0 and 1; 2: one RGB pixel
        Chunks chunks;
        size_t damaged;  // the chunk whose CRC is wrong
        std::string text = "ok";
    };
    const Case cases[] = {
            {"palette tRNS", 3, {{"PLTE", palette}, {"tRNS", {0}}}, 1},
            {"grey key tRNS", 0, {{"tRNS", {0, 0}}}, 0},
            {"gAMA beside cHRM", 2, {{"gAMA", be({50000})}, {"cHRM", far_chrm}}, 0},
            {"cHRM beside gAMA", 2, {{"gAMA", be({50000})}, {"cHRM", far_chrm}}, 1},
            {"sRGB beside gAMA and cHRM", 2, {{"gAMA", be({50000})}, {"sRGB", {2}}, {"cHRM", far_chrm}}, 1},
            {"iCCP beside sRGB", 2, {{"iCCP", iccp(ICCProfile::display_p3().bytes())}, {"sRGB", {1}}}, 0},
            {"iCCP not a profile", 2, {{"iCCP", iccp(Bytes(200, 1))}}, 0},
            {"first of two gAMA", 2, {{"gAMA", be({50000})}, {"gAMA", be({60000})}, {"cHRM", far_chrm}}, 0},
            {"first of two tRNS", 3, {{"PLTE", palette}, {"tRNS", {0}}, {"tRNS", {9, 8}}}, 1},
            {"frame control", 2, {{"acTL", be({1, 0})}, {"fcTL", Bytes(26, 0)}}, 1},
            {"unknown ancillary chunk", 2, {{"abCd", {1, 2}}}, 0},
            {"PLTE", 3, {{"PLTE", palette}, {"tRNS", {0}}}, 0, "Internal error: Could not read PNG info"},
            {"unknown critical chunk", 2, {{"ABCD", {1}}}, 0, "Internal error: Could not read PNG info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file with every chunk, the damaged one's CRC wrong, and the file without it.
        auto file = [&](bool with_damaged) {
            PngBuilder b;
            b.ihdr(c.type == 3 ? 2 : 1, 1, 8, c.type);
            size_t crc_at = 8 + 25;  // after the signature and IHDR
            for (size_t i = 0; i < c.chunks.size(); ++i) {
                if (i == c.damaged && !with_damaged) continue;
                b.chunk(c.chunks[i].first, c.chunks[i].second);
                if (i <= c.damaged) crc_at += 12 + c.chunks[i].second.size();
            }
            const Bytes row = c.type == 3 ? Bytes{0, 1} : c.type == 0 ? Bytes{0} : Bytes{10, 20, 30};
            Bytes out = b.idat_rows({row}).iend().bytes();
            if (with_damaged) out[crc_at - 1] ^= 0x01;
            return out;
        };
        const Bytes damaged = file(true), without = file(false);
        auto got = decode_png(damaged);
        ASSERT_EQ(error_text(got), c.text);
        if (!got.ok()) continue;
        auto expected = decode_png(without);
        ASSERT_TRUE(expected.ok()) << error_text(expected);
        EXPECT_EQ(got->info.color, expected->info.color);
        EXPECT_EQ(got->info.transparency, expected->info.transparency);
        EXPECT_EQ(got->info.palette, expected->info.palette);
        EXPECT_EQ(got->pixels.to_vector(), expected->pixels.to_vector());
    }
}

// Rows filtered with each of the five filters in turn, `bpp` bytes per pixel.
Bytes filtered_rows(const std::vector<Bytes>& rows, size_t bpp) {
    Bytes out;
    const Bytes zeros(rows.front().size(), 0);
    for (size_t y = 0; y < rows.size(); ++y) {
        const Bytes& row = rows[y];
        const Bytes& up = y == 0 ? zeros : rows[y - 1];
        const uint8_t filter = static_cast<uint8_t>(y % 5);
        out.push_back(filter);
        for (size_t i = 0; i < row.size(); ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            const int predicted[] = {0, a, b, (a + b) / 2, paeth};
            out.push_back(static_cast<uint8_t>(row[i] - predicted[filter]));
        }
    }
    return out;
}

TEST(PngDecode, EveryFilterAtEveryPixelSize) {
    // Colour type and depth giving 1 (grey 8), 2 (grey 16), 3 (RGB 8), 4 (RGBA 8),
    // 6 (RGB 16) and 8 (RGBA 16) bytes per pixel; rows of random bytes, so that every
    // predictor wins somewhere.
    struct Case {
        uint8_t type, depth;
        size_t bpp;
    };
    const Case cases[] = {{0, 8, 1}, {0, 16, 2}, {2, 8, 3}, {6, 8, 4}, {2, 16, 6}, {6, 16, 8}};
    uint32_t seed = 12345;
    for (const Case& c : cases) {
        const uint32_t width = 37, height = 11;
        std::vector<Bytes> rows(height, Bytes(width * c.bpp));
        Bytes expected;
        for (auto& row : rows) {
            for (auto& v : row) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
            expected.insert(expected.end(), row.begin(), row.end());
        }
        const Bytes stream = zlib_compress(filtered_rows(rows, c.bpp));
        // The stream in one IDAT chunk, and cut into chunks of 7 bytes and an empty one.
        PngBuilder split;
        split.ihdr(width, height, c.depth, c.type).chunk("IDAT", {});
        for (size_t at = 0; at < stream.size(); at += 7)
            split.chunk("IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 7)));
        for (const Bytes& file :
             {PngBuilder().ihdr(width, height, c.depth, c.type).chunk("IDAT", stream).iend().bytes(),
              split.iend().bytes()}) {
            auto decoded = decode_png(file);
            ASSERT_TRUE(decoded.ok()) << c.bpp << ": " << error_text(decoded);
            EXPECT_EQ(decoded->pixels.to_vector(), expected) << c.bpp << " bytes per pixel";
        }
    }
}

TEST(PngDecode, DamagedImageDataDecodesAsLibpngDecides) {
    std::vector<Bytes> rows(6, Bytes(12));
    Bytes expected;
    for (size_t y = 0; y < rows.size(); ++y) {
        for (size_t i = 0; i < 12; ++i) rows[y][i] = static_cast<uint8_t>(i * 31 + y * 7);
        expected.insert(expected.end(), rows[y].begin(), rows[y].end());
    }
    const Bytes stream = zlib_compress(filtered_rows(rows, 3));
    auto file_with = [&](const Bytes& idat) {
        return PngBuilder().ihdr(4, 6, 8, 2).chunk("IDAT", idat).iend().bytes();
    };

    Bytes wrong_adler = stream;
    wrong_adler.back() ^= 1;
    Bytes trailing = stream;
    trailing.insert(trailing.end(), {1, 2, 3});
    auto decoded = decode_png(file_with(trailing));  // bytes after the stream: libpng warns only
    ASSERT_TRUE(decoded.ok()) << error_text(decoded);
    EXPECT_EQ(decoded->pixels.to_vector(), expected);
    EXPECT_EQ(error_text(decode_png(file_with(wrong_adler))), "PNG cannot load data");

    Bytes bad_crc = file_with(stream);
    bad_crc[bad_crc.size() - 13] ^= 1;  // the IDAT chunk's CRC, before IEND's 12 bytes
    Bytes bad_filter = stream;
    {
        Bytes raw = filtered_rows(rows, 3);
        raw[13 * 2] = 9;  // the third row's filter byte
        bad_filter = zlib_compress(raw);
    }
    EXPECT_EQ(error_text(decode_png(bad_crc)), "PNG cannot load data");
    EXPECT_EQ(error_text(decode_png(file_with(bad_filter))), "PNG cannot load data");
}

// How a row reader inflates: on the calling thread alone, or ahead on a pool.
struct InflateAhead {
    std::shared_ptr<ThreadPool> pool;
    uint64_t chunk_bytes = 0;
    uint64_t ahead_bytes = PngRowReader::kInflateAheadBytes;
};

// The rows of a file read in bands, or none when the reader is refused or fails.
std::optional<Bytes> rows_in_bands(const Bytes& file, uint32_t band, const InflateAhead& ahead = {}) {
    PngDecoder decoder(file);
    auto reader = decoder.row_reader();
    if (!reader) return std::nullopt;
    if (ahead.pool) reader->inflate_ahead_on(ahead.pool, ahead.chunk_bytes, ahead.ahead_bytes);
    const PngInfo info = *decoder.read_info();
    Bytes out;
    for (uint32_t y = 0; y < info.height; y += band) {
        const bool read = reader->read_rows(std::min(band, info.height - y), [&](const uint8_t* row) {
            out.insert(out.end(), row, row + info.row_bytes);
        });
        if (!read) return std::nullopt;
    }
    if (!reader->finish()) return std::nullopt;
    return out;
}

TEST(PngDecode, RowsInBandsAreTheDecodedRows) {
    uint32_t seed = 99;
    const uint32_t width = 29, height = 13;
    std::vector<Bytes> rows(height, Bytes(width * 4));
    Bytes expected;
    for (auto& row : rows) {
        for (auto& v : row) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        expected.insert(expected.end(), row.begin(), row.end());
    }
    const Bytes stream = zlib_compress(filtered_rows(rows, 4));
    // The image data in chunks of 1 and 5 bytes after an empty one: the inflater reads
    // ahead across chunks, and the checksum lies in several.
    auto split = [&](size_t step, const Bytes& data) {
        PngBuilder file;
        file.ihdr(width, height, 8, 6).chunk("IDAT", {});
        for (size_t at = 0; at < data.size(); at += step)
            file.chunk("IDAT", Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + step)));
        return file.iend().bytes();
    };
    const Bytes whole = PngBuilder().ihdr(width, height, 8, 6).chunk("IDAT", stream).iend().bytes();
    for (uint32_t band : {1u, 4u, 13u})
        for (const Bytes& file : {whole, split(1, stream), split(5, stream)})
            EXPECT_EQ(rows_in_bands(file, band), expected) << band;

    // What the whole-image path hands to libpng, the reader refuses or fails on.
    Bytes trailing = stream, wrong_adler = stream, truncated(stream.begin(), stream.end() - 9);
    trailing.insert(trailing.end(), {1, 2, 3});
    wrong_adler.back() ^= 1;
    // Stream headers zlib refuses: a preset dictionary, a wrong check, a method other
    // than deflate.
    Bytes dictionary = stream, wrong_check = stream, method = stream;
    dictionary[1] = static_cast<uint8_t>((dictionary[1] & 0xC0) | 0x20);
    dictionary[1] = static_cast<uint8_t>(dictionary[1] + 31 - ((dictionary[0] << 8) | dictionary[1]) % 31);
    wrong_check[1] ^= 1;
    method[0] = static_cast<uint8_t>((method[0] & 0xF0) | 9);
    method[1] = static_cast<uint8_t>((method[1] & 0xE0) + 31 - ((method[0] << 8) | (method[1] & 0xE0)) % 31);
    for (const Bytes& idat : {trailing, wrong_adler, truncated, dictionary, wrong_check, method}) {
        EXPECT_FALSE(rows_in_bands(PngBuilder().ihdr(width, height, 8, 6).chunk("IDAT", idat).iend().bytes(), 4));
        EXPECT_FALSE(rows_in_bands(split(1, idat), 4));
    }
    EXPECT_FALSE(rows_in_bands(PngBuilder().ihdr(width, height, 8, 6, 1).chunk("IDAT", stream).iend().bytes(), 4));
}

// Chunks inflated ahead on a pool of one or two workers (or taken back by the reader
// when the pool has not started them) give the same rows, and the same failures, as
// inflating on the calling thread; a reader dropped part way waits for its chunk.
TEST(PngDecode, RowsInflatedAheadOnAPoolAreTheDecodedRows) {
    uint32_t seed = 7;
    const uint32_t width = 23, height = 41;
    std::vector<Bytes> rows(height, Bytes(width * 3));
    Bytes expected;
    for (auto& row : rows) {
        for (auto& v : row) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        expected.insert(expected.end(), row.begin(), row.end());
    }
    const Bytes filtered = filtered_rows(rows, 3);
    const Bytes stream = zlib_compress(filtered);
    auto file_with = [&](const Bytes& idat) {
        return PngBuilder().ihdr(width, height, 8, 2).chunk("IDAT", idat).iend().bytes();
    };
    Bytes truncated(stream.begin(), stream.end() - 9), wrong_adler = stream, bad_filter;
    wrong_adler.back() ^= 1;
    {
        Bytes raw = filtered;
        raw[(width * 3 + 1) * 30] = 9;  // row 30's filter byte, in a later chunk
        bad_filter = zlib_compress(raw);
    }
    const uint64_t stride = width * 3 + 1;
    for (std::size_t workers : {1u, 2u}) {
        auto pool = ThreadPool::create(workers);
        ASSERT_TRUE(pool.ok());
        // One row, a few rows, a chunk size that does not divide the height, all rows.
        // Each far ahead as it may go, or at most two chunks waiting (the inflation then
        // stops and starts again as the reader takes them).
        for (uint64_t chunk : {uint64_t{1}, stride * 3, stride * 7 + 5, stride * height}) {
            for (uint64_t far : {uint64_t{0}, PngRowReader::kInflateAheadBytes}) {
                const InflateAhead ahead{*pool, chunk, far};
                for (uint32_t band : {1u, 5u, height}) {
                    EXPECT_EQ(rows_in_bands(file_with(stream), band, ahead), expected)
                            << workers << " " << chunk << " " << far << " " << band;
                }
                for (const Bytes& idat : {truncated, wrong_adler, bad_filter})
                    EXPECT_FALSE(rows_in_bands(file_with(idat), 4, ahead)) << workers << " " << chunk << " " << far;
            }
        }
        for (int i = 0; i < 20; ++i) {
            const Bytes file = file_with(stream);
            PngDecoder decoder(file);
            auto reader = decoder.row_reader();
            ASSERT_TRUE(reader);
            reader->inflate_ahead_on(*pool, stride * 2);
            Bytes got;
            ASSERT_TRUE(
                    reader->read_rows(3, [&](const uint8_t* row) { got.insert(got.end(), row, row + stride - 1); }));
            EXPECT_EQ(got, Bytes(expected.begin(), expected.begin() + (stride - 1) * 3));
        }
    }
}

// A zlib header may declare a window under 32 KiB; a stream whose distances reach past
// it is refused, whichever path reads it.
TEST(PngDecode, DistancesPastTheDeclaredWindowAreRefused) {
    // Rows of 200 random grey bytes, filter 0, each repeating the row 804 bytes back.
    uint32_t seed = 7;
    Bytes raw;
    for (int y = 0; y < 12; ++y) {
        raw.push_back(0);
        for (int x = 0; x < 200; ++x) {
            if (y < 4) seed = seed * 1103515245u + 12345u;
            raw.push_back(y < 4 ? static_cast<uint8_t>(seed >> 24) : raw[raw.size() - 804]);
        }
    }
    Bytes expected;
    for (int y = 0; y < 12; ++y)
        expected.insert(expected.end(), raw.begin() + y * 201 + 1, raw.begin() + y * 201 + 201);
    const Bytes stream = zlib_compress(raw);
    auto with_window = [&](unsigned cinfo) {
        Bytes s = stream;
        s[0] = static_cast<uint8_t>((cinfo << 4) | 8);
        s[1] = static_cast<uint8_t>(s[1] & 0xE0);
        s[1] = static_cast<uint8_t>(s[1] + 31 - ((s[0] << 8) | s[1]) % 31);
        return PngBuilder().ihdr(200, 12, 8, 0).chunk("IDAT", s).iend().bytes();
    };
    for (unsigned cinfo : {7u, 2u}) {  // 32 KiB and 1 KiB hold the distances
        auto decoded = decode_png(with_window(cinfo));
        ASSERT_TRUE(decoded.ok()) << cinfo;
        EXPECT_EQ(decoded->pixels.to_vector(), expected) << cinfo;
    }
    EXPECT_EQ(rows_in_bands(with_window(7), 5), expected);
    for (unsigned cinfo : {0u, 1u}) {  // 256 and 512 bytes do not
        EXPECT_EQ(error_text(decode_png(with_window(cinfo))), "PNG cannot load data") << cinfo;
        EXPECT_FALSE(rows_in_bands(with_window(cinfo), 5)) << cinfo;
    }
}

TEST(PngDecode, Failures) {
    const Bytes good = rgb_png(rgb_1x1());
    Bytes cut = PngBuilder().ihdr(64, 64, 8, 2).idat_rows(std::vector<Bytes>(64, Bytes(192, 7))).iend().bytes();
    cut.resize(cut.size() - 40);  // inside IDAT
    Bytes bad_iccp_profile = rgb_png(rgb_1x1().iccp(Bytes(200, 1)));
    struct Case {
        const char* name;
        Bytes file;
        std::string text;
    };
    const Case cases[] = {
            {"signature only", Bytes(kPngSignature.begin(), kPngSignature.end()),
             "Internal error: Could not read PNG info"},
            {"not a PNG", Bytes(40, 'x'), "Internal error: Could not read PNG info"},
            {"empty", {}, "Internal error: Could not read PNG info"},
            {"frame before the image",
             rgb_png(rgb_1x1().chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}).chunk("fcTL", Bytes(26, 0))),
             "Internal error: PNGs with frames are not yet supported"},
            {"cut inside IDAT", cut, "PNG cannot load data"},
            {"iCCP not a profile", bad_iccp_profile, "ICC Profile corrupted"},
            // 100000 x 100000 RGBA16 is 80 GB: refused before anything is allocated.
            {"too large", PngBuilder().ihdr(100000, 100000, 16, 6).idat_rows({{}}).iend().bytes(),
             "PNG cannot load data"},
            {"unknown critical chunk", rgb_png(rgb_1x1().chunk("ABCD", {1})),
             "Internal error: Could not read PNG info"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(decode_png(c.file)), c.text) << c.name;

    // A default image outside the animation (acTL, then the frames after IDAT) is a still.
    Bytes still = rgb_1x1()
                          .chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0})
                          .idat_rows({{1, 2, 3}})
                          .chunk("fcTL", Bytes(26, 0))
                          .iend()
                          .bytes();
    EXPECT_EQ(error_text(decode_png(still)), "ok");
    EXPECT_EQ(error_text(decode_png(good)), "ok");
}

TEST(PngDecode, FailedDecoderStaysFailed) {
    Bytes cut = PngBuilder().ihdr(8, 8, 8, 0).idat_rows(std::vector<Bytes>(8, Bytes(8, 1))).iend().bytes();
    cut.resize(cut.size() - 20);
    PngDecoder decoder(cut);
    ASSERT_TRUE(decoder.read_info().ok());
    EXPECT_EQ(decoder.decode().error().code(), ErrorCode::PngCannotLoadData);
    EXPECT_EQ(decoder.read_info().error().code(), ErrorCode::PngCannotLoadData);
    EXPECT_EQ(decoder.decode().error().code(), ErrorCode::PngCannotLoadData);
    const Bytes zeros(8, 0);  // the decoder reads from the caller's bytes: keep them alive
    PngDecoder bad(zeros);
    EXPECT_FALSE(bad.read_info().ok());
    EXPECT_EQ(bad.decode().error().to_string(), "Internal error: Could not read PNG info");
}

TEST(PngDecode, TinyLimitsAreHonoured) {
    PngLimits limits;
    limits.max_image_bytes = 3 * 8 * 8 - 1;
    const Bytes file = PngBuilder().ihdr(8, 8, 8, 2).idat_rows(std::vector<Bytes>(8, Bytes(24, 1))).iend().bytes();
    EXPECT_EQ(decode_png(file, limits).error().code(), ErrorCode::PngCannotLoadData);
    limits.max_image_bytes += 1;
    EXPECT_TRUE(decode_png(file, limits).ok());
    // A decompressed iCCP over the chunk limit is passed over.
    PngLimits chunk_limit;
    chunk_limit.max_chunk_bytes = 100;
    auto d = decode_png(rgb_png(rgb_1x1().iccp(ICCProfile::s_rgb().bytes())), chunk_limit);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d->info.color.icc_profile);
}

TEST(PngEncode, RoundTripsPixelsAndColourChunks) {
    struct Case {
        const char* name;
        uint8_t depth;
        PngWriteColorType type;
        PngColorInfo color;
    };
    PngColorInfo srgb;
    srgb.srgb_intent = 0;
    PngColorInfo icc;
    icc.icc_profile = ICCProfile::display_p3();
    PngColorInfo chrm;
    chrm.gamma = 50000;
    chrm.chromaticities = {31270, 32900, 66000, 33000, 30000, 60000, 15000, 6000};
    PngColorInfo read_srgb = srgb;  // as read from a file with sRGB and cHRM chunks
    read_srgb.gamma = 45455;
    read_srgb.chromaticities = kSrgbChrm;
    const Case cases[] = {
            {"rgba8 sRGB", 8, PngWriteColorType::RGBA, srgb},
            {"rgba16 ICC", 16, PngWriteColorType::RGBA, icc},
            {"rgb16 cHRM", 16, PngWriteColorType::RGB, chrm},
            {"grey8 plain", 8, PngWriteColorType::Grayscale, {}},
            {"rgb8 as read", 8, PngWriteColorType::RGB, read_srgb},
    };
    for (const Case& c : cases) {
        const int channels = c.type == PngWriteColorType::Grayscale ? 1 : c.type == PngWriteColorType::RGB ? 3 : 4;
        PngWriteInfo w{5, 3, c.depth, c.type, c.color};
        Bytes rows(5 * 3 * channels * (c.depth / 8));
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 13 + 5);
        auto encoded = encode_png(w, rows);
        ASSERT_TRUE(encoded.ok()) << c.name;
        auto d = decode_png(*encoded);
        ASSERT_TRUE(d.ok()) << c.name;
        EXPECT_EQ(d->pixels.to_vector(), rows) << c.name;  // 16-bit samples stay big-endian
        EXPECT_EQ(d->info.bit_depth, c.depth);
        PngColorInfo expected = c.color;
        if (expected.srgb_intent) expected.gamma = 45455;  // what a reader of sRGB keeps
        EXPECT_EQ(d->info.color, expected) << c.name;
    }
    // Out of range sizes and short rows fail as writes.
    EXPECT_EQ(encode_png({0, 1, 8, PngWriteColorType::RGBA, {}}, {}).error().to_string(), "Png write failed");
    EXPECT_EQ(encode_png({2, 2, 8, PngWriteColorType::RGBA, {}}, Bytes(15)).error().code(), ErrorCode::PngWriteFailure);
}

// The inflated image data of a PNG file: its IDAT chunks joined and inflated.
Bytes inflated_idat(const Bytes& png) {
    Bytes stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length =
                (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
            stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
        at += 12 + length;
    }
    Bytes out(1 << 24);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, stream.data(), stream.size()), Z_OK);
    out.resize(size);
    return out;
}

void append_to(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng writing the same rows with its defaults: the oracle for the filter choices.
Bytes libpng_encoded(uint32_t width, uint32_t height, int depth, int type, const Bytes& rows, size_t row_bytes) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append_to, nullptr);
    png_set_IHDR(png, info, width, height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows.data() + y * row_bytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngEncode, StripsOnAnyNumberOfThreadsGiveOneFileWithLibpngsFilters) {
    struct Case {
        const char* name;
        uint32_t width, height;
        uint8_t depth;
        PngWriteColorType type;
    };
    // Several strips each; the narrow one has strips of many rows.
    const Case cases[] = {
            {"rgba16", 301, 700, 16, PngWriteColorType::RGBA},
            {"rgb8", 257, 1500, 8, PngWriteColorType::RGB},
            {"grey8 narrow", 3, 200000, 8, PngWriteColorType::Grayscale},
            {"rgba8 one row", 40, 1, 8, PngWriteColorType::RGBA},
    };
    for (const Case& c : cases) {
        const size_t channels = c.type == PngWriteColorType::Grayscale ? 1 : c.type == PngWriteColorType::RGB ? 3 : 4;
        const size_t row_bytes = c.width * channels * (c.depth / 8);
        Bytes rows(row_bytes * c.height);
        // Ramps, flat runs and noise, so that every filter wins somewhere.
        uint32_t seed = 7;
        for (uint32_t y = 0; y < c.height; ++y)
            for (size_t i = 0; i < row_bytes; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const uint8_t noise = (y / 50) % 3 == 0 ? static_cast<uint8_t>(seed >> 29) : 0;
                const uint8_t ramp = (y / 50) % 3 == 2 ? 90 : static_cast<uint8_t>(i / channels + y * 3);
                rows[y * row_bytes + i] = static_cast<uint8_t>(ramp + noise);
            }
        PngWriteInfo w{c.width, c.height, c.depth, c.type, {}};
        auto one = encode_png(w, rows, 1);
        ASSERT_TRUE(one.ok()) << c.name;
        for (unsigned threads : {2u, 3u, 8u}) {
            auto many = encode_png(w, rows, threads);
            ASSERT_TRUE(many.ok()) << c.name;
            EXPECT_EQ(*many, *one) << c.name << " on " << threads << " threads";
        }
        // Handed over in bands of whole strips, each written at once, begun and then ended,
        // or begun while the band before is still open (two at most, each ended in turn):
        // the same file, and no band's rows read after its end.
        enum class Banding { Whole, Halves, Overlapped };
        for (uint32_t strips_per_band : {1u, 3u}) {
            for (Banding banding : {Banding::Whole, Banding::Halves, Banding::Overlapped}) {
                const std::string what = std::string(c.name) + " in bands of " + std::to_string(strips_per_band) +
                                         " strips, " +
                                         (banding == Banding::Whole    ? "whole"
                                          : banding == Banding::Halves ? "halves"
                                                                       : "overlapped");
                auto writer = PngWriter::make(w, 3);
                ASSERT_TRUE(writer.ok()) << what;
                const uint32_t band = writer->strip_rows() * strips_per_band;
                std::deque<std::pair<uint32_t, uint32_t>> open;  // bands whose rows may be read
                std::mutex open_mutex;
                std::deque<PngRowSource> sources;
                for (uint32_t first = 0; first < c.height; first += band) {
                    const uint32_t count = std::min(band, c.height - first);
                    {
                        std::lock_guard lock(open_mutex);
                        open.emplace_back(first, first + count);
                    }
                    sources.push_back([&, first, count](uint32_t from, uint32_t n, uint8_t* out) {
                        std::lock_guard lock(open_mutex);
                        const bool inside = from >= first && from + n <= first + count;
                        const bool live =
                                std::find(open.begin(), open.end(), std::pair(first, first + count)) != open.end();
                        EXPECT_TRUE(inside && live) << what << ": rows " << from << "+" << n << " read";
                        std::memcpy(out, rows.data() + from * row_bytes, n * row_bytes);
                        return true;
                    });
                    auto end_oldest = [&] {
                        ASSERT_TRUE(writer->end_rows().ok()) << what;
                        std::lock_guard lock(open_mutex);
                        open.pop_front();
                        sources.pop_front();
                    };
                    if (banding == Banding::Whole) {
                        ASSERT_TRUE(writer->write_rows(first, count, sources.back()).ok()) << what;
                        std::lock_guard lock(open_mutex);
                        open.pop_front();
                        sources.pop_front();
                        continue;
                    }
                    ASSERT_TRUE(writer->begin_rows(first, count, sources.back()).ok()) << what;
                    EXPECT_FALSE(writer->begin_rows(first, count, sources.back()).ok()) << what;
                    if (sources.size() == 2 && first + count < c.height) {
                        const PngRowSource third = sources.back();
                        EXPECT_FALSE(
                                writer->begin_rows(first + count, std::min(band, c.height - first - count), third).ok())
                                << what << ": a third band begun";
                    }
                    if (banding == Banding::Halves || sources.size() == 2) end_oldest();
                    if (banding == Banding::Overlapped && first + count == c.height) end_oldest();
                }
                EXPECT_FALSE(writer->end_rows().ok()) << what << ": no band begun";
                auto banded = std::move(*writer).finish();
                ASSERT_TRUE(banded.ok()) << what;
                EXPECT_EQ(std::move(*banded).take(), *one) << what;
            }
        }
        // On a shared pool, written from one of its workers: a pool of one worker (the
        // writer's helpers queue behind it) finishes as well, with the same file.
        for (std::size_t workers : {1u, 2u}) {
            auto pool = ThreadPool::create(workers);
            ASSERT_TRUE(pool.ok());
            auto written = (*pool)->spawn([](PngWriteInfo info, const Bytes& rows, size_t row_bytes,
                                             std::shared_ptr<ThreadPool> pool) -> Task<Result<Bytes>> {
                                      auto writer = PngWriter::make(info, 4, std::move(pool));
                                      if (!writer.ok()) co_return writer.error();
                                      auto rows_written = writer->write_rows(
                                              0, info.height, [&](uint32_t from, uint32_t n, uint8_t* out) {
                                                  std::memcpy(out, rows.data() + from * row_bytes, n * row_bytes);
                                                  return true;
                                              });
                                      if (!rows_written.ok()) co_return rows_written.error();
                                      auto file = std::move(*writer).finish();
                                      if (!file.ok()) co_return file.error();
                                      co_return std::move(*file).take();
                                  }(w, rows, row_bytes, *pool))
                                   .wait();
            ASSERT_TRUE(written.ok()) << c.name;
            EXPECT_EQ(*written, *one) << c.name << " on a pool of " << workers;
        }
        auto decoded = decode_png(*one);
        ASSERT_TRUE(decoded.ok()) << c.name;
        EXPECT_EQ(decoded->pixels.to_vector(), rows) << c.name;
        const Bytes reference = libpng_encoded(c.width, c.height, c.depth, static_cast<int>(c.type), rows, row_bytes);
        ASSERT_FALSE(reference.empty()) << c.name;
        EXPECT_EQ(inflated_idat(*one), inflated_idat(reference)) << c.name;  // the same filter on every row
        // Compressed in pieces by another deflate, about as small as libpng's.
        EXPECT_LT(one->size(), reference.size() * 104 / 100 + 64) << c.name;
    }
}

// A writer dropped between beginning a band and ending it: no strip is started after, and
// the strips being deflated finish before it is gone, so the rows they read may go then.
TEST(PngEncode, AWriterDroppedMidBandWaitsForItsStrips) {
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.ok());
    const PngWriteInfo info{300, 400, 16, PngWriteColorType::RGBA, {}};
    const std::size_t row_bytes = 300 * 8;
    for (int round = 0; round < 4; ++round) {
        auto rows = std::make_unique<Bytes>(row_bytes * 400);
        for (std::size_t i = 0; i < rows->size(); ++i) (*rows)[i] = static_cast<std::uint8_t>(i * 13 + round);
        std::atomic<int> reading{0};
        const PngRowSource source = [&](uint32_t from, uint32_t n, uint8_t* out) {
            ++reading;
            std::memcpy(out, rows->data() + from * row_bytes, n * row_bytes);
            --reading;
            return true;
        };
        {
            auto writer = PngWriter::make(info, 4, *pool);
            ASSERT_TRUE(writer.ok());
            ASSERT_TRUE(writer->begin_rows(0, 400, source).ok());
        }
        EXPECT_EQ(reading.load(), 0);
        rows.reset();  // read by no strip any more (AddressSanitizer would say)
    }
}

TEST(PngEncode, ColourInfoForRenderedProfiles) {
    RGBColorSpace near = png_srgb_color_space();
    near.red_x = 0.645f;
    RGBColorSpace far = png_srgb_color_space();
    far.red_x = 0.66f;
    auto a = PngColorInfo::for_profile(ColorProfile::rgb_color_space(near));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->srgb_intent, 0);
    EXPECT_FALSE(a->gamma);
    // Other primaries are written as gAMA and cHRM and read back as the same profile.
    auto b = PngColorInfo::for_profile(ColorProfile::rgb_color_space(far));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->chromaticities, (std::array<uint32_t, 8>{31270, 32900, 66000, 33000, 30000, 60000, 15000, 6000}));
    EXPECT_EQ(b->gamma, 45455u);
    EXPECT_EQ(b->color_profile(), ColorProfile::rgb_color_space(far));
    EXPECT_EQ(PngColorInfo::for_profile(ColorProfile::png_srgb())->srgb_intent, 0);
    EXPECT_EQ(PngColorInfo::for_profile(ColorProfile::icc(ICCProfile::bt_2020()))->icc_profile, ICCProfile::bt_2020());
    EXPECT_EQ(PngColorInfo::for_profile(ColorProfile::oklaba()).error().to_string(), "OkLab cannot be used");
    EXPECT_EQ(PngColorInfo::for_profile(ColorProfile::xyz()).error().to_string(), "XYZ cannot be used");
    EXPECT_EQ(PngColorInfo::for_profile(ColorProfile::lms()).error().to_string(), "LMS cannot be used");
}

TEST(PngEncode, FloatChannelsToSixteenBits) {
    struct Case {
        float v;
        uint16_t expected;
    };
    for (const Case c : {Case{-1.0f, 0}, Case{0.0f, 0}, Case{1.0f, 65535}, Case{2.0f, 65535},
                         Case{0.5f, 32768},  // 32767.5 rounds away from zero
                         Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{1.0f / 65535.0f, 1}})
        EXPECT_EQ(unorm16_from_float(c.v), c.expected) << c.v;
    // Halves as read back: little-endian, padded rows; out big-endian without padding.
    Bytes halves(256, 0);
    const uint16_t in[4] = {0x3C00, 0x3800, 0xBC00, 0x4000};  // 1.0, 0.5, -1.0, 2.0
    for (int i = 0; i < 4; ++i) {
        halves[2 * i] = in[i] & 0xFF;
        halves[2 * i + 1] = in[i] >> 8;
    }
    EXPECT_EQ(rgba16_rows_from_halves(halves, 1, 1, 256), (Bytes{0xFF, 0xFF, 0x80, 0x00, 0, 0, 0xFF, 0xFF}));
    // Every half float, NaNs and infinities included, as the float path converts it.
    Bytes all(65536 * 2);
    for (uint32_t h = 0; h < 65536; ++h) {
        all[2 * h] = h & 0xFF;
        all[2 * h + 1] = static_cast<uint8_t>(h >> 8);
    }
    const Bytes out = rgba16_rows_from_halves(all, 16384, 1, 65536 * 2);
    for (uint32_t h = 0; h < 65536; ++h) {
        const uint16_t expected = unorm16_from_float(half_to_float(static_cast<uint16_t>(h)));
        ASSERT_EQ(out[2 * h] << 8 | out[2 * h + 1], expected) << "half " << h;
    }
}

TEST(PngEncode, HalvesThroughAMapPerChannel) {
    // Red negated, green kept, blue to 0.5, alpha to 1: each channel's samples come from its map.
    std::vector<uint16_t> maps(4 * 65536);
    for (uint32_t h = 0; h < 65536; ++h) {
        maps[h] = static_cast<uint16_t>(h ^ 0x8000);
        maps[65536 + h] = static_cast<uint16_t>(h);
        maps[2 * 65536 + h] = 0x3800;
        maps[3 * 65536 + h] = 0x3C00;
    }
    const std::unique_ptr<HalfSampleTables> tables =
            half_sample_tables(std::span<const uint16_t, 4 * 65536>(maps.data(), maps.size()));
    // Two rows of two texels, rows padded to 256 bytes.
    Bytes halves(512, 0);
    const uint16_t in[2][8] = {{0xBC00, 0x3800, 0x0000, 0x0000, 0x3C00, 0x7C00, 0x4000, 0x3400},
                               {0x8001, 0x0001, 0x7E00, 0xFC00, 0xB800, 0xFBFF, 0x3C00, 0x0000}};
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 8; ++i) {
            halves[256 * y + 2 * i] = in[y][i] & 0xFF;
            halves[256 * y + 2 * i + 1] = in[y][i] >> 8;
        }
    }
    Bytes out(2 * 2 * 8);
    rgba16_rows_from_halves_into(halves, 2, 2, 256, out.data(), *tables);
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 8; ++i) {
            const int c = i % 4;
            const uint16_t mapped = maps[std::size_t(c) * 65536 + in[y][i]];
            const uint16_t expected = unorm16_from_float(half_to_float(mapped));
            EXPECT_EQ(out[16 * y + 2 * i] << 8 | out[16 * y + 2 * i + 1], expected) << y << " " << i;
        }
    }
}

TEST(Crashers, EveryFileFailsOrDecodesCleanly) {
    // Inputs that once crashed a reader; each must now end in a value or an error.
    DIR* dir = opendir(DL_CODEC_CRASHERS_DIR);
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".bin") continue;
        auto bytes = read_file_bytes(std::string(DL_CODEC_CRASHERS_DIR) + "/" + name);
        ASSERT_TRUE(bytes.ok()) << name;
        (void)decode_png(*bytes);
        (void)decode_jpeg(*bytes);
        ++files;
    }
    closedir(dir);
    EXPECT_GT(files, 0);
}

TEST(ReadFile, MissingFileFailsToOpen) {
    EXPECT_EQ(read_file_bytes("/nonexistent/file.png").error().to_string(), "Failed to open the file");
    EXPECT_EQ(read_file_bytes("/").error().code(), ErrorCode::FileOpenFailed);
    const std::string fifo = ::testing::TempDir() + "png_test_fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_file_bytes(fifo).error().code(), ErrorCode::FileOpenFailed);  // at once, no writer needed
    ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace dl::codec

namespace dl::codec {
namespace {

TEST(PngEncode, OnlyRgbProfilesAreEmbedded) {
    Bytes cmyk = ICCProfile::s_rgb().bytes();
    std::memcpy(cmyk.data() + 16, "CMYK", 4);
    auto profile = ICCProfile::create(cmyk);
    ASSERT_TRUE(profile.ok());
    PngColorInfo info;
    info.icc_profile = *profile;
    EXPECT_FALSE(png_can_embed(info));
    EXPECT_EQ(PngColorInfo::for_profile(ColorProfile::icc(*profile)).error().code(), ErrorCode::InternalUnexpected);
    info.icc_profile = ICCProfile::s_rgb();
    EXPECT_TRUE(png_can_embed(info));
    EXPECT_TRUE(png_can_embed(PngColorInfo{}));
}

}  // namespace
}  // namespace dl::codec
