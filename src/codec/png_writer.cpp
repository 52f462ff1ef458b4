#include "codec/png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "codec/deflate_blocks.h"
#include "codec/half.h"
#include "codec/png_filter.h"
#include "kit/async/thread_pool.h"
#include "kit/byte_blocks.h"
#include "kit/mapped_bytes.h"
#include "kit/shared_jobs.h"

namespace dl::codec {

namespace {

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

template <class Bytes>
void put_be32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoding

namespace {

// A chunk handed to `emit` in three pieces (length and name, data, CRC), each piece as
// `emit(data, size)`, which says whether it was taken: false once one was not.
template <class Emit>
bool put_chunk_pieces(const char* name, const uint8_t* data, size_t size, const Emit& emit) {
    uint8_t head[8];
    for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> (24 - 8 * i));
    std::memcpy(head + 4, name, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size > 0) crc = libdeflate_crc32(crc, data, size);
    uint8_t tail[4];
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return emit(head, 8) && (size == 0 || emit(data, size)) && emit(tail, 4);
}

// A chunk appended to `out`.
void put_chunk(std::vector<uint8_t>& out, const char* name, const uint8_t* data, size_t size) {
    put_chunk_pieces(name, data, size, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
}

// Rows per compressed strip: a fixed amount of filtered bytes, so that the file does not
// depend on how many threads wrote it.
constexpr uint64_t kStripBytes = 256 * 1024;
// Rows handed over at once by a band-fed writer: enough strips to keep every thread busy.
constexpr uint64_t kBandBytes = 16 * 1024 * 1024;
// The compression level: zlib's and libpng's default.
constexpr int kDeflateLevel = 6;
// Bands begun and not yet ended at most: the next band's strips start while the last
// strips of the one before are still being deflated.
constexpr std::size_t kOpenBands = 2;

// The buffers of strips and compressors are mapped from the system, each going back to
// it when its writer or compressor is dropped.
struct Strip {
    MappedBytes deflated;  // the zlib header first in the first strip
    uLong adler = 1;
    uint64_t filtered_bytes = 0;
    bool ok = false;
};

// One compressor per thread, with the buffers it reuses from strip to strip.
struct StripCompressor {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kDeflateLevel);
    MappedBytes raw, filtered;  // rows, filtered rows
    MappedBytes inflated;       // room for checking a strip
    StripCompressor() = default;
    StripCompressor(const StripCompressor&) = delete;
    StripCompressor& operator=(const StripCompressor&) = delete;
    ~StripCompressor() { libdeflate_free_compressor(compressor); }
};

// A complete raw deflate stream becomes a piece that more pieces may follow, as zlib's full
// flush leaves it: the final-block flag of its last block cleared, then an empty stored
// block that ends it on a byte boundary. A stream of one block (most strips) ends where its
// end-of-block code stands at the end of the data; the block boundaries of the others
// are found by stepping over the stream's codes, which also checks that it stands for
// exactly `size` bytes; zlib's inflate, stopping at every block boundary, finds them
// should that ever refuse it.
std::optional<DeflateBlockEnds> block_ends_by_inflating(std::span<const uint8_t> deflated, uint64_t size,
                                                        MappedBytes& inflated) {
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

// The stream starts `start` bytes into `deflated`.
bool continue_after(MappedBytes& deflated, std::size_t start, uint64_t size, MappedBytes& inflated) {
    const std::span<const uint8_t> stream = deflated.span().subspan(start);
    std::optional<DeflateBlockEnds> ends = find_single_block_end(stream);
    if (!ends) ends = find_deflate_block_ends(stream, size);
    if (!ends) ends = block_ends_by_inflating(stream, size, inflated);
    if (!ends) return false;
    const auto [last_header_byte, last_header_bit] = ends->last_block;
    const auto [stream_end_byte, end_bit] = ends->end;
    const uint64_t end_byte = start + stream_end_byte;
    deflated[start + last_header_byte] &= static_cast<uint8_t>(~(1u << last_header_bit));
    // The empty stored block: three zero bits of header, zeros to the byte boundary, then
    // its length 0 and the length's complement.
    if (end_bit > 0) deflated[end_byte] &= static_cast<uint8_t>((1u << end_bit) - 1);
    if (end_bit == 0 || end_bit > 5) deflated.push_back(0);
    static constexpr uint8_t kEmptyStoredBlock[] = {0x00, 0x00, 0xFF, 0xFF};
    deflated.append(kEmptyStoredBlock, sizeof kEmptyStoredBlock);
    return true;
}

// Filters and deflates rows [first, last) as one piece of the image's zlib stream: a raw
// deflate of the filtered rows, continued by the next strip's piece unless it holds the
// last row; the first strip starts with the zlib header. The row above the first comes from
// `row_above` when given, else from `source`.
Strip deflate_strip(const PngRowSource& source, const uint8_t* row_above, uint64_t row_bytes, size_t bpp,
                    uint32_t first, uint32_t last, uint32_t height, StripCompressor& c, MappedBytes buffer) {
    Strip strip;
    strip.deflated = std::move(buffer);
    if (c.compressor == nullptr) return strip;
    const uint64_t filtered_bytes = uint64_t{last - first} * (row_bytes + 1);
    try {
        c.raw.resize((uint64_t{last - first} + 1) * row_bytes);
        c.filtered.resize(filtered_bytes);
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
        filter_png_row(row, row - row_bytes, row_bytes, bpp, c.filtered.data() + uint64_t{y - first} * (row_bytes + 1));
    }
    strip.filtered_bytes = filtered_bytes;
    strip.adler = libdeflate_adler32(1, c.filtered.data(), filtered_bytes);
    const std::size_t start = first == 0 ? 2 : 0;
    try {
        strip.deflated.resize(start + libdeflate_deflate_compress_bound(c.compressor, filtered_bytes));
    } catch (const std::bad_alloc&) {
        return strip;
    }
    if (start > 0) {
        strip.deflated[0] = 0x78;  // zlib header: deflate, 32 KiB window, default level
        strip.deflated[1] = 0x9C;
    }
    const size_t size = libdeflate_deflate_compress(c.compressor, c.filtered.data(), filtered_bytes,
                                                    strip.deflated.data() + start, strip.deflated.size() - start);
    if (size == 0) return strip;
    strip.deflated.resize(start + size);
    strip.ok = last == height || continue_after(strip.deflated, start, filtered_bytes, c.inflated);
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
    std::vector<uint8_t> head;  // the signature and the chunks before the image data
    ByteBlocks out;             // the file so far, unless it goes to `sink`
    ByteSink sink;              // where the file goes as it is made, when given
    // The strips, deflated by the caller and by helpers on the pool (a job a strip); its
    // work reads this state, which lives until no strip is being deflated.
    std::shared_ptr<SharedJobs> strip_jobs;

    // The rows begun so far (touched by the caller only), and the last of them, which the
    // next band's first strip filters against.
    uint32_t rows_begun = 0;
    std::vector<uint8_t> next_row_above;

    // A band begun and not yet ended: its strips read its rows from `source`.
    struct Band {
        const PngRowSource* source = nullptr;
        uint32_t first_row = 0;
        uint32_t end_row = 0;
        uint32_t end_strip = 0;
        std::vector<uint8_t> row_above;  // the row above `first_row`, unless that is 0
    };

    // The bands being deflated, oldest first; all under `mutex`.
    std::mutex mutex;
    std::deque<Band> bands;  // at most kOpenBands; references stay valid as bands come and go
    bool failed = false;
    std::map<uint32_t, Strip> done;  // deflated, waiting for the strips before them
    std::vector<MappedBytes> spare;  // the buffers of joined strips, for the next ones
    uint32_t next_to_join = 0;
    uLong adler = 1;

    // Hands bytes of the file over, in order: false when the sink refused them (may throw
    // std::bad_alloc).
    bool emit(const uint8_t* data, size_t size) {
        if (sink) return sink(std::span<const uint8_t>(data, size));
        out.append(data, size);
        return true;
    }
    bool emit_chunk(const char* name, const uint8_t* data, size_t size) {
        return put_chunk_pieces(name, data, size, [&](const uint8_t* d, size_t n) { return emit(d, n); });
    }

    // Joins the strips that are next in order into IDAT chunks (under `mutex`); false when
    // the sink refused them.
    bool join_ready() {
        for (auto it = done.find(next_to_join); it != done.end(); it = done.find(next_to_join)) {
            Strip& strip = it->second;
            if (next_to_join == 0) {
                // The file's start goes out with its first image data, so that a writer
                // made and dropped before any row was written hands nothing over.
                if (!emit(head.data(), head.size())) return false;
            }
            adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.filtered_bytes));
            if (next_to_join == strips - 1) put_be32(strip.deflated, static_cast<uint32_t>(adler));
            if (!emit_chunk("IDAT", strip.deflated.data(), strip.deflated.size())) return false;  // may throw
            spare.push_back(std::move(strip.deflated));
            done.erase(it);
            ++next_to_join;
        }
        return true;
    }

