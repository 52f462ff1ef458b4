/*
 * Converts videos and images by running ffmpeg or ImageMagick's `convert` on scratch files and
 * reading back what they wrote. The functions that take bytes write them to a scratch file first;
 * videos then go on to the functions that take a path, while images all pass through
 * `convert_image`, which names the input format from its leading bytes. GIF and MP4 conversions
 * first ask ffprobe for the duration, to refuse an output with too many frames. When a program
 * fails, the details go to standard error and the caller gets a fixed error.
 */
#include "media/convert.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "kit/error.h"
#include "kit/process.h"
#include "kit/utf8.h"
#include "media/files.h"
#include "movie/export.h"
#include "movie/player.h"

namespace dl::media {

namespace {

// The converted file the program wrote.
Result<ByteVector> read_output(const std::string& path) {
    DL_TRY_ASSIGN(MappedBytes bytes, read_file(path));
    // The bytes are copied into a vector the caller owns, since `bytes` ends with this function.
    return ByteVector(bytes.begin(), bytes.end());
}

// Writes the whole text to standard error at once, so lines of parallel conversions do
// not interleave.
void write_stderr(const std::string& text) {
    // One write may take only part of the text, so the loop goes on from where the last one
    // stopped. A call interrupted by a signal is repeated; after another error the rest of the
    // message is dropped.
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

// Runs a program to its end and turns both kinds of failure, not running at all and ending without
// success, into the caller's `failure`. The exit status, the command line and the program's own
// error output appear only in the message on standard error.
Result<void> run_program(const std::string& program, const std::vector<std::string>& args, Error failure) {
    Result<process::Output> output = process::run(program, args);
    if (!output.ok()) {
        write_stderr("Failed to run " + program + ": " + output.error().text() + "\n");
        return failure;
    }
    if (!output->status.success()) {
        write_stderr(program + " command failed with status " + output->status.text() + ": " + program + " " +
                     process::join_args(args) + "\nstderr:\n" + utf8_lossy(output->err) + "\n");
        return failure;
    }
    return {};
}

// A scratch path as text with invalid UTF-8 replaced (the video conversions).
Result<std::string> scratch_text(const Context& context, const std::string& extension) {
    DL_TRY_ASSIGN(std::string path, context.scratch_file_path(extension));
    return utf8_lossy(path);
}

// A scratch path that must be valid UTF-8 (the image conversions).
Result<std::string> scratch_utf8(const Context& context, const std::string& extension) {
    DL_TRY_ASSIGN(std::string path, context.scratch_file_path(extension));
    // Replacement alters a path only where it holds invalid UTF-8, so an unchanged text means the
    // path was valid.
    if (utf8_lossy(path) != path)
        return Error::InternalUnexpected("scratch path is not valid UTF-8: " + utf8_lossy(path));
    return path;
}

// The arguments that make ffmpeg read the next input only as a common video file.
void pin_video_input(std::vector<std::string>& args) {
    args.insert(args.end(), {"-format_whitelist", std::string(kVideoFormats), "-protocol_whitelist", "file"});
}

// The size is compared first, so input too short to hold the prefix at `at` gives false and is not
// read past its end.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

// The coder of an ISO base media file whose brands name HEIF or AVIF images.
std::optional<std::string_view> heif_coder(std::span<const std::uint8_t> bytes) {
    if (!starts_with(bytes, "ftyp", 4)) return std::nullopt;
    // The box size is the big-endian number in the first four bytes, which exist because the match
    // at offset 4 needed eight. For example, 00 00 00 18 is a box of 24 bytes.
    const std::uint32_t box = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                              (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
    // Sixteen bytes hold the size, the type, the major brand and the minor version; a smaller box
    // has no complete header to read.
    if (box < 16 || bytes.size() < 16) return std::nullopt;
    // The stated size may exceed the data at hand, so the walk stops at whichever ends first.
    const std::size_t end = std::min<std::size_t>(box, bytes.size());
    bool heif = false;
    bool avif = false;
    // The major brand at 8, the minor version at 12, compatible brands from 16.
    for (std::size_t at = 8; at + 4 <= end; at += (at == 8 ? 8 : 4)) {
        std::string_view brand(reinterpret_cast<const char*>(bytes.data() + at), 4);
        if (brand == "avif" || brand == "avis") avif = true;
        if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx" || brand == "heim" ||
            brand == "heis" || brand == "hevm" || brand == "hevs" || brand == "mif1" || brand == "msf1") {
            heif = true;
        }
    }
    // AVIF wins wherever its brand stands in the list, because AVIF files commonly name the
    // general brand `mif1` too, which alone would count as HEIF.
    if (avif) return "avif";
    if (heif) return "heic";
    return std::nullopt;
}

Result<ByteVector> convert_video(const Context& context, const std::string& input_path, const char* extension,
                                 std::vector<std::string> codec_args) {
    DL_TRY_ASSIGN(std::string output, scratch_text(context, extension));
    // ffmpeg applies options to the next file named, so the order matters: the input limits stand
    // before `-i`, the codec options after it and before the output. `-y` lets ffmpeg overwrite an
    // existing output file without asking.
    std::vector<std::string> args{"-y"};
    pin_video_input(args);
    args.insert(args.end(), {"-i", input_path});
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(output);
    DL_TRY(run_ffmpeg_command(args));
    return read_output(output);
}

}  // namespace

// Asks ffprobe for the container's duration and the first video stream's frame rate, printed as
// flat key=value lines whose keys `check_conversion_frames` looks up. A change to the entries or
// the output format here must be matched there.
std::vector<std::string> conversion_probe_args(const std::string& input_path) {
    std::vector<std::string> args{"-v", "quiet"};
    pin_video_input(args);
    args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", "format=duration:stream=r_frame_rate", "-of",
                             "flat", "-i", input_path});
    return args;
}

