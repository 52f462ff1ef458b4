#include "codec/png.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "codec/deflate_blocks.h"
#include "codec/half.h"
#include "kit/byte_blocks.h"
#include "kit/async/task.h"
#include "kit/async/thread_pool.h"
#include "kit/local_files.h"

namespace dl::codec {

namespace {

// The chunks read raw, in the order of the table handed to libpng.
constexpr png_byte kRawChunks[] = "iCCP\0sRGB\0gAMA\0cHRM\0tRNS\0acTL\0fcTL";
constexpr int kRawChunkCount = 7;

[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint8_t samples_per_pixel(ColorType type) {
    switch (type) {
        case ColorType::Grayscale:
        case ColorType::Palette: return 1;
        case ColorType::GrayscaleAlpha: return 2;
        case ColorType::RGB: return 3;
        default: return 4;
    }
}

// libpng calls. Each function that can be jumped out of holds only raw pointers and
// plain values in its frame, and nothing with a destructor runs between its setjmp and
// the library calls.
bool fenced_read_info(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    return true;
}

bool fenced_read_rows(png_structp png, png_infop info, uint8_t* pixels, uint64_t row_bytes, uint32_t height) {
    if (setjmp(png_jmpbuf(png))) return false;
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != row_bytes) return false;
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) png_read_row(png, pixels + y * row_bytes, nullptr);
    return true;
}

struct ByteSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void read_from_source(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<ByteSource*>(png_get_io_ptr(png));
    if (length > src->size - src->pos) png_error(png, "read past the end of the data");
    std::memcpy(out, src->data + src->pos, length);
    src->pos += length;
}

// Inflates a zlib stream of at most `limit` bytes; none when corrupt or larger.
std::optional<std::vector<uint8_t>> inflate_limited(std::span<const uint8_t> in, uint64_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    std::vector<uint8_t> out;
    std::optional<std::vector<uint8_t>> result;
    try {
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
        uint8_t chunk[16384];
        for (;;) {
            zs.next_out = chunk;
            zs.avail_out = sizeof chunk;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            const size_t produced = sizeof chunk - zs.avail_out;
            if (out.size() + produced > limit) break;
            out.insert(out.end(), chunk, chunk + produced);
            if (rc == Z_STREAM_END) {
                result = std::move(out);
                break;
            }
            if (rc != Z_OK) break;
            if (produced == 0 && zs.avail_in == 0) break;  // truncated stream
        }
    } catch (const std::bad_alloc&) {
        result.reset();
    }
    inflateEnd(&zs);
    return result;
}

// The profile bytes of an iCCP chunk: a name of 1 to 79 bytes, a zero byte, compression
// method 0 and a zlib stream. None when malformed.
std::optional<std::vector<uint8_t>> iccp_profile_bytes(std::span<const uint8_t> chunk, uint64_t limit) {
    const size_t name_end = std::find(chunk.begin(), chunk.end(), 0) - chunk.begin();
    if (name_end == 0 || name_end > 79 || name_end + 2 > chunk.size()) return std::nullopt;
    if (chunk[name_end + 1] != 0) return std::nullopt;
    return inflate_limited(chunk.subspan(name_end + 2), limit);
}

// The bytes of an iCCP chunk for a profile, named "ICC Profile".
std::optional<std::vector<uint8_t>> iccp_chunk(const std::vector<uint8_t>& profile) {
    static constexpr char kName[] = "ICC Profile";
    uLongf bound = compressBound(static_cast<uLong>(profile.size()));
    std::vector<uint8_t> out(sizeof kName + 1 + bound);
    std::memcpy(out.data(), kName, sizeof kName);  // with its zero byte
    out[sizeof kName] = 0;                         // compression method
    if (compress2(out.data() + sizeof kName + 1, &bound, profile.data(), static_cast<uLong>(profile.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return std::nullopt;
    out.resize(sizeof kName + 1 + bound);
    return out;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Colour information

ColorProfile PngColorInfo::color_profile() const {
    if (icc_profile) return ColorProfile::icc(*icc_profile);
    if (srgb_intent) return ColorProfile::png_srgb();
    if (chromaticities && gamma) {
        const auto& c = *chromaticities;
        auto f = [](uint32_t v) { return static_cast<float>(v) / 100000.0f; };
        RGBColorSpace space;
        space.white_x = f(c[0]);
        space.white_y = f(c[1]);
        space.red_x = f(c[2]);
        space.red_y = f(c[3]);
        space.green_x = f(c[4]);
        space.green_y = f(c[5]);
        space.blue_x = f(c[6]);
        space.blue_y = f(c[7]);
        space.gamma = f(*gamma);
        return ColorProfile::rgb_color_space(space);
    }
    return ColorProfile::png_srgb();
}

bool png_can_embed(const PngColorInfo& color) {
    if (!color.icc_profile) return true;
    const auto& b = color.icc_profile->bytes();
    return b.size() >= 20 && std::memcmp(b.data() + 16, "RGB ", 4) == 0;
}

Result<PngColorInfo> PngColorInfo::for_profile(const ColorProfile& profile) {
    PngColorInfo info;
    switch (profile.kind()) {
        case ColorProfile::Kind::RGBColorSpace: {
            const RGBColorSpace& s = *profile.as_rgb_color_space();
            const RGBColorSpace& srgb = png_srgb_color_space();
            const float ours[8] = {s.red_x, s.red_y, s.green_x, s.green_y, s.blue_x, s.blue_y, s.white_x, s.white_y};
            const float theirs[8] = {srgb.red_x,  srgb.red_y,  srgb.green_x, srgb.green_y,
                                     srgb.blue_x, srgb.blue_y, srgb.white_x, srgb.white_y};
            bool same = true;
            for (int i = 0; i < 8; ++i) same = same && std::fabs(ours[i] - theirs[i]) <= 0.01f;
            if (same) {
                info.srgb_intent = 0;
                return info;
            }
            // Other primaries travel as gAMA and cHRM, which a reader turns back into the
            // same chromaticity profile.
            auto scaled = [](float v) -> std::optional<uint32_t> {
                const double x = std::round(static_cast<double>(v) * 100000.0);
                if (!(x >= 0.0 && x <= 4294967295.0)) return std::nullopt;
                return static_cast<uint32_t>(x);
            };
            const float order[8] = {s.white_x, s.white_y, s.red_x, s.red_y, s.green_x, s.green_y, s.blue_x, s.blue_y};
            std::array<uint32_t, 8> chrm{};
            for (int i = 0; i < 8; ++i) {
                const auto v = scaled(order[i]);
                if (!v) return Error::InternalUnexpected("A chromaticity outside 0..42949 cannot be written to PNG");
                chrm[i] = *v;
            }
            const auto g = scaled(s.gamma);
            if (!g || *g == 0) return Error::InternalUnexpected("A gamma outside 0..42949 cannot be written to PNG");
            info.chromaticities = chrm;
            info.gamma = *g;
            return info;
        }
        case ColorProfile::Kind::ICC:
            info.icc_profile = *profile.as_icc();
            // Rendered images are in RGB; a grey or CMYK profile never goes into a PNG.
            if (!png_can_embed(info)) return Error::InternalUnexpected("Only RGB ICC profiles can be written to PNG");
            return info;
        case ColorProfile::Kind::PNGSRGB: info.srgb_intent = 0; return info;
        case ColorProfile::Kind::OkLabA: return Error::OkLabCannotBeUsed();
        case ColorProfile::Kind::XYZ: return Error::XYZCannotBeUsed();
        case ColorProfile::Kind::LMS: return Error::LMSCannotBeUsed();
        case ColorProfile::Kind::Unmanaged: return info;
    }
    return Error::InternalUnexpected("unknown colour profile kind");
}

// ---------------------------------------------------------------------------------------
// Decoding

namespace {

// Reverses the filter of one row in place: `row` holds the filtered bytes, `prev` the
// row above unfiltered (zeros above the first row).
template <size_t Bpp>
bool unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp_runtime) {
    const size_t bpp = Bpp ? Bpp : bpp_runtime;
    switch (filter) {
        case 0: return true;
        case 1:
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            return true;
        case 3:
            for (size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
            for (size_t i = bpp; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + ((unsigned{row[i - bpp]} + prev[i]) >> 1));
            return true;
        case 4:
            for (size_t i = 0; i < bpp && i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
            for (size_t i = bpp; i < n; ++i) {
                const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                row[i] = static_cast<uint8_t>(row[i] + predictor);
            }
            return true;
        default: return false;
    }
}

template <size_t Bpp>
bool unfilter_rows(uint8_t* data, uint64_t row_bytes, uint32_t height, size_t bpp) {
    // Row y's filtered bytes sit at y * (row_bytes + 1) + 1 behind their filter byte, and
    // move down to y * row_bytes, ahead of every byte still to be read.
    std::vector<uint8_t> zeros(row_bytes, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t filter = data[y * (row_bytes + 1)];
        uint8_t* row = data + y * row_bytes;
        std::memmove(row, data + y * (row_bytes + 1) + 1, row_bytes);
        const uint8_t* prev = y == 0 ? zeros.data() : row - row_bytes;
        if (!unfilter_row<Bpp>(filter, row, prev, row_bytes, bpp)) return false;
    }
    return true;
}

// The image data of a plain, well-formed file, decoded without libpng: the IDAT chunks
// from `first_idat` on, each with its CRC checked, inflated in one call (the stream's
// adler32 checked), unfiltered in place. False, with `pixels` left unspecified, at
// anything unusual (a CRC or stream error, a stream shorter or longer than the rows,
// bytes after it, an unknown filter): libpng then reads the file as it always has.
bool inflate_rows_directly(std::span<const uint8_t> file, size_t first_idat, const PngInfo& header, uint8_t* pixels,
                           uint64_t capacity) {
    if (header.interlaced || header.height == 0) return false;
    std::vector<std::span<const uint8_t>> parts;
    size_t at = first_idat;
    uint64_t compressed = 0;
    while (file.size() - at >= 12 && std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
        const uint32_t length = be32(file.data() + at);
        if (length > file.size() - at - 12) return false;
        const uint8_t* type_and_data = file.data() + at + 4;
        if (libdeflate_crc32(0, type_and_data, size_t{length} + 4) != be32(type_and_data + 4 + length)) return false;
        parts.emplace_back(type_and_data + 4, length);
        compressed += length;
        at += size_t{length} + 12;
    }
    if (parts.empty()) return false;
    std::vector<uint8_t> joined;
    std::span<const uint8_t> stream = parts.front();
    if (parts.size() > 1) {
        joined.reserve(compressed);
        for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
        stream = joined;
    }
    // A stream whose header declares a window under 32 KiB may reach further back than
    // it: libpng judges it.
    if (stream.empty() || (stream[0] >> 4) < 7) return false;
    const uint64_t filtered = (header.row_bytes + 1) * header.height;
    if (filtered > capacity) return false;
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return false;
    size_t used_in = 0, produced = 0;
    if (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), pixels, filtered, &used_in,
                                      &produced) != LIBDEFLATE_SUCCESS ||
        used_in != stream.size() || produced != filtered)
        return false;
    const unsigned bits = unsigned{samples_per_pixel(header.color_type)} * header.bit_depth;
    const size_t bpp = std::max(1u, bits / 8);
    switch (bpp) {
        case 1: return unfilter_rows<1>(pixels, header.row_bytes, header.height, bpp);
        case 3: return unfilter_rows<3>(pixels, header.row_bytes, header.height, bpp);
        case 4: return unfilter_rows<4>(pixels, header.row_bytes, header.height, bpp);
        case 6: return unfilter_rows<6>(pixels, header.row_bytes, header.height, bpp);
        case 8: return unfilter_rows<8>(pixels, header.row_bytes, header.height, bpp);
        default: return unfilter_rows<0>(pixels, header.row_bytes, header.height, bpp);
    }
}

// The IDAT chunks from `first_idat` on, each with its CRC checked; none at a bad CRC
// or a chunk reaching past the file.
std::optional<std::vector<std::span<const uint8_t>>> idat_parts(std::span<const uint8_t> file, size_t first_idat) {
    std::vector<std::span<const uint8_t>> parts;
    size_t at = first_idat;
    while (file.size() - at >= 12 && std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
        const uint32_t length = be32(file.data() + at);
        if (length > file.size() - at - 12) return std::nullopt;
        const uint8_t* type_and_data = file.data() + at + 4;
        if (libdeflate_crc32(0, type_and_data, size_t{length} + 4) != be32(type_and_data + 4 + length))
            return std::nullopt;
        parts.emplace_back(type_and_data + 4, length);
        at += size_t{length} + 12;
    }
    return parts;
}

using UnfilterRow = bool (*)(uint8_t, uint8_t*, const uint8_t*, size_t, size_t);

UnfilterRow unfilter_for(size_t bpp) {
    switch (bpp) {
        case 1: return unfilter_row<1>;
        case 3: return unfilter_row<3>;
        case 4: return unfilter_row<4>;
        case 6: return unfilter_row<6>;
        case 8: return unfilter_row<8>;
        default: return unfilter_row<0>;
    }
}

}  // namespace

struct PngRowReader::State {
    std::vector<std::span<const uint8_t>> parts;
    size_t next_part = 0;
    z_stream z{};
    bool z_open = false;
    bool failed = false;
    uint64_t row_bytes = 0;
    size_t bpp = 1;
    uint32_t rows_left = 0;      // rows not yet handed over
    uint32_t rows_inflated = 0;  // rows not yet inflated
    UnfilterRow unfilter = nullptr;
    // Rows inflated a chunk at a time (each its filter byte and bytes), so that zlib
    // writes long runs; the next row to hand over, and the row above the chunk's first
    // unfiltered (zeros above the first row).
    std::vector<uint8_t> chunk;
    uint32_t chunk_rows = 0, chunk_next = 0, chunk_capacity = 0;
    std::vector<uint8_t> previous;

    ~State() {
        if (z_open) inflateEnd(&z);
    }

    // Inflates exactly `size` bytes into `out`; false at an error or an early end.
    bool inflate_into(uint8_t* out, uint64_t size) {
        z.next_out = out;
        z.avail_out = static_cast<uInt>(size);
        while (z.avail_out > 0) {
            if (z.avail_in == 0) {
                if (next_part == parts.size()) return false;
                const auto part = parts[next_part++];
                z.next_in = const_cast<Bytef*>(part.data());
                z.avail_in = static_cast<uInt>(part.size());
                continue;
            }
            const int status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_STREAM_END) return z.avail_out == 0;
            if (status != Z_OK) return false;
        }
        return true;
    }
};

PngRowReader::PngRowReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRowReader::PngRowReader(PngRowReader&&) noexcept = default;
PngRowReader& PngRowReader::operator=(PngRowReader&&) noexcept = default;
PngRowReader::~PngRowReader() = default;

bool PngRowReader::read_rows(uint32_t count, const std::function<void(const uint8_t* row)>& visit) {
    State& s = *state_;
    if (s.failed || count > s.rows_left) {
        s.failed = true;
        return false;
    }
    const uint64_t stride = s.row_bytes + 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (s.chunk_next == s.chunk_rows) {
            const uint32_t rows = std::min(s.chunk_capacity, s.rows_inflated);
            if (!s.inflate_into(s.chunk.data(), stride * rows)) {
                s.failed = true;
                return false;
            }
            s.rows_inflated -= rows;
            s.chunk_rows = rows;
            s.chunk_next = 0;
        }
        uint8_t* row = s.chunk.data() + stride * s.chunk_next;
        const uint8_t* above = s.chunk_next == 0 ? s.previous.data() : row - stride + 1;
        if (!s.unfilter(row[0], row + 1, above, s.row_bytes, s.bpp)) {
            s.failed = true;
            return false;
        }
        visit(row + 1);
        if (++s.chunk_next == s.chunk_rows) std::memcpy(s.previous.data(), row + 1, s.row_bytes);
        --s.rows_left;
    }
    return true;
}

bool PngRowReader::finish() {
    State& s = *state_;
    if (s.failed || s.rows_left != 0) return false;
    // The stream must end right after the rows (its adler32 checked by zlib), and the
    // image data right after the stream.
    uint8_t extra = 0;
    s.z.next_out = &extra;
    s.z.avail_out = 1;
    for (;;) {
        if (s.z.avail_in == 0 && s.next_part < s.parts.size()) {
            const auto part = s.parts[s.next_part++];
            s.z.next_in = const_cast<Bytef*>(part.data());
            s.z.avail_in = static_cast<uInt>(part.size());
        }
        const int status = inflate(&s.z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK || s.z.avail_out == 0) return false;
        if (s.z.avail_in == 0 && s.next_part == s.parts.size()) return false;
    }
    if (s.z.avail_out == 0 || s.z.avail_in != 0) return false;
    for (size_t i = s.next_part; i < s.parts.size(); ++i)
        if (!s.parts[i].empty()) return false;
    return true;
}

struct PngDecoder::State {
    ByteSource source;
    PngLimits limits;
    png_structp png = nullptr;
    png_infop info = nullptr;
    enum class Stage { Fresh, InfoRead, Decoded, Failed } stage = Stage::Fresh;
    std::optional<PngInfo> header;
    std::optional<Error> failure;
};

PngDecoder::PngDecoder(std::span<const uint8_t> bytes, PngLimits limits) : state_(new State{}) {
    state_->source = {bytes.data(), bytes.size(), 0};
    state_->limits = limits;
}

PngDecoder::~PngDecoder() {
    if (state_->png) png_destroy_read_struct(&state_->png, state_->info ? &state_->info : nullptr, nullptr);
    delete state_;
}

Result<PngInfo> PngDecoder::read_info() {
    State& s = *state_;
    if (s.stage == State::Stage::Failed) return *s.failure;
    if (s.header) return *s.header;
    auto fail = [&](Error e) -> Error {
        s.stage = State::Stage::Failed;
        s.failure = e;
        return e;
    };
    const Error unreadable = Error::InternalUnexpected("Could not read PNG info");

    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (!s.png) return fail(unreadable);
    s.info = png_create_info_struct(s.png);
    if (!s.info) return fail(unreadable);
    // Sizes are judged here, against our own limits; libpng's defaults are lower.
    png_set_user_limits(s.png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(s.png, static_cast<png_alloc_size_t>(s.limits.max_chunk_bytes + 1024));
    // Every ancillary chunk but the ones read raw is skipped unread, so libpng applies no
    // colour rules of its own.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_ALWAYS, kRawChunks, kRawChunkCount);
    png_set_read_fn(s.png, &s.source, read_from_source);
    if (!fenced_read_info(s.png, s.info)) return fail(unreadable);

    PngInfo h;
    png_uint_32 w = 0, ht = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(s.png, s.info, &w, &ht, &depth, &type, &interlace, nullptr, nullptr);
    h.width = w;
    h.height = ht;
    h.bit_depth = static_cast<uint8_t>(depth);
    h.interlaced = interlace != PNG_INTERLACE_NONE;
    switch (type) {
        case PNG_COLOR_TYPE_GRAY: h.color_type = ColorType::Grayscale; break;
        case PNG_COLOR_TYPE_RGB: h.color_type = ColorType::RGB; break;
        case PNG_COLOR_TYPE_PALETTE: h.color_type = ColorType::Palette; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: h.color_type = ColorType::GrayscaleAlpha; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: h.color_type = ColorType::RGBAlpha; break;
        default: return fail(unreadable);
    }
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(s.png, s.info, &palette, &entries) == PNG_INFO_PLTE && palette) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < entries; ++i) {
            bytes.push_back(palette[i].red);
            bytes.push_back(palette[i].green);
            bytes.push_back(palette[i].blue);
        }
        h.palette = std::move(bytes);
    }