    // Deflates strip `i` of a band begun and joins the strips that are next in order: a
    // helper deflates those of every band begun, the caller those of the oldest band.
    void deflate(uint32_t i) {
        std::unique_lock lock(mutex);
        if (failed) return;
        Band& band = i < bands.front().end_strip ? bands.front() : bands.back();
        MappedBytes buffer;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        }
        const uint32_t first = i * rows_per_strip;
        const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + rows_per_strip, info.height));
        const uint8_t* above = first > 0 && first == band.first_row ? band.row_above.data() : nullptr;
        const PngRowSource& rows = *band.source;
        lock.unlock();
        std::unique_ptr<StripCompressor> compressor = compressor_shelf().take();
        Strip strip =
                deflate_strip(rows, above, row_bytes, bpp, first, last, info.height, *compressor, std::move(buffer));
        compressor_shelf().give_back(std::move(compressor));
        lock.lock();
        try {
            if (!strip.ok) throw std::bad_alloc();
            done.emplace(i, std::move(strip));
            if (!join_ready()) failed = true;
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        if (failed) strip_jobs->stop();
    }
};

PngWriter::PngWriter(std::shared_ptr<State> state, std::shared_ptr<ThreadPool> pool)
    : state_(std::move(state)), pool_(std::move(pool)) {}
