#include "codec/jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

// jpeglib.h brings the configuration (arithmetic decoding) that jerror.h's list reads.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <map>

#include "codec/exif.h"

namespace dl::codec {

std::string_view jpeg_pixel_format_name(JpegPixelFormat format) {
    switch (format) {
        case JpegPixelFormat::L8: return "L8";
        case JpegPixelFormat::L16: return "L16";
        case JpegPixelFormat::RGB24: return "RGB24";
        case JpegPixelFormat::CMYK32: return "CMYK32";
    }
    return "?";
}

ColorType jpeg_color_type(JpegPixelFormat format) {
    switch (format) {
        case JpegPixelFormat::L8:
        case JpegPixelFormat::L16: return ColorType::Grayscale;
        case JpegPixelFormat::RGB24: return ColorType::RGB;
        case JpegPixelFormat::CMYK32: return ColorType::CMYK;
    }
    return ColorType::RGB;
}

uint8_t jpeg_orientation(const JpegInfo& info) {
    if (!info.exif) return 1;
    const uint8_t o = parse_exif_orientation(*info.exif);
    return o >= 2 && o <= 8 ? o : 1;
}

namespace {

// The error manager: error exits jump back into the fenced function. While the pixels
// are decoded, a warning that data is missing or corrupt (the file or a scan ended early,
// a restart marker or a Huffman code is wrong: the library would fill the rest with grey)
// is an error too. Before that, the warning that the file ended early is remembered;
// other warnings are ignored.
struct ErrorManager {
    jpeg_error_mgr mgr;  // first, so that cinfo->err converts back
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool premature_end;
    char premature_message[JMSG_LENGTH_MAX];
    bool missing_data_fails;
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->mgr.format_message(cinfo, err->message);
    longjmp(err->jump, 1);
}

bool is_missing_data(int code) {
#if JPEG_LIB_VERSION >= 70 || defined(D_ARITH_CODING_SUPPORTED)
    if (code == JWRN_ARITH_BAD_CODE) return true;
#endif
    return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_HUFF_BAD_CODE;
}

void on_emit_message(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level >= 0 || !is_missing_data(err->mgr.msg_code)) return;
    if (err->missing_data_fails) on_error_exit(cinfo);
    if (err->mgr.msg_code == JWRN_JPEG_EOF && !err->premature_end) {
        err->premature_end = true;
        err->mgr.format_message(cinfo, err->premature_message);
    }
}

void on_output_message(j_common_ptr) {}

// libjpeg calls. Each function that can be jumped out of holds only raw pointers and
// plain values in its frame, and nothing with a destructor runs between its setjmp and
// the library calls.
bool fenced_create(jpeg_decompress_struct* cinfo, ErrorManager* err, const uint8_t* data, unsigned long size) {
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, size);
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
    return true;
}

// Returns 1 with an image, 0 with tables only, -1 on an error.
int fenced_read_header(jpeg_decompress_struct* cinfo, ErrorManager* err) {
    if (setjmp(err->jump)) return -1;
    return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK ? 1 : 0;
}

bool fenced_decode(jpeg_decompress_struct* cinfo, ErrorManager* err, J_COLOR_SPACE out_space, uint8_t* pixels,
                   uint64_t row_bytes, uint32_t height) {
    if (setjmp(err->jump)) return false;
    err->missing_data_fails = true;
    cinfo->out_color_space = out_space;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_height != height || uint64_t{cinfo->output_width} * cinfo->output_components != row_bytes) {
        jpeg_abort_decompress(cinfo);
        std::strcpy(err->message, "unexpected output size");
        return false;
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = pixels + uint64_t{cinfo->output_scanline} * row_bytes;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
            std::strcpy(err->message, "no scanline read");
            return false;
        }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

// The ICC profile of APP2 "ICC_PROFILE" segments: each carries its sequence number (1 to
// n) and the count n; the profile is their data joined in sequence order. None when the
// segments are inconsistent.
std::optional<std::vector<uint8_t>> joined_icc(jpeg_saved_marker_ptr markers) {
    static constexpr uint8_t kTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    std::map<int, std::pair<const uint8_t*, size_t>> parts;
    int count = -1;
    for (auto m = markers; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 2 || m->data_length < 14 || std::memcmp(m->data, kTag, 12) != 0) continue;
        const int seq = m->data[12], n = m->data[13];
        if (seq == 0 || n == 0 || seq > n || (count >= 0 && n != count) || parts.count(seq)) return std::nullopt;
        count = n;
        parts[seq] = {m->data + 14, m->data_length - 14};
    }
    if (count < 0) return std::nullopt;
    if (static_cast<int>(parts.size()) != count) return std::nullopt;
    std::vector<uint8_t> out;
    for (const auto& [seq, part] : parts) out.insert(out.end(), part.first, part.first + part.second);
    return out;
}

// The first APP1 holding EXIF: "Exif\0\0" or a TIFF header at its start (an XMP APP1
// starts with its namespace URI and is passed over).
std::optional<std::vector<uint8_t>> first_exif(jpeg_saved_marker_ptr markers) {
    for (auto m = markers; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        const uint8_t* d = m->data;
        const size_t n = m->data_length;
        const bool exif = n >= 6 && std::memcmp(d, "Exif\0\0", 6) == 0;
        const bool tiff = n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0);
        if (exif || tiff) return std::vector<uint8_t>(d, d + n);
    }
    return std::nullopt;
}

}  // namespace

struct JpegDecoder::State {
    const uint8_t* data;
    size_t size;
    JpegLimits limits;
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    bool created = false;
    enum class Stage { Fresh, InfoRead, Decoded, Failed } stage = Stage::Fresh;
    std::optional<JpegInfo> info;
    std::optional<Error> failure;
};

