// Media held in memory converted between file formats by external programs: videos to GIF,
// MP4 and WebM through ffmpeg, still images to BMP, PNG, TIFF, HEIC, JPEG and WebP through
// ImageMagick's convert.
//
// Each conversion writes its input to a fresh file in the Context's scratch folder, runs the
// program with a fixed argument list naming an output file beside it, and reads the output
// back. Scratch files are left for the scratch folder's own removal. Nothing is retried and
// there is no time limit.
//
// The input is never left for a program to interpret beyond media: image bytes must begin
// like a PNG, JPEG, GIF, BMP, TIFF, WebP, HEIC or AVIF file and are handed to convert with
// that coder named ("png:/…/x.img"), so no other coder (SVG, MVG, MSL, text) can read them;
// video bytes are read by ffmpeg only through the common video demuxers and the file
// protocol, so a playlist cannot pull in other files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/context.h"
#include "kit/result.h"

namespace dl::media {

using ByteVector = std::vector<std::uint8_t>;

// The demuxers a video conversion accepts (ffmpeg's -format_whitelist).
inline constexpr std::string_view kVideoFormats = "mov,matroska,webm,avi,gif";

// Runs ffmpeg (convert) with `args` and waits for it. On a failure to start or wait, writes
// "Failed to run ffmpeg: {}" with the system's text to standard error; on any status but a
// normal exit with code 0, "ffmpeg command failed with status {}: ffmpeg {}\nstderr:\n{}"
// with the status, the joined arguments and the program's whole standard error. Both end
// with FfmpegCommandFailed (ImageMagickCommandFailed).
Result<void> run_ffmpeg_command(const std::vector<std::string>& args);
Result<void> run_magick_command(const std::vector<std::string>& args);

// The convert coder for image bytes by their leading bytes ("png", "jpeg", "gif", "bmp",
// "tiff", "webp", "heic", "avif"), or nullopt. Empty bytes give "png" (the program refuses
// the empty file like any unreadable one).
std::optional<std::string_view> image_coder(std::span<const std::uint8_t> bytes);

// Before a GIF or MP4 conversion runs, ffprobe reads the input's duration and the first
// video stream's rate: one that would make more than kMaxMovieFrames frames (duration x the
// GIF's frame rate, or x the stream's own rate for MP4, whose gaps ffmpeg fills with copies
// of frames) fails with
// InvalidInput "a conversion may make at most 100000 frames; {} s at {} frames per second
// make {}". An input that ffprobe cannot read is left for ffmpeg to refuse. WebM keeps the
// input's timestamps, so it makes no more frames than the input holds.
std::vector<std::string> conversion_probe_args(const std::string& input_path);
Result<void> check_conversion_frames(const std::string& input_path, std::optional<double> frame_rate);

// Video files at `input_path` converted; the output file's bytes. The GIF's frame rate must
// lie in [kMinFrameRate, kMaxFrameRate] (check_frame_rate: InvalidInput before anything is
// written or run).
Result<ByteVector> convert_video_to_gif(const Context& context, const std::string& input_path, std::int32_t frame_rate);
Result<ByteVector> convert_video_to_mp4(const Context& context, const std::string& input_path);
Result<ByteVector> convert_video_to_webm(const Context& context, const std::string& input_path);

// Video bytes written to a scratch ".video" file, then converted as above.
Result<ByteVector> convert_video_bytes_to_gif(const Context& context, std::span<const std::uint8_t> bytes,
                                              std::int32_t frame_rate);
Result<ByteVector> convert_video_bytes_to_mp4(const Context& context, std::span<const std::uint8_t> bytes);
Result<ByteVector> convert_video_bytes_to_webm(const Context& context, std::span<const std::uint8_t> bytes);

// Image bytes converted through convert. Bytes that are not one of the accepted raster
// formats fail with InvalidInput before anything runs. The quality goes to convert as its
// decimal text, unchecked.
Result<ByteVector> convert_image_bytes_to_bmp(const Context& context, std::span<const std::uint8_t> bytes);
Result<ByteVector> convert_image_bytes_to_png(const Context& context, std::span<const std::uint8_t> bytes);
Result<ByteVector> convert_image_bytes_to_tiff(const Context& context, std::span<const std::uint8_t> bytes);
Result<ByteVector> convert_image_bytes_to_heic(const Context& context, std::span<const std::uint8_t> bytes,
                                               std::int32_t quality);
Result<ByteVector> convert_image_bytes_to_jpeg(const Context& context, std::span<const std::uint8_t> bytes,
                                               std::int32_t quality);
Result<ByteVector> convert_image_bytes_to_webp(const Context& context, std::span<const std::uint8_t> bytes,
                                               std::int32_t quality);

}  // namespace dl::media