PngWriter::PngWriter(PngWriter&&) noexcept = default;
PngWriter& PngWriter::operator=(PngWriter&& other) noexcept {
    if (this != &other) {
        abandon_band();
        state_ = std::move(other.state_);
        pool_ = std::move(other.pool_);
    }
    return *this;
}
PngWriter::~PngWriter() { abandon_band(); }

void PngWriter::abandon_band() noexcept {
    // Bands begun and never ended: no strip of them is started any more, and the ones being
    // deflated finish before the rows they read can go.
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->bands.empty()) return;
        state_->failed = true;
    }
    state_->strip_jobs->stop();
    state_->strip_jobs->finish(state_->strips);
    std::lock_guard lock(state_->mutex);
    state_->bands.clear();
}

Result<PngWriter> PngWriter::make(const PngWriteInfo& info, unsigned threads, std::shared_ptr<ThreadPool> pool,
                                  ByteSink sink) {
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

    s->head = std::move(out);
    s->sink = std::move(sink);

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
    const std::size_t helpers = helpers_pool ? std::min<std::size_t>(threads - 1, helpers_pool->size()) : 0;
    s->strip_jobs = SharedJobs::create(helpers_pool, helpers,
                                       [state = s.get()](std::size_t i) { state->deflate(static_cast<uint32_t>(i)); });
    return PngWriter(std::move(s), pool ? std::move(pool) : std::move(own_pool));
}

uint32_t PngWriter::strip_rows() const { return state_->rows_per_strip; }

uint32_t PngWriter::band_rows() const {
    const uint64_t strips_per_band = std::max<uint64_t>(1, kBandBytes / (state_->rows_per_strip * state_->row_bytes));
    return static_cast<uint32_t>(std::min<uint64_t>(strips_per_band * state_->rows_per_strip, state_->info.height));
}