    // The raw chunks, in file order; the first of each kind counts.
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(s.png, s.info, &chunks);
    bool framed = false, have_iccp = false, have_srgb = false;
    std::optional<std::vector<uint8_t>> iccp;
    for (int i = 0; i < count; ++i) {
        const std::string_view name(reinterpret_cast<const char*>(chunks[i].name), 4);
        const std::span<const uint8_t> data(chunks[i].data, chunks[i].size);
        if (name == "fcTL") {
            framed = true;
        } else if (name == "iCCP" && !have_iccp) {
            have_iccp = true;
            iccp = iccp_profile_bytes(data, s.limits.max_chunk_bytes);
        } else if (name == "sRGB" && !have_srgb) {
            have_srgb = true;
            if (data.size() == 1 && data[0] <= 3) h.color.srgb_intent = data[0];
        } else if (name == "gAMA" && !h.color.gamma) {
            if (data.size() == 4 && be32(data.data()) != 0) h.color.gamma = be32(data.data());
        } else if (name == "cHRM" && !h.color.chromaticities) {
            if (data.size() == 32) {
                std::array<uint32_t, 8> c{};
                for (int k = 0; k < 8; ++k) c[k] = be32(data.data() + 4 * k);
                h.color.chromaticities = c;
            }
        } else if (name == "tRNS" && !h.transparency) {
            h.transparency = std::vector<uint8_t>(data.begin(), data.end());
        }
    }
    if (h.color.srgb_intent) h.color.gamma = 45455;
    if (framed) return fail(Error::InternalUnexpected("PNGs with frames are not yet supported"));
    if (iccp) {
        auto profile = ICCProfile::create(std::move(*iccp));
        if (!profile.ok()) return fail(profile.error());
        h.color.icc_profile = std::move(*profile);
    }
    const uint64_t bits_per_row = uint64_t{samples_per_pixel(h.color_type)} * h.bit_depth * h.width;
    h.row_bytes = (bits_per_row + 7) / 8;
    s.header = h;
    s.stage = State::Stage::InfoRead;
    return h;
}

