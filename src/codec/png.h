// PNG files: decoding into pixels with the file's colour chunks, the colour profile those
// chunks stand for, and encoding pixels with an image's colour chunks.
//
// The decoder keeps the file's colour type and bit depth (no transformations) and reads
// the colour chunks (iCCP, sRGB, gAMA, cHRM) and tRNS raw, applying its own rules to
// them; an ancillary chunk whose CRC is wrong is ignored, as if the file lacked it.
// Header sizes are checked in 64-bit arithmetic against the limits below before anything
// is allocated; a decoder that failed once stays failed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color/color_profile.h"
#include "codec/pixel_buffer.h"
#include "color/icc_profile.h"
#include "kit/byte_blocks.h"
#include "kit/mapped_bytes.h"
#include "kit/result.h"

namespace dl {
class ThreadPool;
}  // namespace dl

namespace dl::codec {

// The colour information a PNG file carries, or an image is written with.
struct PngColorInfo {
    std::optional<ICCProfile> icc_profile;
    // gamma x 100000: 45455 when the file has an sRGB chunk, else its gAMA value.
    std::optional<uint32_t> gamma;
    // cHRM values x 100000: white x, y, red x, y, green x, y, blue x, y.
    std::optional<std::array<uint32_t, 8>> chromaticities;
    // sRGB rendering intent, 0 to 3.
    std::optional<uint8_t> srgb_intent;

    // The profile the pixels are in, first match wins: the ICC profile; PNG sRGB when an
    // sRGB intent is present; a chromaticity profile when both cHRM and gAMA are present;
    // PNG sRGB otherwise.
    ColorProfile color_profile() const;

    // What an image rendered in `profile` is written with: PNG sRGB (and chromaticity
    // profiles within 0.01 of its primaries and white point) as the perceptual sRGB
    // intent; an ICC profile embedded; any other chromaticity profile as gAMA and cHRM;
    // unmanaged pixels without colour chunks. OkLab, XYZ and LMS cannot be written.
    static Result<PngColorInfo> for_profile(const ColorProfile& profile);

    friend bool operator==(const PngColorInfo&, const PngColorInfo&) = default;
};

// Whether an RGBA PNG may carry this colour information: no ICC profile, or one whose
// data colour space is RGB.
bool png_can_embed(const PngColorInfo& color);

// Limits of a decode.
struct PngLimits {
    uint64_t max_image_bytes = uint64_t{1} << 31;   // decoded rows x height
    uint64_t max_chunk_bytes = uint64_t{64} << 20;  // one ancillary chunk, also a decompressed iCCP
};

// The header of a PNG file and the chunks before its image data.
struct PngInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    ColorType color_type = ColorType::Grayscale;
    uint8_t bit_depth = 8;
    bool interlaced = false;
    uint64_t row_bytes = 0;                            // (samples x bit depth x width + 7) / 8
    std::optional<std::vector<uint8_t>> palette;       // PLTE, three bytes per entry
    std::optional<std::vector<uint8_t>> transparency;  // tRNS bytes as in the file
    PngColorInfo color;
};

// A decoded PNG: its header and chunks, and the first image's rows without padding.
struct DecodedPng {
    PngInfo info;
    PixelBuffer pixels;  // row_bytes x height
};

// The rows of the first image of a plain file (not interlaced, its image data chunks in
// one run with good CRCs), inflated and unfiltered as they are asked for, top to
// bottom, a chunk of rows at a time. The file's bytes must outlive it.
class PngRowReader {
public:
    // Rows are inflated in chunks of about this many bytes (at least one row).
    static constexpr uint64_t kDefaultChunkBytes = uint64_t{1} << 20;
    // With a pool, chunks are inflated ahead of the caller up to about this many bytes
    // (at least two chunks), so that the inflation goes on while the caller waits.
    static constexpr uint64_t kInflateAheadBytes = uint64_t{32} << 20;

    PngRowReader(PngRowReader&&) noexcept;
    PngRowReader& operator=(PngRowReader&&) noexcept;
    // Waits for an inflation running ahead on the pool, if any (it never waits for
    // anything itself).
    ~PngRowReader();