Result<void> PngWriter::write_rows(uint32_t first, uint32_t count, const PngRowSource& rows) {
    DL_TRY(begin_rows(first, count, rows));
    return end_rows();
}

Result<void> PngWriter::begin_rows(uint32_t first, uint32_t count, const PngRowSource& rows) {
    State& s = *state_;
    const uint64_t end = uint64_t{first} + count;
    {
        std::lock_guard lock(s.mutex);
        if (s.failed) return Error::PngWriteFailure();
        if (s.bands.size() >= kOpenBands) return Error::PngWriteFailure();
    }
    if (first != s.rows_begun || count == 0 || end > s.info.height ||
        (end != s.info.height && count % s.rows_per_strip != 0))
        return Error::PngWriteFailure();
    // The band's last row, for the next band's first strip: read now, while `rows` is
    // valid for certain.
    std::vector<uint8_t> last_row;
    if (end < s.info.height) {
        try {
            last_row.resize(s.row_bytes);
        } catch (const std::bad_alloc&) {
            return Error::PngWriteFailure();
        }
        if (!rows(static_cast<uint32_t>(end - 1), 1, last_row.data())) return Error::PngWriteFailure();
    }
    State::Band band;
    band.source = &rows;
    band.first_row = first;
    band.end_row = static_cast<uint32_t>(end);
    band.end_strip = static_cast<uint32_t>((end + s.rows_per_strip - 1) / s.rows_per_strip);
    band.row_above = std::move(s.next_row_above);
    s.next_row_above = std::move(last_row);
    const uint32_t end_strip = band.end_strip;
    {
        std::lock_guard lock(s.mutex);
        try {
            s.bands.push_back(std::move(band));
        } catch (const std::bad_alloc&) {
            s.failed = true;  // the row above the next band is gone with it
            return Error::PngWriteFailure();
        }
    }
    s.rows_begun = static_cast<uint32_t>(end);
    // Helpers start on the band's strips; the caller deflates as well when it ends the
    // band, then waits only for strips already being deflated.
    s.strip_jobs->offer(end_strip);
    return {};
}

Result<void> PngWriter::end_rows() {
    State& s = *state_;
    uint32_t end_strip = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.bands.empty()) return Error::PngWriteFailure();
        end_strip = s.bands.front().end_strip;
    }
    s.strip_jobs->finish(end_strip);
    std::lock_guard lock(s.mutex);
    const uint32_t end = s.bands.front().end_row;
    s.bands.pop_front();
    if (s.failed) return Error::PngWriteFailure();
    s.rows_written = end;
    return {};
}

Result<ByteBlocks> PngWriter::finish() && {
    State& s = *state_;
    if (s.rows_written != s.info.height || s.next_to_join != s.strips) return Error::PngWriteFailure();
    try {
        if (!s.emit_chunk("IEND", nullptr, 0)) return Error::PngWriteFailure();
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

std::unique_ptr<HalfSampleTables> half_sample_tables(std::span<const uint16_t, 4 * 65536> maps) {
    const std::array<uint16_t, 65536>& samples = big_endian_unorm16_of_halves();
    auto tables = std::make_unique<HalfSampleTables>();
    for (std::size_t c = 0; c < 4; ++c) {
        for (uint32_t h = 0; h < 65536; ++h) (*tables)[c][h] = samples[maps[c * 65536 + h]];
    }
    return tables;
}

void rgba16_rows_from_halves_into(std::span<const uint8_t> halves, uint32_t width, uint32_t height,
                                  uint32_t bytes_per_row, uint8_t* out, const HalfSampleTables& tables) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = halves.data() + uint64_t{y} * bytes_per_row;
        for (uint32_t x = 0; x < width; ++x, row += 8, out += 8) {
            for (std::size_t c = 0; c < 4; ++c) {
                std::memcpy(out + 2 * c, &tables[c][row[2 * c] | (row[2 * c + 1] << 8)], 2);
            }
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

}  // namespace dl::codec