Result<DecodedPng> PngDecoder::decode() {
    State& s = *state_;
    if (s.stage == State::Stage::Failed) return *s.failure;
    if (s.stage == State::Stage::Decoded) {
        // The rows have been read: a second decode would need the data again.
        s.stage = State::Stage::Failed;
        s.failure = Error::PngCannotLoadData();
        return *s.failure;
    }
    auto header = read_info();
    if (!header.ok()) return header.error();
    auto fail = [&]() -> Error {
        s.stage = State::Stage::Failed;
        s.failure = Error::PngCannotLoadData();
        return *s.failure;
    };
    const PngInfo& h = *header;
    uint64_t total = 0;
    if (__builtin_mul_overflow(h.row_bytes, uint64_t{h.height}, &total) || total > s.limits.max_image_bytes)
        return fail();
    DecodedPng out;
    // Room for the rows with their filter bytes, which the direct path inflates in place.
    auto buffer = PixelBuffer::zeroed(total + h.height);
    if (!buffer) return fail();
    out.pixels = std::move(*buffer);
    // libpng has read up to the first IDAT chunk's header.
    const std::span<const uint8_t> file(s.source.data, s.source.size);
    const bool direct =
            s.source.pos >= 8 && inflate_rows_directly(file, s.source.pos - 8, h, out.pixels.data(), out.pixels.size());
    if (!direct && !fenced_read_rows(s.png, s.info, out.pixels.data(), h.row_bytes, h.height)) return fail();
    out.pixels.shrink_to(total);
    s.stage = State::Stage::Decoded;
    out.info = h;
    return out;
}

