#include "codec/png.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <mutex>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "kit/async/task.h"
#include "kit/async/thread_pool.h"
#include "kit/local_files.h"
#include "kit/mapped_bytes.h"

namespace dl::codec {

namespace {

// The chunks libpng knows but must hand over raw, so that it applies no rules of its own
// to them: the colour chunks, tRNS and the animation chunks.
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

// What the chunks before the image data say: for each kind, the first chunk that counts
// (see take). Damaged chunks (a wrong CRC) never reach it.
struct ChunkFacts {
    bool framed = false;
    bool have_srgb = false;
    std::optional<std::vector<uint8_t>> iccp;  // the first iCCP chunk's data
    std::optional<std::vector<uint8_t>> transparency;
    PngColorInfo color;  // gamma, chromaticities and sRGB intent as the chunks state them

    void take(std::string_view name, std::span<const uint8_t> data) {
        if (name == "fcTL") {
            framed = true;
        } else if (name == "iCCP" && !iccp) {
            iccp.emplace(data.begin(), data.end());
        } else if (name == "sRGB" && !have_srgb) {
            have_srgb = true;
            if (data.size() == 1 && data[0] <= 3) color.srgb_intent = data[0];
        } else if (name == "gAMA" && !color.gamma) {
            if (data.size() == 4 && be32(data.data()) != 0) color.gamma = be32(data.data());
        } else if (name == "cHRM" && !color.chromaticities) {
            if (data.size() == 32) {
                std::array<uint32_t, 8> c{};
                for (int k = 0; k < 8; ++k) c[k] = be32(data.data() + 4 * k);
                color.chromaticities = c;
            }
        } else if (name == "tRNS" && !transparency) {
            transparency.emplace(data.begin(), data.end());
        }
    }
};

// Where libpng hands over every ancillary chunk it reads (all are set to be handled as
// unknown) and every critical chunk it does not know, its data and CRC just read from
// `Reading::source`. A critical one is left to libpng, which refuses it. An ancillary
// chunk whose CRC is wrong is dropped, as libpng drops a damaged ancillary chunk it
// handles itself; the others go to `facts`. Never throws: libpng is C.
struct Reading {
    const ByteSource* source;
    ChunkFacts* facts;
};

int take_chunk(png_structp png, png_unknown_chunkp chunk) {
    const auto* reading = static_cast<const Reading*>(png_get_user_chunk_ptr(png));
    if ((chunk->name[0] & 0x20) == 0) return 0;
    const ByteSource& src = *reading->source;
    if (src.pos < 4 || (chunk->size > 0 && chunk->data == nullptr)) return -1;
    uint32_t crc = libdeflate_crc32(0, chunk->name, 4);
    if (chunk->size > 0) crc = libdeflate_crc32(crc, chunk->data, chunk->size);
    if (crc != be32(src.data + src.pos - 4)) return 1;
    try {
        reading->facts->take(std::string_view(reinterpret_cast<const char*>(chunk->name), 4),
                             std::span<const uint8_t>(chunk->data, chunk->size));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 1;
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

// The zlib wrapper of the image data is taken apart: ISA-L's inflater (about three times
// as fast as zlib's on image data) inflates the raw stream, libdeflate computes its
// checksum. ISA-L refuses what zlib refuses but for one thing: a Huffman code left
// incomplete, which zlib refuses and ISA-L decodes as far as its codes go (a code word it
// lacks is an error). No encoder writes one.

}  // namespace

struct PngRowReader::State {
    // The inflation that runs ahead of the reader: one holder at a time (a pool task or the
    // reader itself) inflates chunk after chunk into buffers of its own, until the chunks
    // waiting to be taken hold `max_ready` chunks or the rows end. The reader takes them in
    // order, and the inflation goes on while the reader waits for something else (the GPU
    // taking a band, say). A task queued but not yet started is left to do nothing when the
    // reader needs a chunk first: the reader then inflates it itself, so a busy pool, or one
    // of a single worker, only slows the reading down.
    struct InflateAhead {
        enum class Holder { None, Queued, Task, Reader };
        struct Chunk {
            MappedBytes bytes;  // mapped from the system: no heap keeps its pages
            uint32_t rows = 0;
        };
        std::mutex mutex;
        std::condition_variable cv;
        Holder holder = Holder::None;  // who inflates now
        bool stopping = false;         // the reader is going away: start nothing more
        bool failed = false;
        std::deque<Chunk> ready;         // inflated, in order
        std::vector<MappedBytes> spare;  // buffers given back by the reader
        size_t max_ready = 2;
        // The reader's state, touched by the holder only and only while it holds.
        State* state = nullptr;
    };

    std::vector<std::span<const uint8_t>> parts;
    size_t next_part = 0;
    // The raw stream's inflater; its next_in and avail_in are the reading position in
    // parts[next_part - 1].
    std::unique_ptr<inflate_state> z = std::make_unique<inflate_state>();
    bool failed = false;
    bool header_ok = false;  // the stream's two-byte header was acceptable
    uint32_t adler = 1;      // of the bytes inflated so far
    uint64_t row_bytes = 0;
    size_t bpp = 1;
    uint32_t rows_left = 0;      // rows not yet handed over
    uint32_t rows_inflated = 0;  // rows not yet inflated (the holder's)
    UnfilterRow unfilter = nullptr;
    // Rows are inflated a chunk at a time (each its filter byte and bytes, under 4 GiB in
    // all), so that the inflater writes long runs; the chunk whose rows are handed over,
    // the next row to hand over, and the row above the chunk's first unfiltered (zeros
    // above the first row).
    InflateAhead::Chunk current;
    uint32_t chunk_next = 0, chunk_capacity = 0;
    std::vector<uint8_t> previous;
    std::shared_ptr<ThreadPool> pool;
    std::shared_ptr<InflateAhead> ahead = std::make_shared<InflateAhead>();

    ~State() {
        {
            std::unique_lock lock(ahead->mutex);
            ahead->stopping = true;
            // A queued task finds nothing to do; a running one stops after its chunk.
            if (ahead->holder == InflateAhead::Holder::Queued) ahead->holder = InflateAhead::Holder::None;
            ahead->cv.wait(lock, [&] { return ahead->holder == InflateAhead::Holder::None; });
            ahead->state = nullptr;
        }
    }

    uint64_t chunk_size() const { return (row_bytes + 1) * chunk_capacity; }

    // Hands the inflater the next part of the image data; false when none is left.
    bool feed() {
        if (next_part == parts.size()) return false;
        const auto part = parts[next_part++];
        z->next_in = const_cast<uint8_t*>(part.data());
        z->avail_in = static_cast<uint32_t>(part.size());
        return true;
    }

    // Takes the next `n` bytes of the image data before the inflater has read any; false
    // when there are fewer.
    bool take_raw(uint8_t* out, size_t n) {
        while (n > 0) {
            if (z->avail_in == 0) {
                if (!feed()) return false;
                continue;
            }
            *out++ = *z->next_in++;
            --z->avail_in;
            --n;
        }
        return true;
    }

    // Reads the zlib header as zlib would: deflate, a 32 KiB window, no preset dictionary.
    bool read_header() {
        uint8_t h[2];
        if (!take_raw(h, 2)) return false;
        return (h[0] & 0x0f) == 8 && (h[0] >> 4) == 7 && (uint32_t{h[0]} * 256 + h[1]) % 31 == 0 && (h[1] & 0x20) == 0;
    }

    // Inflates into `out` until `size` bytes are there or the stream ends; false at an
    // error or when the image data ends first.
    bool inflate_some(uint8_t* out, uint32_t size) {
        z->next_out = out;
        z->avail_out = size;
        while (z->avail_out > 0 && z->block_state != ISAL_BLOCK_FINISH) {
            // The last part may be in the inflater's bit buffer already: it is asked on.
            if (z->avail_in == 0) feed();
            const uint32_t in_before = z->avail_in, out_before = z->avail_out;
            const int32_t bits_before = z->read_in_length;
            const auto state_before = z->block_state;
            if (isal_inflate(z.get()) < 0) return false;
            const bool moved = z->avail_in != in_before || z->avail_out != out_before ||
                               z->read_in_length != bits_before || z->block_state != state_before;
            // Nothing taken or given with input at hand, or the image data at its end.
            if (!moved && (z->avail_in != 0 || next_part == parts.size())) return false;
        }
        return true;
    }

    // Inflates exactly `size` bytes into `out`; false at an error or an early end.
    bool inflate_into(uint8_t* out, uint64_t size) {
        const bool ok = inflate_some(out, static_cast<uint32_t>(size)) && z->avail_out == 0;
        adler = libdeflate_adler32(adler, out, static_cast<size_t>(size - z->avail_out));
        return ok;
    }

    // As the holder, with `lock` held: inflates the next chunk into a spare buffer or a new
    // one, letting the lock go meanwhile; none at an error.
    std::optional<InflateAhead::Chunk> inflate_chunk(std::unique_lock<std::mutex>& lock) {
        InflateAhead& a = *ahead;
        InflateAhead::Chunk chunk;
        if (!a.spare.empty()) {
            chunk.bytes = std::move(a.spare.back());
            a.spare.pop_back();
        }
        lock.unlock();
        chunk.rows = std::min(chunk_capacity, rows_inflated);
        rows_inflated -= chunk.rows;
        if (chunk.bytes.empty()) chunk.bytes = MappedBytes(chunk_size());
        const bool inflated = inflate_into(chunk.bytes.data(), (row_bytes + 1) * chunk.rows);
        lock.lock();
        if (!inflated) return std::nullopt;
        return chunk;
    }

    // As the task holding the inflation: chunks until enough wait or the rows end.
    void run_ahead() {
        InflateAhead& a = *ahead;
        std::unique_lock lock(a.mutex);
        while (!a.stopping && !a.failed && rows_inflated > 0 && a.ready.size() < a.max_ready) {
            auto chunk = inflate_chunk(lock);
            if (chunk)
                a.ready.push_back(std::move(*chunk));
            else
                a.failed = true;
            a.cv.notify_all();
        }
        a.holder = InflateAhead::Holder::None;
        a.cv.notify_all();
    }

    // A pool task that takes the inflation when it is still queued for it.
    static Task<void> inflate_ahead_task(std::shared_ptr<InflateAhead> ahead) {
        State* state = nullptr;
        {
            std::lock_guard lock(ahead->mutex);
            if (ahead->holder != InflateAhead::Holder::Queued || ahead->stopping) co_return;
            ahead->holder = InflateAhead::Holder::Task;
            state = ahead->state;
        }
        state->run_ahead();
    }

    // Queues a task to inflate ahead when none holds the inflation and rows are left.
    void start_ahead(std::unique_lock<std::mutex>& lock) {
        InflateAhead& a = *ahead;
        if (!pool || a.holder != InflateAhead::Holder::None || a.stopping || a.failed || rows_inflated == 0 ||
            a.ready.size() >= a.max_ready)
            return;
        a.holder = InflateAhead::Holder::Queued;
        lock.unlock();
        pool->spawn_detached(inflate_ahead_task(ahead));
        lock.lock();
    }

    // Makes the next chunk current, giving the current one's buffer back; false at an
    // error.
    bool next_chunk() {
        InflateAhead& a = *ahead;
        std::unique_lock lock(a.mutex);
        if (!current.bytes.empty()) a.spare.push_back(std::move(current.bytes));
        current = {};
        for (;;) {
            if (!a.ready.empty()) {
                current = std::move(a.ready.front());
                a.ready.pop_front();
                break;
            }
            if (a.failed) return false;
            if (a.holder == InflateAhead::Holder::Task) {
                a.cv.wait(lock);
                continue;
            }
            // Nothing inflated and no task at it: inflate the chunk here (a queued task
            // then finds nothing to do).
            if (rows_inflated == 0) return false;
            a.holder = InflateAhead::Holder::Reader;
            auto chunk = inflate_chunk(lock);
            a.holder = InflateAhead::Holder::None;
            a.cv.notify_all();
            if (!chunk) {
                a.failed = true;
                return false;
            }
            current = std::move(*chunk);
            break;
        }
        chunk_next = 0;
        start_ahead(lock);
        return true;
    }

    // Waits until nothing inflates; false when an inflation failed.
    bool settle() {
        InflateAhead& a = *ahead;
        std::unique_lock lock(a.mutex);
        a.stopping = true;
        if (a.holder == InflateAhead::Holder::Queued) a.holder = InflateAhead::Holder::None;
        a.cv.wait(lock, [&] { return a.holder == InflateAhead::Holder::None; });
        return !a.failed;
    }
};

PngRowReader::PngRowReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRowReader::PngRowReader(PngRowReader&&) noexcept = default;
PngRowReader& PngRowReader::operator=(PngRowReader&&) noexcept = default;
PngRowReader::~PngRowReader() = default;

void PngRowReader::inflate_ahead_on(std::shared_ptr<ThreadPool> pool, uint64_t chunk_bytes, uint64_t ahead_bytes) {
    State& s = *state_;
    if (!pool || s.pool || !s.current.bytes.empty() || s.rows_left == 0) return;
    s.pool = std::move(pool);
    const uint64_t stride = s.row_bytes + 1;
    s.chunk_capacity = static_cast<uint32_t>(std::min<uint64_t>(
            {s.rows_left, std::max<uint64_t>(1, chunk_bytes / stride), std::max<uint64_t>(1, UINT32_MAX / stride)}));
    std::unique_lock lock(s.ahead->mutex);
    s.ahead->max_ready = std::max<uint64_t>(2, ahead_bytes / s.chunk_size());
    // The first chunks are inflated while the caller gets ready for them.
    if (s.header_ok) s.start_ahead(lock);
}

bool PngRowReader::read_rows(uint32_t count, const std::function<void(const uint8_t* row)>& visit) {
    State& s = *state_;
    if (s.failed || count > s.rows_left || !s.header_ok) {
        s.failed = true;
        return false;
    }
    const uint64_t stride = s.row_bytes + 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (s.chunk_next == s.current.rows && !s.next_chunk()) {
            s.failed = true;
            return false;
        }
        uint8_t* row = s.current.bytes.data() + stride * s.chunk_next;
        const uint8_t* above = s.chunk_next == 0 ? s.previous.data() : row - stride + 1;
        if (!s.unfilter(row[0], row + 1, above, s.row_bytes, s.bpp)) {
            s.failed = true;
            return false;
        }
        visit(row + 1);
        if (++s.chunk_next == s.current.rows) std::memcpy(s.previous.data(), row + 1, s.row_bytes);
        --s.rows_left;
    }
    return true;
}

bool PngRowReader::finish() {
    State& s = *state_;
    if (s.failed || s.rows_left != 0 || !s.settle()) return false;
    // The stream must end right after the rows, its adler32 right after it, and the
    // image data right after that: the checksum is the data's last four bytes.
    uint8_t extra = 0;
    if (!s.inflate_some(&extra, 1) || s.z->avail_out == 0) return false;
    // Where the stream ended: the inflater reads ahead, and holds the whole bytes it read
    // past the end in its bit buffer.
    uint64_t total = 0, stream_end = 0;
    for (size_t i = 0; i < s.parts.size(); ++i) {
        total += s.parts[i].size();
        if (i + 1 == s.next_part) stream_end = total;
    }
    const uint64_t read_ahead = uint64_t{s.z->avail_in} + static_cast<uint64_t>(s.z->read_in_length) / 8;
    if (stream_end < read_ahead || stream_end - read_ahead + 4 != total) return false;
    // The checksum, big-endian, may lie in several parts: read from the end.
    uint32_t check = 0;
    int taken = 0;
    for (size_t i = s.parts.size(); i-- > 0 && taken < 4;)
        for (size_t j = s.parts[i].size(); j-- > 0 && taken < 4; ++taken)
            check |= uint32_t{s.parts[i][j]} << (8 * taken);
    return check == s.adler;
}

struct PngDecoder::State {
    ByteSource source;
    ChunkFacts facts;
    Reading reading{&source, &facts};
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
    // Every ancillary chunk is handled as unknown, so libpng applies no rules of its own,
    // and goes to take_chunk, which keeps what the raw chunks say.
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_ALWAYS, kRawChunks, kRawChunkCount);
    png_set_read_user_chunk_fn(s.png, &s.reading, take_chunk);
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

