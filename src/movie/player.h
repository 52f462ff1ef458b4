// The media player: reads a movie file (or any media the external tools accept) for the
// Root leaf of a sequence. Opening runs ffprobe once for the duration; every frame request
// runs ffmpeg once to write the frame at a time as a PNG into the Context's scratch folder,
// which is then read into a GPU texture with its colour profile. The waiting for the
// programs always runs as a task on the Context's worker pool.
//
// Players are cached in the Context's Cache by the URL text (lifetime class 2), so a file
// is probed once per text; no lock is held across the probe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color/color_profile.h"
#include "kit/async.h"
#include "kit/context.h"
#include "kit/ints.h"
#include "kit/result.h"
#include "kit/texture_pool.h"

namespace dl {

// One frame read from a media file.
struct PlayerFrame {
    std::shared_ptr<const TextureHandle> texture;
    ColorProfile profile;
};

// The frame grid of a video stream with a constant frame rate: frame k is shown from
// offset + k / rate seconds on, on the time axis of ffmpeg's "-ss" (the file's start is 0).
struct FrameGrid {
    double rate = 0;
    double offset = 0;
};

class FfmpegPlayer {
public:
    FfmpegPlayer(std::string path, float duration)
        : path_(std::move(path)), duration_(duration), grid_(std::make_shared<GridCache>()) {}

    // The URL or path as the caller gave it (handed unchanged to the programs).
    const std::string& path() const noexcept { return path_; }
    // Probed once, when the player was made.
    float duration() const noexcept { return duration_; }

    // XXH3-64 of the text's UTF-8 bytes and 0xFF, widened and XORed with a fixed constant.
    static u128 cache_key(std::string_view url);

    // The player of `url` from the Context's Cache, or a new one probed on the worker pool
    // and then cached. LockFailed, FfmpegCommandFailed.
    static Task<Result<std::shared_ptr<const FfmpegPlayer>>> open(std::string url, Context context);

    // The frame shown at `time`: the last frame whose timestamp is at or before it, read on
    // the worker pool. InvalidInput for a time that is not finite.
    Task<Result<PlayerFrame>> frame(float time, Context context) const;

    // Blocking steps, run as pool tasks.
    // ffprobe's duration of `path`: FfmpegCommandFailed when it cannot run, fails, or
    // prints anything but one number.
    static Result<float> get_duration(const std::string& path);
    // Runs ffmpeg once for the frame shown at `time` into a fresh scratch PNG and returns its
    // path: "-ss" is given seek_time(time, grid). A time past the last frame's start reads
    // the last frame. InvalidInput "frame time must be finite, got {}" before any program
    // runs; FfmpegCommandFailed; FileOpenFailed when nothing was written.
    static Result<std::string> write_frame_png(const Context& context, const std::string& path, float time,
                                               const std::optional<FrameGrid>& grid = std::nullopt);
    // write_frame_png, then the PNG read into a texture.
    static Result<PlayerFrame> get_frame(const Context& context, const std::string& path, float time,
                                         const std::optional<FrameGrid>& grid = std::nullopt);

    // The frame grid of the first video stream, probed with ffprobe: nullopt when the
    // stream's rate is not constant (its real and average rates differ), unknown, or the
    // probe fails.
    static std::optional<FrameGrid> probe_frame_grid(const std::string& path);
    // The "-ss" time that makes ffmpeg, which returns the first frame whose timestamp is at
    // or after it, return the frame shown at `time`. A time on a frame's timestamp (within
    // the precision of a float), at or before the first frame, or without a grid is
    // returned unchanged; a time inside frame k's interval gives the time half a frame
    // before frame k's timestamp (never below 0), so timestamps that the file's time base
    // rounds still land on frame k.
    static float seek_time(float time, const std::optional<FrameGrid>& grid);

    // The argument lists, for the tests.
    static std::vector<std::string> probe_args(const std::string& path);
    static std::vector<std::string> frame_args(const std::string& path, float time, const std::string& out);
    static std::vector<std::string> last_frame_args(const std::string& path, const std::string& out);
    static std::vector<std::string> grid_probe_args(const std::string& path);

private:
    struct GridCache {
        std::mutex mutex;
        bool probed = false;
        std::optional<FrameGrid> grid;
    };
    // The grid for a frame request at `time`, probed at the first request that needs one
    // and kept; a time that needs none (0 or below, not finite) probes nothing.
    static std::optional<FrameGrid> grid_for(const std::shared_ptr<GridCache>& cache, const std::string& path,
                                             float time);

    std::string path_;
    float duration_;
    std::shared_ptr<GridCache> grid_;
};

// Parses ffprobe's duration text: trimmed of Unicode white space, then a decimal f32
// (sign, digits, point, exponent; "inf", "infinity" and "nan" in any case). nullopt when
// it does not parse.
std::optional<float> parse_probe_duration(std::string_view text);

// The lines "key=value" of ffprobe's "flat" output, the quotes around values removed.
std::map<std::string, std::string, std::less<>> parse_flat_output(std::string_view text);

// A rational "30000/1001", "10/1" or a decimal "0.000000" as a finite number; nullopt for
// "N/A", "0/0" and anything else.
std::optional<double> parse_rational(std::string_view text);

// The shortest positional text that reads back as the same f32 ("0", "1.5", "0.033333335",
// "-1").
std::string time_text(float time);

}  // namespace dl