std::optional<PngRowReader> PngDecoder::row_reader() {
    State& s = *state_;
    if (s.stage != State::Stage::Fresh && s.stage != State::Stage::InfoRead) return std::nullopt;
    auto header = read_info();
    if (!header.ok()) return std::nullopt;
    const PngInfo& h = *header;
    uint64_t total = 0;
    if (h.interlaced || h.height == 0 || h.row_bytes == 0 ||
        __builtin_mul_overflow(h.row_bytes, uint64_t{h.height}, &total) || total > s.limits.max_image_bytes ||
        h.row_bytes + 1 > UINT32_MAX || s.source.pos < 8)
        return std::nullopt;
    // libpng has read up to the first IDAT chunk's header.
    auto parts = idat_parts(std::span<const uint8_t>(s.source.data, s.source.size), s.source.pos - 8);
    if (!parts) return std::nullopt;
    // A window under 32 KiB is libpng's to judge, as in the whole-image path.
    const auto first = std::find_if(parts->begin(), parts->end(), [](const auto& part) { return !part.empty(); });
    if (first == parts->end() || ((*first)[0] >> 4) < 7) return std::nullopt;
    auto state = std::make_unique<PngRowReader::State>();
    state->parts = std::move(*parts);
    if (inflateInit2(&state->z, 15) != Z_OK) return std::nullopt;
    state->z_open = true;
    state->row_bytes = h.row_bytes;
    const unsigned bits = unsigned{samples_per_pixel(h.color_type)} * h.bit_depth;
    state->bpp = std::max(1u, bits / 8);
    state->unfilter = unfilter_for(state->bpp);
    state->rows_left = h.height;
    state->rows_inflated = h.height;
    // Chunks of about 1 MiB of filtered rows, at least one row.
    constexpr uint64_t kChunkBytes = uint64_t{1} << 20;
    state->chunk_capacity =
            static_cast<uint32_t>(std::min<uint64_t>(h.height, std::max<uint64_t>(1, kChunkBytes / (h.row_bytes + 1))));
    state->chunk.assign((h.row_bytes + 1) * state->chunk_capacity, 0);
    state->previous.assign(h.row_bytes, 0);
    return PngRowReader(std::move(state));
}