    const ChunkFacts& facts = s.facts;
    h.color = facts.color;
    h.transparency = facts.transparency;
    std::optional<std::vector<uint8_t>> iccp;
    if (facts.iccp) iccp = iccp_profile_bytes(*facts.iccp, s.limits.max_chunk_bytes);
    if (h.color.srgb_intent) h.color.gamma = 45455;
    if (facts.framed) return fail(Error::InternalUnexpected("PNGs with frames are not yet supported"));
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
    isal_inflate_init(state->z.get());
    state->z->crc_flag = ISAL_DEFLATE;
    state->header_ok = state->read_header();
    state->ahead->state = state.get();
    state->row_bytes = h.row_bytes;
    const unsigned bits = unsigned{samples_per_pixel(h.color_type)} * h.bit_depth;
    state->bpp = std::max(1u, bits / 8);
    state->unfilter = unfilter_for(state->bpp);
    state->rows_left = h.height;
    state->rows_inflated = h.height;
    state->chunk_capacity = static_cast<uint32_t>(
            std::min<uint64_t>(h.height, std::max<uint64_t>(1, PngRowReader::kDefaultChunkBytes / (h.row_bytes + 1))));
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

Result<MappedBytes> read_file_bytes(const std::string& path) {
    Result<MappedBytes> bytes = read_regular_file(path);
    if (!bytes.ok()) return Error::FileOpenFailed();
    return bytes;
}

}  // namespace dl::codec
