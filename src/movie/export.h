// Movie export: a sequence sampled at a fixed frame rate, every frame rendered, read back,
// turned into 8-bit RGBA and piped as raw video into ffmpeg, which writes an H.264 MP4 into
// the Context's scratch folder; the GIF export adds a palette pass and a palette-use pass.
//
// Frames are strictly sequential. The encoder starts only after frame 0 is ready; its
// standard error goes to an in-memory file, so it can never stall on us; a failure after it
// started kills and reaps it. Every frame is placed on frame 0's canvas (cropped or padded
// with transparent black) and padded to even width and height by repeating its last column
// and row, as yuv420p requires.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/async.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "kit/process.h"

namespace dl {

class MovieRecipe;

// The frame rates that exports and conversions accept, in frames per second, and the most
// frames that one of them may produce (a minute at the highest rate, about 55 minutes at
// 30 frames per second): beyond them a tiny input would keep ffmpeg busy for hours.
inline constexpr std::int32_t kMinFrameRate = 1;
inline constexpr std::int32_t kMaxFrameRate = 240;
inline constexpr std::uint64_t kMaxMovieFrames = 100000;

// InvalidInput "frame rate must be greater than zero, got {}" below kMinFrameRate, "frame
// rate must be at most 240, got {}" above kMaxFrameRate.
Result<void> check_frame_rate(std::int64_t frame_rate);

// One frame as tight RGBA8 rows, top row first.
struct RgbaFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Where the export takes its frames: the frame at `time`, or none when the sequence has no
// image there.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual Task<Result<std::optional<RgbaFrame>>> frame(std::uint32_t index, float time) = 0;
};

// Called after every frame but frame 0 with time / duration.
using ProgressCallback = std::function<void(float)>;

// Where an export spent its time, in seconds (for benchmarks).
struct ExportTimings {
    double evaluate = 0;   // frame evaluation (players, frame graphs)
    double render = 0;     // colour conversion and render
    double read_back = 0;  // GPU read-back and 8-bit conversion
    double pipe = 0;       // writes to the encoder and the wait for it
};

// The export loop over any frame source: frame 0 always, then every i with
// f32(i) / f32(rate) < duration. Yields the MP4's path (as text).
//   InvalidInput: a frame rate outside [kMinFrameRate, kMaxFrameRate] (check_frame_rate),
//                 a duration that is not finite or is negative (check_sequence_duration),
//                 more than kMaxMovieFrames frames ("a movie
//                 of more than 100000 frames cannot be exported"), all before frame 0.
//   InternalUnexpected "Could not get image recipe for frame 0" when frame 0 has none.
//   FfmpegCommandFailed: the encoder cannot start, a write fails, or it ends unsuccessfully
//                        ("ffmpeg stderr: {}" on standard error).
Task<Result<std::string>> export_frames_to_mp4(FrameSource& source, Context context, float duration,
                                               std::int32_t frame_rate, ProgressCallback progress,
                                               ExportTimings* timings = nullptr);

// The MP4 export of a sequence: its path in the scratch folder, its path as text, its bytes.
Task<Result<std::string>> export_mp4_to_file(MovieRecipe movie, Context context, std::int32_t frame_rate,
                                             ProgressCallback progress, ExportTimings* timings = nullptr);
Task<Result<std::string>> export_mp4_path_string(MovieRecipe movie, Context context, std::int32_t frame_rate,
                                                 ProgressCallback progress);
Task<Result<std::vector<std::uint8_t>>> export_mp4(MovieRecipe movie, Context context, std::int32_t frame_rate,
                                                   ProgressCallback progress);
// The GIF export: the MP4 export, then "palettegen" and "paletteuse" passes.
Task<Result<std::vector<std::uint8_t>>> export_gif(MovieRecipe movie, Context context, std::int32_t frame_rate);
// The two GIF passes over an MP4 file.
Result<std::vector<std::uint8_t>> gif_from_mp4(const Context& context, const std::string& mp4_path);

// The 18 encoder arguments.
std::vector<std::string> encoder_args(std::uint32_t width, std::uint32_t height, std::int32_t frame_rate,
                                      const std::string& output);

// One channel as a byte: clamp to [0, 1], x 255, round half away from zero; NaN gives 0.
std::uint8_t channel_to_byte(float value);
// Normalised RGBA floats (width x height x 4) to RGBA8.
std::vector<std::uint8_t> rgba_floats_to_rgba8(const float* rgba, std::size_t pixel_count);

// Places `frame` on a canvas of `width` x `height` (cropped, or padded with transparent
// black), then pads it to even width and height by repeating its last column and row.
RgbaFrame fit_frame(RgbaFrame frame, std::uint32_t width, std::uint32_t height);

// "{label} export frame {frame}: {p:.1}% done" on standard output, flushed.
void print_frame_progress(const std::string& label, std::uint32_t frame, float current, float total);
std::string frame_progress_line(const std::string& label, std::uint32_t frame, float current, float total);

// The failure lines of a GIF pass on standard error.
void log_ffmpeg_failure(const std::string& label, const std::vector<std::string>& args, const process::Output& output);

// The number of frames an export of `duration` at `frame_rate` (> 0) writes, counted in
// 64 bits: 1 + the count of i >= 1 with f32(i) / f32(frame_rate) < duration.
std::uint64_t export_frame_count(float duration, std::int32_t frame_rate);

}  // namespace dl