Result<DecodedPng> decode_png(std::span<const uint8_t> bytes, PngLimits limits) {
    PngDecoder decoder(bytes, limits);
    return decoder.decode();
}

bool has_png_signature(std::span<const uint8_t> bytes) {
    return bytes.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

// ---------------------------------------------------------------------------------------
// Encoding

namespace {

void put_chunk(std::vector<uint8_t>& out, const char* name, const uint8_t* data, size_t size) {
    const size_t at = out.size();
    put_be32(out, static_cast<uint32_t>(size));
    out.insert(out.end(), name, name + 4);
    if (size > 0) out.insert(out.end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, out.data() + at + 4, size + 4);
    put_be32(out, static_cast<uint32_t>(crc));
}

void put_chunk(ByteBlocks& out, const char* name, const uint8_t* data, size_t size) {
    uint8_t head[8];
    for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> (24 - 8 * i));
    std::memcpy(head + 4, name, 4);
    uLong crc = crc32_z(crc32(0L, Z_NULL, 0), head + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    uint8_t tail[4];
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(static_cast<uint32_t>(crc) >> (24 - 8 * i));
    out.append(head, 8);
    out.append(data, size);
    out.append(tail, 4);
}

// The filter heuristic of libpng's default (all five filters tried per row): each filtered
// row scored by the sum of its bytes read as signed magnitudes; the smallest wins, the
// earlier filter on a tie. `row` and `prev` are raw rows (`prev` zeros above the first);
// `out` receives the filter byte and the filtered row.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out, uint8_t* scratch) {
    auto mag = [](uint8_t v) -> uint64_t { return v < 128 ? v : 256u - v; };
    uint8_t* best = out + 1;
    uint8_t* trial = scratch;
    uint8_t best_type = 0;
    uint64_t best_sum = 0;
    for (size_t i = 0; i < n; ++i) {
        best[i] = row[i];
        best_sum += mag(row[i]);
    }
    auto consider = [&](uint8_t type, auto&& predict) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t v = static_cast<uint8_t>(row[i] - predict(i));
            trial[i] = v;
            sum += mag(v);
        }
        if (sum < best_sum) {
            best_sum = sum;
            best_type = type;
            std::swap(best, trial);
        }
    };
    consider(1, [&](size_t i) -> uint8_t { return i >= bpp ? row[i - bpp] : 0; });
    consider(2, [&](size_t i) -> uint8_t { return prev[i]; });
    consider(3,
             [&](size_t i) -> uint8_t { return static_cast<uint8_t>(((i >= bpp ? row[i - bpp] : 0) + prev[i]) / 2); });
    consider(4, [&](size_t i) -> uint8_t {
        const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        const int p = b - c, q = a - c;
        const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
        return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    });
    out[0] = best_type;
    if (best != out + 1) std::memcpy(out + 1, best, n);
}

// Rows per compressed strip: a fixed amount of filtered bytes, so that the file does not
// depend on how many threads wrote it.
constexpr uint64_t kStripBytes = 256 * 1024;
// Rows handed over at once by a band-fed writer: enough strips to keep every thread busy.
constexpr uint64_t kBandBytes = 16 * 1024 * 1024;
// The compression level: zlib's and libpng's default.
constexpr int kDeflateLevel = 6;

struct Strip {
    std::vector<uint8_t> deflated;
    uLong adler = 1;
    uint64_t filtered_bytes = 0;
    bool ok = false;
};

// One compressor per thread, with the buffers it reuses from strip to strip.
struct StripCompressor {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
    std::vector<uint8_t> raw, filtered, scratch;  // rows, filtered rows, a trial filter row
    std::vector<uint8_t> inflated;                // room for checking a strip
    StripCompressor() = default;
    StripCompressor(const StripCompressor&) = delete;
    StripCompressor& operator=(const StripCompressor&) = delete;
    ~StripCompressor() { libdeflate_free_compressor(compressor); }
};

