#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <random>
#include <string>

#include "codec/png_filter.h"
#include "codec_fixtures.h"

namespace dl::codec {
namespace {

using namespace dl::test;

// The filters as the PNG standard writes them.
uint8_t predictor(int type, int a, int b, int c) {
    switch (type) {
        case 1: return static_cast<uint8_t>(a);
        case 2: return static_cast<uint8_t>(b);
        case 3: return static_cast<uint8_t>((a + b) / 2);
        case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
        }
        default: return 0;
    }
}

// Every filter's row written out and scored; the lowest score wins, the earlier filter on
// a tie. `scores` receives the five scores.
Bytes reference_filtered(const Bytes& row, const Bytes& prev, size_t bpp, std::array<uint64_t, 5>& scores) {
    Bytes best;
    for (int type = 0; type < 5; ++type) {
        Bytes out{static_cast<uint8_t>(type)};
        uint64_t score = 0;
        for (size_t i = 0; i < row.size(); ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
            const auto v = static_cast<uint8_t>(row[i] - predictor(type, a, prev[i], c));
            out.push_back(v);
            score += v < 128 ? v : 256 - v;
        }
        scores[type] = score;
        if (type == 0 || score < scores[best[0]]) best = std::move(out);
    }
    return best;
}

// Rows of an image that make each filter win somewhere and filters tie: zeros, constants
// (extreme bytes among them), copies of the row above, ramps across and down, bytes drawn
// from 0, 1, 127, 128, 129, 254 and 255, noise, and rows made so that Average or Paeth
// predicts them exactly or nearly (Paeth exactly below extreme bytes and below noise, so
// that every way of its choice is taken).
std::vector<Bytes> test_rows(size_t bpp, size_t width, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t n = bpp * width;
    const uint8_t extremes[] = {0, 1, 127, 128, 129, 254, 255};
    std::vector<Bytes> rows;
    Bytes prev(n, 0);
    for (int y = 0; y < 30; ++y) {
        Bytes row(n);
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            const auto noise = static_cast<uint8_t>(rng() % 5);
            int v = 0;
            switch (y % 15) {
                case 0: v = 0; break;
                case 1: v = extremes[y % 7]; break;
                case 2: v = b; break;
                case 3: v = b + 1; break;
                case 4: v = static_cast<int>((i / bpp) * (y + 1) + i % bpp * 40); break;
                case 5: v = extremes[rng() % 7]; break;
                case 6: v = predictor(4, a, b, c); break;
                case 7: v = static_cast<int>(rng()); break;
                case 8: v = predictor(4, a, b, c); break;
                case 9: v = b + static_cast<int>(i / bpp) % 7; break;
                case 10: v = predictor(3, a, b, c); break;
                case 11: v = predictor(4, a, b, c) + noise; break;
                case 12: v = b + noise - 2; break;
                case 13: v = predictor(3, a, b, c) + noise; break;
                default: v = 255 - static_cast<int>(i % 3) * 127; break;
            }
            row[i] = static_cast<uint8_t>(v);
        }
        rows.push_back(row);
        prev = std::move(row);
    }
    return rows;
}

void append_to(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng writing `rows` with its defaults into `file`; nothing in this frame has a
// destructor, as libpng may jump out of it.
bool libpng_write(Bytes* file, const std::vector<Bytes>* rows, size_t bpp) {
    const int depth = bpp == 2 || bpp >= 6 ? 16 : 8;
    const int channels = static_cast<int>(bpp) / (depth / 8);
    const int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, file, append_to, nullptr);
    png_set_IHDR(png, info, static_cast<uint32_t>((*rows)[0].size() / bpp), static_cast<uint32_t>(rows->size()), depth,
                 type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (size_t y = 0; y < rows->size(); ++y) png_write_row(png, (*rows)[y].data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// libpng's filtered rows for the same image: its IDAT chunks inflated.
Bytes libpng_filtered(const std::vector<Bytes>& rows, size_t bpp) {
    Bytes file;
    if (!libpng_write(&file, &rows, bpp)) return {};
    Bytes stream;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                                (uint32_t{file[at + 2]} << 8) | file[at + 3];
        if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0)
            stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
        at += 12 + length;
    }
    Bytes filtered(rows.size() * (rows[0].size() + 1));
    uLongf size = filtered.size();
    if (uncompress(filtered.data(), &size, stream.data(), stream.size()) != Z_OK || size != filtered.size()) return {};
    return filtered;
}

TEST(PngFilter, EveryRowFilteredAsThePlainReferenceAndLibpngChoose) {
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 40; ++w) widths.push_back(w);
    widths.push_back(4500);
    std::array<int, 5> wins{};
    int ties = 0, ties_without_none = 0, rows_checked = 0;
    for (size_t bpp : {1, 2, 3, 4, 6, 8}) {
        for (size_t width : widths) {
            SCOPED_TRACE("bpp " + std::to_string(bpp) + ", width " + std::to_string(width));
            const std::vector<Bytes> rows = test_rows(bpp, width, static_cast<uint32_t>(bpp * 1000 + width));
            const size_t n = bpp * width;
            Bytes expected_image;
            for (size_t y = 0; y < rows.size(); ++y) {
                SCOPED_TRACE("row " + std::to_string(y));
                // Each row in a buffer of its own size, so that a sanitizer sees any access
                // beyond it.
                const Bytes prev = y > 0 ? rows[y - 1] : Bytes(n, 0);
                std::array<uint64_t, 5> scores{};
                const Bytes expected = reference_filtered(rows[y], prev, bpp, scores);
                Bytes fast(n + 1), plain(n + 1);
                filter_png_row(rows[y].data(), prev.data(), n, bpp, fast.data());
                filter_png_row_plain(rows[y].data(), prev.data(), n, bpp, plain.data());
                ASSERT_EQ(fast, expected);
                ASSERT_EQ(plain, expected);
                expected_image.insert(expected_image.end(), expected.begin(), expected.end());
                ++wins[expected[0]];
                ++rows_checked;
                int lowest = 0;
                for (uint64_t s : scores) lowest += s == scores[expected[0]];
                ties += lowest > 1;
                ties_without_none += lowest > 1 && expected[0] > 0;
            }
            // libpng tries only None and Up on an image one pixel wide; the writer all five.
            if (width > 1) {
                ASSERT_EQ(libpng_filtered(rows, bpp), expected_image);
            }
        }
    }
    EXPECT_EQ(rows_checked, 6 * 41 * 30);
    // The table reaches every filter and ties, between None and others and among others.
    for (int type = 0; type < 5; ++type) EXPECT_GT(wins[type], 500) << "filter " << type;
    EXPECT_GT(ties, 1000);
    EXPECT_GT(ties_without_none, 1000);
}

}  // namespace
}  // namespace dl::codec