    // From the first chunk on, chunks are inflated on `pool` ahead of the caller, which
    // unfilters and takes the rows of the ones before (up to kInflateAheadBytes of them
    // wait). When the caller needs a chunk the pool has not started yet, it inflates the
    // chunk itself, so a busy pool or one of a single worker only slows the reading down.
    // The caller must not be a worker of `pool` (it waits for an inflation in progress
    // there). `chunk_bytes` sets the chunk size and `ahead_bytes` how far ahead they go
    // (tests use small ones); call before the first rows are read.
    void inflate_ahead_on(std::shared_ptr<ThreadPool> pool, uint64_t chunk_bytes = kDefaultChunkBytes,
                          uint64_t ahead_bytes = kInflateAheadBytes);

    // Hands the next `count` rows (row_bytes each, unfiltered) to `visit`, one at a time;
    // false when the data ends early, is damaged or has an unknown filter.
    bool read_rows(uint32_t count, const std::function<void(const uint8_t* row)>& visit);
    // After the last row: whether the stream ends there, its checksum right, with nothing
    // after it in the image data.
    bool finish();

private:
    friend class PngDecoder;
    struct State;
    explicit PngRowReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One decode of PNG bytes, in two steps. The bytes must outlive the decoder.
class PngDecoder {
public:
    explicit PngDecoder(std::span<const uint8_t> bytes, PngLimits limits = {});
    ~PngDecoder();
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    // Reads the header and every chunk before the image data: "Could not read PNG info"
    // when unreadable, "PNGs with frames are not yet supported" for an fcTL before the
    // image data, the ICC reader's error for an unacceptable iCCP profile.
    Result<PngInfo> read_info();
    // Decodes the first image (reading the info first if needed): PngCannotLoadData when
    // too large or not decodable.
    Result<DecodedPng> decode();
    // A reader of the rows in bands, for a file within the limits whose image data can
    // be read without libpng (reading the info first if needed); none otherwise. The rows
    // it gives are the rows `decode` gives; when it fails part way, `decode` still
    // decides about the file as it would have.
    std::optional<PngRowReader> row_reader();

private:
    struct State;
    State* state_;
};

// Decodes PNG bytes.
Result<DecodedPng> decode_png(std::span<const uint8_t> bytes, PngLimits limits = {});

// The PNG file signature.
inline constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
bool has_png_signature(std::span<const uint8_t> bytes);

// The PNG colour types written.
enum class PngWriteColorType : uint8_t { Grayscale = 0, RGB = 2, RGBA = 6 };

struct PngWriteInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bit_depth = 8;  // 8 or 16
    PngWriteColorType color_type = PngWriteColorType::RGBA;
    PngColorInfo color;
};

// Fills `count` rows from `first` (top to bottom, no padding, 16-bit samples big-endian)
// into `out`; false to give up. Called from several threads at once for disjoint rows.
using PngRowSource = std::function<bool(uint32_t first, uint32_t count, uint8_t* out)>;

// A PNG file written from rows handed over in bands, top to bottom, with the default
// filtering (each row's filter chosen as libpng chooses it) and compression (level 6),
// and the colour chunks from `info.color` (an ICC profile in iCCP, which takes the place
// of sRGB, then gAMA and cHRM). The rows are deflated in strips of a fixed size by the
// caller and up to `threads` - 1 helpers (0: one thread per core) on `pool`, or on a pool
// of the writer's own when none is given; they are joined into the one zlib stream of the
// image data as zlib's full flush joins pieces: the bytes depend neither on the number of
// threads nor on the bands. The helpers never wait for anything, so any pool serves,
// also one of a single worker that is the caller's. Any failure is PngWriteFailure.
class PngWriter {
public:
    // With a `sink`, the file goes to it in order as it is made (from any thread, one
    // piece at a time) instead of into the blocks `finish` gives back, which are then
    // empty; a piece it refuses fails the writer.
    static Result<PngWriter> make(const PngWriteInfo& info, unsigned threads = 0,
                                  std::shared_ptr<ThreadPool> pool = nullptr, ByteSink sink = {});
    PngWriter(PngWriter&&) noexcept;
    PngWriter& operator=(PngWriter&&) noexcept;
    ~PngWriter();