// A complete raw deflate stream becomes a piece that more pieces may follow, as zlib's full
// flush leaves it: the final-block flag of its last block cleared, then an empty stored
// block that ends it on a byte boundary. The block boundaries are found by stepping over
// the stream's codes, which also checks that it stands for exactly `size` bytes; zlib's
// inflate, stopping at every block boundary, finds them should that ever refuse it.
std::optional<DeflateBlockEnds> block_ends_by_inflating(const std::vector<uint8_t>& deflated, uint64_t size,
                                                        std::vector<uint8_t>& inflated) {
    try {
        inflated.resize(std::max<uint64_t>(size, 1));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<uint8_t*>(deflated.data());
    z.avail_in = static_cast<uInt>(deflated.size());
    z.next_out = inflated.data();
    z.avail_out = static_cast<uInt>(inflated.size());
    DeflateBlockEnds ends;
    bool ended = false;
    int rc = Z_OK;
    while (rc == Z_OK) {
        rc = inflate(&z, Z_BLOCK);
        if (rc == Z_OK && (z.data_type & 128) != 0) {  // at a block boundary
            const int unused = z.data_type & 7;        // bits left in the last byte taken
            const uint64_t taken = deflated.size() - z.avail_in;
            const DeflateBitPosition at{unused > 0 ? taken - 1 : taken, unused > 0 ? 8 - unused : 0};
            if ((z.data_type & 64) != 0) {  // the last block has just ended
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

bool continue_after(std::vector<uint8_t>& deflated, uint64_t size, std::vector<uint8_t>& inflated) {
    std::optional<DeflateBlockEnds> ends = find_deflate_block_ends(deflated, size);
    if (!ends) ends = block_ends_by_inflating(deflated, size, inflated);
    if (!ends) return false;
    const auto [last_header_byte, last_header_bit] = ends->last_block;
    const auto [end_byte, end_bit] = ends->end;
    deflated[last_header_byte] &= static_cast<uint8_t>(~(1u << last_header_bit));
    // The empty stored block: three zero bits of header, zeros to the byte boundary, then
    // its length 0 and the length's complement.
    if (end_bit > 0) deflated[end_byte] &= static_cast<uint8_t>((1u << end_bit) - 1);
    if (end_bit == 0 || end_bit > 5) deflated.push_back(0);
    deflated.insert(deflated.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

// Filters and deflates rows [first, last) as one piece of the image's zlib stream: a raw
// deflate of the filtered rows, continued by the next strip's piece unless it holds the
// last row. The row above the first comes from `row_above` when given, else from `source`.
Strip deflate_strip(const PngRowSource& source, const uint8_t* row_above, uint64_t row_bytes, size_t bpp,
                    uint32_t first, uint32_t last, uint32_t height, StripCompressor& c, std::vector<uint8_t> buffer) {
    Strip strip;
    strip.deflated = std::move(buffer);
    if (c.compressor == nullptr) return strip;
    const uint64_t filtered_bytes = uint64_t{last - first} * (row_bytes + 1);
    try {
        c.raw.resize((uint64_t{last - first} + 1) * row_bytes);
        c.filtered.resize(filtered_bytes);
        c.scratch.resize(row_bytes);
    } catch (const std::bad_alloc&) {
        return strip;
    }
    // The row above the strip, then its rows; above the first row of the image, zeros.
    uint8_t* rows = c.raw.data() + row_bytes;
    if (first == 0) {
        std::memset(c.raw.data(), 0, row_bytes);
        if (!source(first, last - first, rows)) return strip;
    } else if (row_above != nullptr) {
        std::memcpy(c.raw.data(), row_above, row_bytes);
        if (!source(first, last - first, rows)) return strip;
    } else if (!source(first - 1, last - first + 1, c.raw.data())) {
        return strip;
    }
    for (uint32_t y = first; y < last; ++y) {
        const uint8_t* row = rows + uint64_t{y - first} * row_bytes;
        filter_row(row, row - row_bytes, row_bytes, bpp, c.filtered.data() + uint64_t{y - first} * (row_bytes + 1),
                   c.scratch.data());
    }
    strip.filtered_bytes = filtered_bytes;
    strip.adler = libdeflate_adler32(1, c.filtered.data(), filtered_bytes);
    try {
        strip.deflated.resize(libdeflate_deflate_compress_bound(c.compressor, filtered_bytes));
    } catch (const std::bad_alloc&) {
        return strip;
    }
    const size_t size = libdeflate_deflate_compress(c.compressor, c.filtered.data(), filtered_bytes,
                                                    strip.deflated.data(), strip.deflated.size());
    if (size == 0) return strip;
    strip.deflated.resize(size);
    strip.ok = last == height || continue_after(strip.deflated, filtered_bytes, c.inflated);
    return strip;
}

uint64_t channel_count(PngWriteColorType type) {
    return type == PngWriteColorType::Grayscale ? 1 : type == PngWriteColorType::RGB ? 3 : 4;
}

// Compressors with their buffers, kept between files so that each file does not start
// with fresh allocations; at most a few per core are kept.
class CompressorShelf {
public:
    std::unique_ptr<StripCompressor> take() {
        {
            std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                std::unique_ptr<StripCompressor> c = std::move(kept_.back());
                kept_.pop_back();
                return c;
            }
        }
        return std::make_unique<StripCompressor>();
    }
    void give_back(std::unique_ptr<StripCompressor> c) {
        if (!c || c->compressor == nullptr) return;
        std::lock_guard lock(mutex_);
        if (kept_.size() < usable_processor_count() + 2) kept_.push_back(std::move(c));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<StripCompressor>> kept_;
};

CompressorShelf& compressor_shelf() {
    static CompressorShelf* shelf = new CompressorShelf();  // outlives every worker thread
    return *shelf;
}

}  // namespace

struct PngWriter::State {
    PngWriteInfo info;
    uint64_t bpp = 0;
    uint64_t row_bytes = 0;
    uint32_t rows_per_strip = 0;
    uint32_t strips = 0;
    uint32_t rows_written = 0;
    ByteBlocks out;
    std::vector<uint8_t> row_above;  // the last row of the band before
    ThreadPool* pool = nullptr;      // where helpers run; none: the caller deflates alone
    unsigned helpers = 0;            // helpers started per band at most

    // The band being deflated; all under `mutex`.
    std::mutex mutex;
    std::condition_variable idle;  // no strip is being deflated
    const PngRowSource* source = nullptr;
    uint32_t band_first_row = 0;
    uint32_t band_end_strip = 0;
    uint32_t next_strip = 0;
    uint32_t busy = 0;
    bool failed = false;
    std::map<uint32_t, Strip> done;           // deflated, waiting for the strips before them
    std::vector<std::vector<uint8_t>> spare;  // the buffers of joined strips, for the next ones
    uint32_t next_to_join = 0;
    uLong adler = 1;

    // Joins the strips that are next in order into IDAT chunks (under `mutex`).
    void join_ready() {
        for (auto it = done.find(next_to_join); it != done.end(); it = done.find(next_to_join)) {
            Strip& strip = it->second;
            if (next_to_join == 0) {
                strip.deflated.insert(strip.deflated.begin(), {0x78, 0x9C});  // zlib header: deflate, 32 KiB
            }
            adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filtered_bytes));
            if (next_to_join == strips - 1) put_be32(strip.deflated, static_cast<uint32_t>(adler));
            put_chunk(out, "IDAT", strip.deflated.data(), strip.deflated.size());  // may throw
            spare.push_back(std::move(strip.deflated));
            done.erase(it);
            ++next_to_join;
        }
    }

    // Deflates strips of the current band until none is left to start. A helper that
    // starts after its band was finished finds nothing, or helps with the next band.
    void work(StripCompressor& compressor) {
        std::unique_lock lock(mutex);
        while (!failed && next_strip < band_end_strip) {
            const uint32_t i = next_strip++;
            std::vector<uint8_t> buffer;
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
            ++busy;
            const uint32_t first = i * rows_per_strip;
            const uint32_t last =
                    static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + rows_per_strip, info.height));
            const uint8_t* above = first > 0 && first == band_first_row ? row_above.data() : nullptr;
            const PngRowSource& rows = *source;
            lock.unlock();
            Strip strip =
                    deflate_strip(rows, above, row_bytes, bpp, first, last, info.height, compressor, std::move(buffer));
            lock.lock();
            --busy;
            try {
                if (!strip.ok) throw std::bad_alloc();
                done.emplace(i, std::move(strip));
                join_ready();
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            if (busy == 0) idle.notify_all();
        }
    }

    // A helper on the pool: it deflates what is left of the band and returns, never
    // waiting for anything, so that a pool of one worker (the caller's own) cannot hang.
    static Task<void> help(std::shared_ptr<State> state) {
        std::unique_ptr<StripCompressor> compressor = compressor_shelf().take();
        state->work(*compressor);
        compressor_shelf().give_back(std::move(compressor));
        co_return;
    }
};

PngWriter::PngWriter(std::shared_ptr<State> state, std::shared_ptr<ThreadPool> pool)
    : state_(std::move(state)), pool_(std::move(pool)) {}
PngWriter::PngWriter(PngWriter&&) noexcept = default;
PngWriter& PngWriter::operator=(PngWriter&&) noexcept = default;
PngWriter::~PngWriter() = default;

Result<PngWriter> PngWriter::make(const PngWriteInfo& info, unsigned threads, std::shared_ptr<ThreadPool> pool) {
    if ((info.bit_depth != 8 && info.bit_depth != 16) || info.width == 0 || info.height == 0 ||
        info.width > 0x7FFFFFFF || info.height > 0x7FFFFFFF)
        return Error::PngWriteFailure();
    auto s = std::make_shared<State>();
    s->info = info;
    s->bpp = channel_count(info.color_type) * (info.bit_depth / 8);
    s->row_bytes = s->bpp * info.width;
    // A strip's filtered bytes are handed to the compressor in one piece.
    if (s->row_bytes + 1 > kStripBytes * 64) return Error::PngWriteFailure();
    s->rows_per_strip = static_cast<uint32_t>(std::clamp<uint64_t>(kStripBytes / (s->row_bytes + 1), 1, info.height));
    s->strips = static_cast<uint32_t>((uint64_t{info.height} + s->rows_per_strip - 1) / s->rows_per_strip);

    std::vector<uint8_t> out(kPngSignature.begin(), kPngSignature.end());  // up to the image data
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, info.width);
    put_be32(ihdr, info.height);
    ihdr.push_back(info.bit_depth);
    ihdr.push_back(static_cast<uint8_t>(info.color_type));
    ihdr.insert(ihdr.end(), {0, 0, 0});  // deflate, adaptive filtering, no interlace
    put_chunk(out, "IHDR", ihdr.data(), ihdr.size());

    // The colour chunks, right after IHDR so that they carry exactly the image's values:
    // gAMA, then iCCP or else sRGB, then cHRM.
    const PngColorInfo& color = info.color;
    if (color.gamma) {
        std::vector<uint8_t> b;
        put_be32(b, *color.gamma);
        put_chunk(out, "gAMA", b.data(), b.size());
    }
    if (color.icc_profile) {
        auto body = iccp_chunk(color.icc_profile->bytes());
        if (!body) return Error::PngWriteFailure();
        put_chunk(out, "iCCP", body->data(), body->size());
    } else if (color.srgb_intent) {
        const uint8_t intent = *color.srgb_intent;
        put_chunk(out, "sRGB", &intent, 1);
    }
    if (color.chromaticities) {
        std::vector<uint8_t> b;
        for (uint32_t v : *color.chromaticities) put_be32(b, v);
        put_chunk(out, "cHRM", b.data(), b.size());
    }

    try {
        s->out.append(out.data(), out.size());
        s->row_above.resize(s->row_bytes);
    } catch (const std::bad_alloc&) {
        return Error::PngWriteFailure();
    }

    if (threads == 0) threads = static_cast<unsigned>(std::max<std::size_t>(1, usable_processor_count()));
    threads = std::min(threads, s->strips);
    std::shared_ptr<ThreadPool> own_pool;
    if (threads > 1 && !pool) {
        // No pool to share: one of the writer's own for its life. With fewer threads the
        // strips are the same.
        Result<std::shared_ptr<ThreadPool>> made = ThreadPool::create(threads - 1);
        if (made.ok()) own_pool = std::move(made).value();
    }
    ThreadPool* helpers_pool = pool ? pool.get() : own_pool.get();
    if (helpers_pool != nullptr) {
        s->pool = helpers_pool;
        s->helpers = static_cast<unsigned>(std::min<std::size_t>(threads - 1, helpers_pool->size()));
    }
    return PngWriter(std::move(s), pool ? std::move(pool) : std::move(own_pool));
}

uint32_t PngWriter::strip_rows() const { return state_->rows_per_strip; }

uint32_t PngWriter::band_rows() const {
    const uint64_t strips_per_band = std::max<uint64_t>(1, kBandBytes / (state_->rows_per_strip * state_->row_bytes));
    return static_cast<uint32_t>(std::min<uint64_t>(strips_per_band * state_->rows_per_strip, state_->info.height));
}

Result<void> PngWriter::write_rows(uint32_t first, uint32_t count, const PngRowSource& rows) {
    State& s = *state_;
    const uint64_t end = uint64_t{first} + count;
    if (first != s.rows_written || count == 0 || end > s.info.height ||
        (end != s.info.height && count % s.rows_per_strip != 0))
        return Error::PngWriteFailure();
    const auto band_end_strip = static_cast<uint32_t>((end + s.rows_per_strip - 1) / s.rows_per_strip);
    {
        std::lock_guard lock(s.mutex);
        s.source = &rows;
        s.band_first_row = first;
        s.band_end_strip = band_end_strip;
    }
    // Helpers for the strips beyond the caller's first; the caller works as well, then
    // waits only for strips already being deflated.
    const uint32_t band_strips = band_end_strip - s.next_strip;
    const uint32_t helpers = std::min<uint32_t>(s.helpers, band_strips > 0 ? band_strips - 1 : 0);
    for (uint32_t h = 0; h < helpers; ++h) s.pool->spawn_detached(State::help(state_));
    std::unique_ptr<StripCompressor> compressor = compressor_shelf().take();
    s.work(*compressor);
    compressor_shelf().give_back(std::move(compressor));
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.busy == 0; });
    s.source = nullptr;
    if (s.failed) return Error::PngWriteFailure();
    lock.unlock();
    if (end < s.info.height && !rows(static_cast<uint32_t>(end - 1), 1, s.row_above.data()))
        return Error::PngWriteFailure();
    s.rows_written = static_cast<uint32_t>(end);
    return {};
}