Result<void> check_conversion_frames(const std::string& input_path, std::optional<double> frame_rate) {
    Result<process::Output> output = process::run("ffprobe", conversion_probe_args(input_path));
    // A failed probe does not refuse the input: the check passes, and the conversion itself
    // reports a file it cannot read.
    if (!output.ok() || !output->status.success()) return {};
    const auto values = parse_flat_output(utf8_lossy(output->out));
    const auto number = [&](std::string_view key) -> std::optional<double> {
        const auto found = values.find(key);
        // The rate comes as a fraction, such as 30000/1001 for about 29.97 frames per second. A
        // missing key gives no number.
        return found == values.end() ? std::nullopt : parse_rational(found->second);
    };
    const std::optional<double> duration = number("format.duration");
    // A rate given by the caller replaces the stream's, since the output will then have that many
    // frames per second.
    const std::optional<double> rate = frame_rate ? frame_rate : number("streams.stream.0.r_frame_rate");
    // Written as !(x > 0) so that NaN is caught along with zero and negative values; without two
    // usable numbers there is no estimate, and the check passes.
    if (!duration || !rate || !(*duration > 0) || !(*rate > 0)) return {};
    // A partial last frame counts as a whole one: 2.5 s at 25 frames per second is 62.5, so 63
    // frames. Exactly kMaxMovieFrames is still allowed.
    const double frames = std::ceil(*duration * *rate);
    if (frames <= static_cast<double>(kMaxMovieFrames)) return {};
    return Error::InvalidInput("a conversion may make at most " + std::to_string(kMaxMovieFrames) + " frames; " +
                               float_display(*duration) + " s at " + float_display(*rate) + " frames per second make " +
                               float_display(frames));
}

namespace {

Result<std::string> write_video_input(const Context& context, std::span<const std::uint8_t> bytes) {
    DL_TRY_ASSIGN(std::string input, context.scratch_file_path("video"));
    DL_TRY(write_file(input, bytes));
    return utf8_lossy(input);
}

// Recognises the format, writes the bytes to a scratch file, converts that and reads the result.
// Unknown bytes are refused before a file is written or a program run.
Result<ByteVector> convert_image(const Context& context, std::span<const std::uint8_t> bytes, const char* extension,
                                 std::optional<std::int32_t> quality) {
    std::optional<std::string_view> coder = image_coder(bytes);
    if (!coder) {
        return Error::InvalidInput("image bytes are not a PNG, JPEG, GIF, BMP, TIFF, WebP, HEIC or AVIF file");
    }
    DL_TRY_ASSIGN(std::string input, scratch_utf8(context, "img"));
    // ImageMagick picks the output format from this path's extension.
    DL_TRY_ASSIGN(std::string output, scratch_utf8(context, extension));
    DL_TRY(write_file(input, bytes));
    // The prefix, as in `png:` before the path, makes ImageMagick read the file with the
    // recognised coder; the scratch extension "img" says nothing about the format.
    std::vector<std::string> args{std::string(*coder) + ":" + input};
    if (quality) args.insert(args.end(), {"-quality", std::to_string(*quality)});
    args.push_back(output);
    DL_TRY(run_magick_command(args));
    return read_output(output);
}

}  // namespace

Result<void> run_ffmpeg_command(const std::vector<std::string>& args) {
    return run_program("ffmpeg", args, Error::FfmpegCommandFailed());
}

Result<void> run_magick_command(const std::vector<std::string>& args) {
    return run_program("convert", args, Error::ImageMagickCommandFailed());
}

std::optional<std::string_view> image_coder(std::span<const std::uint8_t> bytes) {
    // Empty input is labelled PNG, so `convert_image` does not refuse it as unrecognised and hands
    // it on to ImageMagick.
    if (bytes.empty()) return "png";
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "png";
    if (starts_with(bytes, "\xff\xd8\xff")) return "jpeg";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "gif";
    if (starts_with(bytes, "BM")) return "bmp";
    // The length is given because these signatures contain a zero byte, at which a string_view
    // made from the literal alone would end. `II` and `MM` mark the two byte orders; `+` in place
    // of `*` marks BigTIFF.
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)) ||
        starts_with(bytes, std::string_view("II+\0", 4)) || starts_with(bytes, std::string_view("MM\0+", 4))) {
        return "tiff";
    }
    // RIFF is a container for other kinds of data too, such as WAV, so the form type at offset 8
    // must match as well.
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "webp";
    return heif_coder(bytes);
}