    // The rows of one strip, and of a band that keeps every thread busy (a multiple).
    uint32_t strip_rows() const;
    uint32_t band_rows() const;
    // Deflates rows [first, first + count), which follow the rows written before; `rows`
    // gives any of them, from several threads at once. Every band but the last is a
    // whole number of strips.
    Result<void> write_rows(uint32_t first, uint32_t count, const PngRowSource& rows);
    // `write_rows` in two halves, so that the caller can do other work while helpers on
    // the pool deflate the band: `begin_rows` checks the band, reads its last row (for the
    // next band) and starts the helpers; `end_rows` ends the oldest band begun: it deflates
    // what is left of it on the calling thread and waits for its strips being deflated.
    // Two bands may be begun before the first is ended, so that the helpers go on with the
    // second while the first one's last strips are deflated. A band's `rows` (and what it
    // reads) must stay valid until the `end_rows` that ends it returns; every successful
    // `begin_rows` must be followed by its `end_rows` before `finish`.
    Result<void> begin_rows(uint32_t first, uint32_t count, const PngRowSource& rows);
    Result<void> end_rows();
    // The file, once every row is written.
    Result<ByteBlocks> finish() &&;

private:
    struct State;
    PngWriter(std::shared_ptr<State> state, std::shared_ptr<ThreadPool> pool);
    void abandon_band() noexcept;
    std::shared_ptr<State> state_;      // its strips are jobs shared with helpers on the pool
    std::shared_ptr<ThreadPool> pool_;  // where the helpers run
};

// Encodes rows with the default filtering (each row's filter chosen as libpng chooses it)
// and compression (zlib level 6), the colour chunks from `info.color` (an ICC profile in
// iCCP, which takes the place of sRGB, then gAMA and cHRM). The rows are compressed in
// strips of a fixed size on up to `threads` threads (0: one per core), joined into the one
// zlib stream of the image data by full flushes: the bytes do not depend on the number
// of threads. Any failure is PngWriteFailure.
Result<std::vector<uint8_t>> encode_png_from_source(const PngWriteInfo& info, const PngRowSource& rows,
                                                    unsigned threads = 0);
// The same from rows in memory.
Result<std::vector<uint8_t>> encode_png(const PngWriteInfo& info, std::span<const uint8_t> rows, unsigned threads = 0);

// 16-bit RGBA rows (big-endian) from half floats as read back (little-endian, rows of
// `bytes_per_row`): each channel clamped to 0..1, times 65535, rounded half away from zero.
std::vector<uint8_t> rgba16_rows_from_halves(std::span<const uint8_t> halves, uint32_t width, uint32_t height,
                                             uint32_t bytes_per_row);
// The same from 32-bit floats.
std::vector<uint8_t> rgba16_rows_from_floats(std::span<const uint8_t> floats, uint32_t width, uint32_t height,
                                             uint32_t bytes_per_row);
// The same written into `out` (width * height * 8 bytes).
void rgba16_rows_from_halves_into(std::span<const uint8_t> halves, uint32_t width, uint32_t height,
                                  uint32_t bytes_per_row, uint8_t* out);
// For red, green, blue and alpha, the big-endian 16-bit sample each half gives.
using HalfSampleTables = std::array<std::array<uint16_t, 65536>, 4>;
// The tables of halves that first go through a map per channel (`maps[c * 65536 + h]`, the
// half channel c of a half h becomes), then are converted as rgba16_rows_from_halves converts.
std::unique_ptr<HalfSampleTables> half_sample_tables(std::span<const uint16_t, 4 * 65536> maps);
// rgba16_rows_from_halves_into with each channel's samples taken from `tables`.
void rgba16_rows_from_halves_into(std::span<const uint8_t> halves, uint32_t width, uint32_t height,
                                  uint32_t bytes_per_row, uint8_t* out, const HalfSampleTables& tables);
void rgba16_rows_from_floats_into(std::span<const uint8_t> floats, uint32_t width, uint32_t height,
                                  uint32_t bytes_per_row, uint8_t* out);
// One channel: clamp to 0..1, times 65535, round half away from zero (NaN gives 0).
uint16_t unorm16_from_float(float v);

// The whole regular file at `path`: FileOpenFailed when it cannot be opened or read, or is
// not a regular file (a FIFO is refused without waiting for a writer).
Result<MappedBytes> read_file_bytes(const std::string& path);

}  // namespace dl::codec