Result<ByteBlocks> PngWriter::finish() && {
    State& s = *state_;
    if (s.rows_written != s.info.height || s.next_to_join != s.strips) return Error::PngWriteFailure();
    try {
        put_chunk(s.out, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        return Error::PngWriteFailure();
    }
    return std::move(s.out);
}

Result<std::vector<uint8_t>> encode_png_from_source(const PngWriteInfo& info, const PngRowSource& rows,
                                                    unsigned threads) {
    DL_TRY_ASSIGN(PngWriter writer, PngWriter::make(info, threads));
    DL_TRY(writer.write_rows(0, info.height, rows));
    DL_TRY_ASSIGN(ByteBlocks file, std::move(writer).finish());
    return std::move(file).take();
}

Result<std::vector<uint8_t>> encode_png(const PngWriteInfo& info, std::span<const uint8_t> rows, unsigned threads) {
    const uint64_t channels = info.color_type == PngWriteColorType::Grayscale ? 1
                              : info.color_type == PngWriteColorType::RGB     ? 3
                                                                              : 4;
    const uint64_t row_bytes = channels * (info.bit_depth / 8) * info.width;
    uint64_t total = 0;
    if (__builtin_mul_overflow(row_bytes, uint64_t{info.height}, &total) || total > rows.size())
        return Error::PngWriteFailure();
    return encode_png_from_source(
            info,
            [&](uint32_t first, uint32_t count, uint8_t* out) {
                std::memcpy(out, rows.data() + uint64_t{first} * row_bytes, uint64_t{count} * row_bytes);
                return true;
            },
            threads);
}

uint16_t unorm16_from_float(float v) {
    const float c = std::isnan(v) ? 0.0f : std::min(1.0f, std::max(0.0f, v));
    return static_cast<uint16_t>(std::round(c * 65535.0f));
}

namespace {
// Every half float's 16-bit big-endian sample, as unorm16_from_float gives it.
const std::array<uint16_t, 65536>& big_endian_unorm16_of_halves() {
    static const auto table = [] {
        auto t = std::make_unique<std::array<uint16_t, 65536>>();
        for (uint32_t h = 0; h < 65536; ++h) {
            const uint16_t v = unorm16_from_float(half_to_float(static_cast<uint16_t>(h)));
            const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
            std::memcpy(&(*t)[h], be, 2);
        }
        return t;
    }();
    return *table;
}

template <class Read>
void rgba16_rows(uint32_t width, uint32_t height, uint32_t bytes_per_row, uint32_t texel_bytes,
                 std::span<const uint8_t> src, uint8_t* dst, const Read& read) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = src.data() + uint64_t{y} * bytes_per_row;
        for (uint32_t x = 0; x < width * 4; ++x, dst += 2) {
            const uint16_t v = unorm16_from_float(read(row + uint64_t{x} * (texel_bytes / 4)));
            dst[0] = static_cast<uint8_t>(v >> 8);
            dst[1] = static_cast<uint8_t>(v & 0xFF);
        }
    }
}

