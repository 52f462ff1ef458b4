// Fuzz target for the image-file readers: PNG and JPEG decoding (bounded by small limits
// so that every run is quick), the rows of a plain PNG read in bands as the texture upload
// reads them (alone, and inflated ahead on a pool in small chunks), EXIF parsing, the
// pixel expansion for the texture upload with and without a shrink, and PNG writing of
// what decodes.
//
// With libFuzzer (clang, -fsanitize=fuzzer) it is a libFuzzer target; otherwise the
// standalone driver of kit/fuzz/fuzz_driver.h runs it, from the seed files of
// tests/cpp/codec/fuzz_seeds. Add inputs that crashed to tests/cpp/codec/crashers once
// mended.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "codec/exif.h"
#include "codec/jpeg.h"
#include "codec/pixel_expand.h"
#include "codec/png.h"
#include "kit/async/thread_pool.h"
#include "kit/fuzz/fuzz_driver.h"

namespace {

using namespace dl::codec;

// Whether zlib, the inflater behind libpng, takes the file's image data (its first run of
// IDAT chunks joined) as one zlib stream of exactly `size` bytes that ends with the data.
// A Huffman code left incomplete counts as taken: zlib refuses one, the banded reader's
// inflater decodes what its codes say (an over-subscribed code both refuse).
bool zlib_takes_image_data(std::span<const uint8_t> bytes, uint64_t size) {
    std::vector<uint8_t> data;
    bool in_data = false;
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                                uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (length > bytes.size() - at - 12) break;
        const bool idat = std::equal(bytes.begin() + at + 4, bytes.begin() + at + 8, "IDAT");
        if (in_data && !idat) break;
        if (idat) data.insert(data.end(), bytes.begin() + at + 8, bytes.begin() + at + 8 + length);
        in_data = idat;
        at += 12 + uint64_t{length};
    }
    std::vector<uint8_t> out(size + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    bool taken = status == Z_STREAM_END && z.total_out == size && z.avail_in == 0;
    if (status == Z_DATA_ERROR && z.msg != nullptr) {
        const std::string_view message = z.msg;
        taken = message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
                message == "invalid distances set";
    }
    inflateEnd(&z);
    return taken;
}

// Reads the rows of a plain PNG in bands of up to 7 and expands each, as the texture
// upload does; with `pool`, chunks of about 100 bytes are inflated ahead on it. Where the
// whole-image decode gave `whole`, every row read must be the row it gave; image data the
// reader takes whole, zlib must take too. Crashes on a difference.
void exercise_png_rows(std::span<const uint8_t> bytes, const PngLimits& limits, const UploadPixels* whole,
                       const std::shared_ptr<dl::ThreadPool>& pool) {
    PngDecoder decoder(bytes, limits);
    auto info = decoder.read_info();
    if (!info.ok() || uint64_t{info->width} * info->height > (1u << 20)) return;
    std::optional<std::span<const uint8_t>> palette, trns;
    if (info->palette) palette = *info->palette;
    if (info->transparency) trns = *info->transparency;
    auto expansion = png_row_expansion(info->width, info->height, info->color_type, info->bit_depth, palette, trns,
                                       std::nullopt);
    if (!expansion.ok() || !*expansion) return;
    const RowExpansion& rows = **expansion;
    std::optional<PngRowReader> reader = decoder.row_reader();
    if (!reader) return;
    if (pool) reader->inflate_ahead_on(pool, 100, 300);
    const bool comparable = whole != nullptr && whole->format == rows.format && whole->width == rows.width &&
                            whole->height == rows.height && whole->bytes_per_row == rows.bytes_per_row;
    const uint64_t used_bytes = uint64_t{rows.width} * (rows.format == UploadFormat::RGBA8Unorm ? 4 : 8);
    std::vector<uint8_t> out(rows.bytes_per_row);
    uint32_t y = 0;
    while (y < rows.height) {
        const uint32_t count = std::min<uint32_t>(1 + y % 7, rows.height - y);
        const bool read = reader->read_rows(count, [&](const uint8_t* row) {
            rows.expand_row(row, out.data());
            if (comparable && !std::equal(out.begin(), out.begin() + used_bytes,
                                          whole->bytes.begin() + uint64_t{y} * rows.bytes_per_row))
                __builtin_trap();
            ++y;
        });
        if (!read) return;
    }
    if (reader->finish() && !zlib_takes_image_data(bytes, uint64_t{info->height} * (info->row_bytes + 1)))
        __builtin_trap();
}

std::shared_ptr<dl::ThreadPool> fuzz_pool() {
    static const std::shared_ptr<dl::ThreadPool> pool = [] {
        auto made = dl::ThreadPool::create(2);
        return made.ok() ? *made : nullptr;
    }();
    return pool;
}

void exercise_png(std::span<const uint8_t> bytes) {
    PngLimits limits;
    limits.max_image_bytes = 1 << 22;
    limits.max_chunk_bytes = 1 << 20;
    PngDecoder decoder(bytes, limits);
    auto decoded = decoder.decode();
    (void)decoder.decode();  // stays failed, or refuses a second decode
    std::optional<dl::Result<UploadPixels>> expanded;
    if (decoded.ok() && uint64_t{decoded->info.width} * decoded->info.height <= (1u << 20)) {
        const PngInfo& info = decoded->info;
        std::optional<std::span<const uint8_t>> palette, trns;
        if (info.palette) palette = *info.palette;
        if (info.transparency) trns = *info.transparency;
        expanded = expand_png_pixels(decoded->pixels, info.width, info.height, info.color_type, info.bit_depth, palette,
                                     trns, std::nullopt);
        (void)expand_png_pixels(decoded->pixels, info.width, info.height, info.color_type, info.bit_depth, palette,
                                trns, 7u);
    }
    const UploadPixels* whole = expanded && expanded->ok() ? &**expanded : nullptr;
    exercise_png_rows(bytes, limits, whole, nullptr);
    exercise_png_rows(bytes, limits, whole, fuzz_pool());
    if (!decoded.ok()) return;
    const PngInfo& info = decoded->info;
    (void)info.color.color_profile();
    if (!whole) return;
    // Write the expanded pixels back (8-bit RGBA, or halves as 16-bit).
    PngWriteInfo w;
    w.width = whole->width;
    w.height = whole->height;
    w.color = info.color;
    std::vector<uint8_t> rows;
    if (whole->format == UploadFormat::RGBA8Unorm) {
        for (uint32_t y = 0; y < whole->height; ++y)
            rows.insert(rows.end(), whole->bytes.begin() + uint64_t{y} * whole->bytes_per_row,
                        whole->bytes.begin() + uint64_t{y} * whole->bytes_per_row + uint64_t{whole->width} * 4);
    } else {
        w.bit_depth = 16;
        rows = rgba16_rows_from_halves(whole->bytes, whole->width, whole->height, whole->bytes_per_row);
    }
    auto encoded = encode_png(w, rows);
    if (encoded.ok()) (void)decode_png(*encoded, limits);
}

void exercise_jpeg(std::span<const uint8_t> bytes) {
    JpegLimits limits;
    limits.max_image_bytes = 1 << 22;
    JpegDecoder decoder(bytes, limits);
    auto decoded = decoder.decode();
    (void)decoder.decode();
    if (!decoded.ok()) return;
    (void)jpeg_orientation(decoded->info);
    if (decoded->info.icc_profile) (void)dl::ICCProfile::create(*decoded->info.icc_profile);
    (void)expand_rgba8(decoded->pixels, decoded->info.width, decoded->info.height,
                       jpeg_color_type(decoded->info.pixel_format), std::nullopt, 5u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)parse_exif_orientation(bytes);
    if (has_png_signature(bytes))
        exercise_png(bytes);
    else
        exercise_jpeg(bytes);
    return 0;
}

namespace {

// Rewrites the CRC of every complete chunk of a PNG.
void fix_png_crcs(std::vector<uint8_t>& b) {
    if (b.size() < 8 || b[0] != 0x89 || b[1] != 'P') return;
    size_t at = 8;
    while (at + 12 <= b.size()) {
        const uint32_t len =
                (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
        if (len > b.size() - at - 12) return;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, b.data() + at + 4, len + 4));
        for (int i = 0; i < 4; ++i) b[at + 8 + len + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        at += 12 + len;
    }
}

// Overwrites a chunk length, a header field or a marker length with a value near a limit,
// cuts, inserts, removes or repeats bytes; then mends the PNG CRCs so that chunks get read.
void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
    if (b.empty()) b.push_back(0);
    const size_t at = rng() % b.size();
    switch (rng() % 5) {
        case 0: {
            static const uint32_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
            const uint32_t v = values[rng() % std::size(values)];
            for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
            break;
        }
        case 1: b.resize(at); break;  // cut short
        case 2: b.insert(b.begin() + at, static_cast<uint8_t>(rng())); break;
        case 3:
            if (b.size() > 1) b.erase(b.begin() + at);
            break;
        default: {
            const size_t from = rng() % b.size(), len = std::min<size_t>(rng() % 64, b.size() - from);
            std::vector<uint8_t> part(b.begin() + from, b.begin() + from + len);
            b.insert(b.begin() + at, part.begin(), part.end());
            break;
        }
    }
    fix_png_crcs(b);
}

}  // namespace

dl::fuzz::Target dl::fuzz::standalone_target() {
    return {.name = "codec_fuzz",
            .mutate = [](Bytes& input, std::mt19937_64& rng, std::size_t) { mutate(input, rng); }};
}
