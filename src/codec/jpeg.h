// JPEG files: decoding into 8-bit samples with the embedded ICC profile (APP2) and the
// EXIF orientation (APP1).
//
// The library's error exits never reach the process's exit: they end the decode with
// JPEGDecodeFailed, naming the stage. A file that ends early, or whose scans end early or
// are corrupt, fails at "decode" instead of being filled with grey; a Huffman-coded file
// too small for the size its frame header claims fails before the pixels are allocated.
// A decoder that failed once stays failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/pixel_buffer.h"
#include "color/icc_profile.h"
#include "kit/result.h"

namespace dl::codec {

// The sample layout of a decoded JPEG. L16 (9 to 16-bit grey) is never produced: the
// system's JPEG library decodes 8-bit files only, and refuses others at "read_info".
enum class JpegPixelFormat : uint8_t { L8, L16, RGB24, CMYK32 };
std::string_view jpeg_pixel_format_name(JpegPixelFormat format);
// The colour type of the samples for the texture upload.
ColorType jpeg_color_type(JpegPixelFormat format);

struct JpegInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    JpegPixelFormat pixel_format = JpegPixelFormat::RGB24;
    std::optional<std::vector<uint8_t>> icc_profile;  // the APP2 segments joined
    std::optional<std::vector<uint8_t>> exif;         // the first EXIF APP1, prefix included
};

struct DecodedJpeg {
    JpegInfo info;
    PixelBuffer pixels;  // rows without padding; CMYK as ink amounts
};

struct JpegLimits {
    uint64_t max_image_bytes = uint64_t{1} << 31;
};

class JpegDecoder {
public:
    explicit JpegDecoder(std::span<const uint8_t> bytes, JpegLimits limits = {});
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads the headers and markers up to the first scan (stage "read_info").
    Result<JpegInfo> read_info();
    // Decodes the pixels (stage "decode"), reading the headers first if needed.
    Result<DecodedJpeg> decode();

private:
    struct State;
    State* state_;
};

Result<DecodedJpeg> decode_jpeg(std::span<const uint8_t> bytes, JpegLimits limits = {});

// The orientation of a decoded JPEG: its EXIF orientation when 2 to 8, else 1.
uint8_t jpeg_orientation(const JpegInfo& info);

}  // namespace dl::codec