float read_float(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
}  // namespace

void rgba16_rows_from_halves_into(std::span<const uint8_t> halves, uint32_t width, uint32_t height,
                                  uint32_t bytes_per_row, uint8_t* out) {
    const std::array<uint16_t, 65536>& table = big_endian_unorm16_of_halves();
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = halves.data() + uint64_t{y} * bytes_per_row;
        for (uint32_t x = 0; x < width * 4; ++x, out += 2) {
            std::memcpy(out, &table[row[2 * x] | (row[2 * x + 1] << 8)], 2);
        }
    }
}

void rgba16_rows_from_floats_into(std::span<const uint8_t> floats, uint32_t width, uint32_t height,
                                  uint32_t bytes_per_row, uint8_t* out) {
    rgba16_rows(width, height, bytes_per_row, 16, floats, out, read_float);
}

std::vector<uint8_t> rgba16_rows_from_halves(std::span<const uint8_t> halves, uint32_t width, uint32_t height,
                                             uint32_t bytes_per_row) {
    std::vector<uint8_t> out(uint64_t{width} * height * 8);
    rgba16_rows_from_halves_into(halves, width, height, bytes_per_row, out.data());
    return out;
}

std::vector<uint8_t> rgba16_rows_from_floats(std::span<const uint8_t> floats, uint32_t width, uint32_t height,
                                             uint32_t bytes_per_row) {
    std::vector<uint8_t> out(uint64_t{width} * height * 8);
    rgba16_rows_from_floats_into(floats, width, height, bytes_per_row, out.data());
    return out;
}

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
    Result<std::vector<uint8_t>> bytes = read_regular_file(path);
    if (!bytes.ok()) return Error::FileOpenFailed();
    return bytes;
}

}  // namespace dl::codec