JpegDecoder::JpegDecoder(std::span<const uint8_t> bytes, JpegLimits limits) : state_(new State{}) {
    state_->data = bytes.data();
    state_->size = bytes.size();
    state_->limits = limits;
}

JpegDecoder::~JpegDecoder() {
    if (state_->created) jpeg_destroy_decompress(&state_->cinfo);
    delete state_;
}

Result<JpegInfo> JpegDecoder::read_info() {
    State& s = *state_;
    if (s.stage == State::Stage::Failed) return *s.failure;
    if (s.info) return *s.info;
    auto fail = [&](std::string description) -> Error {
        s.stage = State::Stage::Failed;
        s.failure = Error::JPEGDecodeFailed("read_info", std::move(description));
        return *s.failure;
    };
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    std::memset(&s.err, 0, sizeof s.err);
    s.cinfo.err = jpeg_std_error(&s.err.mgr);
    s.err.mgr.error_exit = on_error_exit;
    s.err.mgr.emit_message = on_emit_message;
    s.err.mgr.output_message = on_output_message;
    s.created = true;  // jpeg_destroy_decompress is safe on a zeroed or half-made object
    if (s.size == 0) return fail("Empty input buffer");
    if (!fenced_create(&s.cinfo, &s.err, s.data, static_cast<unsigned long>(s.size))) return fail(s.err.message);
    const int header = fenced_read_header(&s.cinfo, &s.err);
    if (header < 0) return fail(s.err.message);
    if (header == 0) return fail("decoder returned no image info after read_info");

    JpegInfo info;
    info.width = s.cinfo.image_width;
    info.height = s.cinfo.image_height;
    const int components = s.cinfo.num_components;
    if (components == 1) {
        info.pixel_format = s.cinfo.data_precision > 8 ? JpegPixelFormat::L16 : JpegPixelFormat::L8;
    } else if (components == 3) {
        info.pixel_format = JpegPixelFormat::RGB24;
    } else if (components == 4) {
        info.pixel_format = JpegPixelFormat::CMYK32;
    } else {
        return fail("unsupported number of components: " + std::to_string(components));
    }
    if (info.pixel_format == JpegPixelFormat::L16) return fail("16-bit samples are not supported");
    info.icc_profile = joined_icc(s.cinfo.marker_list);
    info.exif = first_exif(s.cinfo.marker_list);
    s.info = info;
    s.stage = State::Stage::InfoRead;
    return info;
}

Result<DecodedJpeg> JpegDecoder::decode() {
    State& s = *state_;
    if (s.stage == State::Stage::Failed) return *s.failure;
    if (s.stage == State::Stage::Decoded) {
        s.stage = State::Stage::Failed;
        s.failure = Error::JPEGDecodeFailed("decode", "the pixels have been decoded already");
        return *s.failure;
    }
    auto header = read_info();
    if (!header.ok()) return header.error();
    const JpegInfo& info = *header;
    auto fail = [&](std::string text) -> Error {
        s.stage = State::Stage::Failed;
        s.failure = Error::JPEGDecodeFailed(
                "decode", text + " (width=" + std::to_string(info.width) + ", height=" + std::to_string(info.height) +
                                  ", pixel_format=" + std::string(jpeg_pixel_format_name(info.pixel_format)) + ")");
        return *s.failure;
    };
    const uint64_t channels = info.pixel_format == JpegPixelFormat::RGB24    ? 3
                              : info.pixel_format == JpegPixelFormat::CMYK32 ? 4
                                                                             : 1;
    const uint64_t row_bytes = channels * info.width;
    const uint64_t total = row_bytes * info.height;  // at most 4 x 65535 x 65535
    if (total > s.limits.max_image_bytes)
        return fail("the decoded image of " + std::to_string(total) + " bytes exceeds the limit of " +
                    std::to_string(s.limits.max_image_bytes) + " bytes");
    // Huffman-coded data spends at least one bit on every 8 x 8 block of every component
    // (its DC difference), so a file too small for the blocks its frame header claims
    // cannot hold the picture; arithmetic coding has no such floor.
    if (!s.cinfo.arith_code) {
        uint64_t blocks = 0;
        for (int i = 0; i < s.cinfo.num_components; ++i) {
            const jpeg_component_info& c = s.cinfo.comp_info[i];
            blocks += uint64_t{c.width_in_blocks} * c.height_in_blocks;
        }
        if (blocks > uint64_t{s.size} * 8)
            return fail("the file's " + std::to_string(s.size) + " bytes cannot hold the " + std::to_string(blocks) +
                        " blocks its frame header claims");
    }
    DecodedJpeg out;
    auto buffer = PixelBuffer::zeroed(total);
    if (!buffer) return fail("out of memory");
    out.pixels = std::move(*buffer);
    const J_COLOR_SPACE space = channels == 3 ? JCS_RGB : channels == 4 ? JCS_CMYK : JCS_GRAYSCALE;
    if (!fenced_decode(&s.cinfo, &s.err, space, out.pixels.data(), row_bytes, info.height)) return fail(s.err.message);
    if (s.err.premature_end) return fail(s.err.premature_message);
    // Adobe CMYK files store inverted samples; the texture takes ink amounts.
    if (info.pixel_format == JpegPixelFormat::CMYK32 && s.cinfo.saw_Adobe_marker)
        for (size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = static_cast<uint8_t>(255 - out.pixels[i]);
    s.stage = State::Stage::Decoded;
    out.info = info;
    return out;
}

Result<DecodedJpeg> decode_jpeg(std::span<const uint8_t> bytes, JpegLimits limits) {
    JpegDecoder decoder(bytes, limits);
    return decoder.decode();
}

}  // namespace dl::codec
