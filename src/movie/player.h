// The media player: reads a movie file (or any media the external tools accept) for the
// Root leaf of a sequence. Opening runs ffprobe once for the duration; every frame request
// runs ffmpeg once to write the frame at a time as a PNG into the Context's scratch folder,
// which is then read into a GPU texture with its colour profile. The frame at a time is the
// frame shown then (the last one whose timestamp is at or before it): ffmpeg, which returns
// the first frame at or after its "-ss" time, is given a time found from the frames'
// timestamps, listed by ffprobe once per player at the first request between two frames.
// The waiting for the programs always runs as a task on the Context's worker pool.
//
// Players are cached in the Context's Cache by the URL text (lifetime class 2), so a file
// is probed once per text; no lock is held across the probe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color/color_profile.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/ints.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"

namespace dl {

// One frame read from a media file.
struct PlayerFrame {
    std::shared_ptr<const TextureHandle> texture;
    ColorProfile profile;
};

// The timestamps of the frames of a media file's first video stream, in seconds on the
// time axis of ffmpeg's "-ss" (the file's start is 0), in increasing order.
using FrameTimes = std::vector<double>;

class FfmpegPlayer {
public:
    FfmpegPlayer(std::string path, float duration)
        : path_(std::move(path)), duration_(duration), frame_times_(std::make_shared<FrameTimesCache>()) {}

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
    // path: "-ss" is given seek_time(time, frame_times). A time past the last frame's start reads
    // the last frame. InvalidInput "frame time must be finite, got {}" before any program
    // runs; FfmpegCommandFailed; FileOpenFailed when nothing was written.
    static Result<std::string> write_frame_png(const Context& context, const std::string& path, float time,
                                               const FrameTimes* frame_times = nullptr);
    // write_frame_png, then the PNG read into a texture.
    static Result<PlayerFrame> get_frame(const Context& context, const std::string& path, float time,
                                         const FrameTimes* frame_times = nullptr);

    // The frames' timestamps, read once by ffprobe from the first video stream's packets
    // (no decoding); nullopt when the probe fails or lists no timestamp, or lists more than
    // kMaxFrameTimes.
    static std::optional<FrameTimes> probe_frame_times(const std::string& path);
    static constexpr std::size_t kMaxFrameTimes = 5'000'000;
    // The "-ss" time that makes ffmpeg, which returns the first frame whose timestamp is at
    // or after it, return the frame shown at `time`, the last frame whose timestamp is at or
    // before it. A time on a frame's timestamp (within the precision of a float), before the
    // first frame, or without timestamps is returned unchanged; a time inside the first
    // frame's interval gives 0; a time inside frame k's interval gives the time halfway
    // between frames k - 1 and k, so that timestamps rounded in the text still land on k.
    static float seek_time(float time, const FrameTimes* frame_times);

    // The argument lists, for the tests.
    static std::vector<std::string> probe_args(const std::string& path);
    static std::vector<std::string> frame_args(const std::string& path, float time, const std::string& out);
    static std::vector<std::string> last_frame_args(const std::string& path, const std::string& out);
    static std::vector<std::string> frame_times_probe_args(const std::string& path);

private:
    struct FrameTimesCache {
        AsyncSemaphore gate{1};  // held by the one request that probes; the others wait suspended
        bool probed = false;
        std::shared_ptr<const FrameTimes> times;
    };
    // The timestamps for a frame request at `time`, probed at the first request that needs
    // them and kept; a time that needs none (0 or below, not finite) probes nothing.
    static Task<std::shared_ptr<const FrameTimes>> frame_times_for(std::shared_ptr<FrameTimesCache> cache,
                                                                   std::string path, float time);

    std::string path_;
    float duration_;
    std::shared_ptr<FrameTimesCache> frame_times_;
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