// Runs ffmpeg twice: the first pass computes a palette from the video's frames and saves it as a
// PNG, and the second maps the frames to that palette. Both use the same `fps` filter, so the
// palette is drawn from the frames that end up in the GIF.
Result<ByteVector> convert_video_to_gif(const Context& context, const std::string& input_path,
                                        std::int32_t frame_rate) {
    DL_TRY(check_frame_rate(frame_rate));
    DL_TRY(check_conversion_frames(input_path, frame_rate));
    DL_TRY_ASSIGN(std::string gif, scratch_text(context, "gif"));
    DL_TRY_ASSIGN(std::string palette, scratch_text(context, "png"));
    const std::string rate = std::to_string(frame_rate);
    std::vector<std::string> palette_args{"-y"};
    pin_video_input(palette_args);
    palette_args.insert(palette_args.end(), {"-i", input_path, "-vf", "fps=" + rate + ",palettegen", palette});
    DL_TRY(run_ffmpeg_command(palette_args));
    std::vector<std::string> use_args{"-y"};
    pin_video_input(use_args);
    // `paletteuse` takes the video as its first input and the palette as its second, so the two
    // `-i` must keep this order. `-loop 0` makes the GIF repeat without end.
    use_args.insert(use_args.end(),
                    {"-i", input_path, "-i", palette, "-lavfi", "fps=" + rate + ",paletteuse", "-loop", "0", gif});
    DL_TRY(run_ffmpeg_command(use_args));
    return read_output(gif);
}

Result<ByteVector> convert_video_to_mp4(const Context& context, const std::string& input_path) {
    // MP4 frames come at the stream's rate: a gap in the input is filled with copies.
    DL_TRY(check_conversion_frames(input_path, std::nullopt));
    // `+faststart` moves the index to the front of the file, so playback can begin before all of
    // it has arrived.
    return convert_video(context, input_path, "mp4", {"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"});
}

Result<ByteVector> convert_video_to_webm(const Context& context, const std::string& input_path) {
    return convert_video(context, input_path, "webm", {"-c:v", "libvpx-vp9", "-c:a", "libopus"});
}

Result<ByteVector> convert_video_bytes_to_gif(const Context& context, std::span<const std::uint8_t> bytes,
                                              std::int32_t frame_rate) {
    // The rate is checked before the bytes are written to disk; `convert_video_to_gif` checks it
    // again for callers that come with a path.
    DL_TRY(check_frame_rate(frame_rate));
    DL_TRY_ASSIGN(std::string input, write_video_input(context, bytes));
    return convert_video_to_gif(context, input, frame_rate);
}

Result<ByteVector> convert_video_bytes_to_mp4(const Context& context, std::span<const std::uint8_t> bytes) {
    DL_TRY_ASSIGN(std::string input, write_video_input(context, bytes));
    return convert_video_to_mp4(context, input);
}

Result<ByteVector> convert_video_bytes_to_webm(const Context& context, std::span<const std::uint8_t> bytes) {
    DL_TRY_ASSIGN(std::string input, write_video_input(context, bytes));
    return convert_video_to_webm(context, input);
}

Result<ByteVector> convert_image_bytes_to_bmp(const Context& context, std::span<const std::uint8_t> bytes) {
    // With no quality given, `-quality` is left out and ImageMagick uses its own default; PNG and
    // TIFF below do the same.
    return convert_image(context, bytes, "bmp", std::nullopt);
}
Result<ByteVector> convert_image_bytes_to_png(const Context& context, std::span<const std::uint8_t> bytes) {
    return convert_image(context, bytes, "png", std::nullopt);
}
Result<ByteVector> convert_image_bytes_to_tiff(const Context& context, std::span<const std::uint8_t> bytes) {
    return convert_image(context, bytes, "tiff", std::nullopt);
}
Result<ByteVector> convert_image_bytes_to_heic(const Context& context, std::span<const std::uint8_t> bytes,
                                               std::int32_t quality) {
    return convert_image(context, bytes, "heic", quality);
}
Result<ByteVector> convert_image_bytes_to_jpeg(const Context& context, std::span<const std::uint8_t> bytes,
                                               std::int32_t quality) {
    return convert_image(context, bytes, "jpg", quality);
}
Result<ByteVector> convert_image_bytes_to_webp(const Context& context, std::span<const std::uint8_t> bytes,
                                               std::int32_t quality) {
    return convert_image(context, bytes, "webp", quality);
}

}  // namespace dl::media
