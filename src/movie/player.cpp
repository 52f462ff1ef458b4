/*
 * Reads durations and single frames of media files by running ffprobe and ffmpeg as child
 * processes. Opening looks for a player in the Context's cache under a hash of the URL, and on a
 * miss probes the duration on the thread pool and stores a new player. A frame request also runs
 * on the pool: it first obtains the file's frame timestamps, then turns the time into a seek
 * position, has ffmpeg write one PNG to a scratch path and loads that as a texture with its colour
 * profile. The timestamps are shared between requests and probed at most once per cache object,
 * behind its gate.
 */
#include "movie/player.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <xxhash.h>

#include "linalg/hash_bytes.h"
#include "image/files/image_file.h"
#include "kit/local_files.h"
#include "kit/utf8.h"
#include "kit/process.h"
#include "kit/strings.h"

namespace dl {

namespace {

constexpr u128 kPlayerKeyMask = (u128{0x099F4D0B1D50F779ull} << 64) | u128{0x56D12EA97444C2D0ull};

Result<PlayerFrame> spawn_refused() { return Error::InternalUnexpected("could not spawn a task"); }

// Folds only the ASCII capitals of `s`, so `word` must already be in lower case: "INF" matches
// "inf".
bool lower_equals(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The size of a file, or nullopt when it is missing or empty.
bool written(const std::string& path) {
    struct stat st {};
    // True only for a file that exists and holds at least one byte. write_frame_png needs this
    // because ffmpeg's exit status does not tell whether a frame came out.
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A local media path that the programs would wait on or read without end (a FIFO, a
// device, a link to one) is refused before they run; a path with a NUL too. Texts that name
// no local file (URLs, missing files) are for the programs to judge.
Result<void> check_local_media(const std::string& path) {
    DL_TRY(check_path_text(path));
    // The prefix is dropped for this check only: "file:clip.mp4" is examined as "clip.mp4", while
    // the programs still receive the text as given.
    const std::string local = path.rfind("file:", 0) == 0 ? path.substr(5) : path;
    struct stat st {};
    // stat follows links, so a link to a device shows as the device, and it does not open the
    // file, so a FIFO cannot block it.
    if (::stat(local.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return check_regular_file(local);
}

}  // namespace

// The key depends on the text alone, so two spellings of one path get separate players.
u128 FfmpegPlayer::cache_key(std::string_view url) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    hash_bytes::write_text(state, url);
    const std::uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    // The digest fills only the low 64 bits, so the upper half of every key is the upper half of
    // the mask.
    return u128{digest} ^ kPlayerKeyMask;
}

// Checks the whole text against a fixed grammar before converting it, so trailing text,
// hexadecimal numbers and words such as "N/A" give nullopt instead of a partial value. "12.5" with
// a newline gives 12.5.
std::optional<float> parse_probe_duration(std::string_view text) {
    const std::string trimmed(trim_unicode_white_space(text));
    if (trimmed.empty()) return std::nullopt;
    std::string_view body = trimmed;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (lower_equals(body, "inf") || lower_equals(body, "infinity")) {
        return negative ? -INFINITY : INFINITY;
    }
    if (lower_equals(body, "nan")) return negative ? -NAN : NAN;
    // digits [. digits] [e [sign] digits], at least one digit in the mantissa
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    // Accepts "5." and ".5" but not "." or a lone sign.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // strtof rounds the decimal text to the nearest f32 (overflow gives infinity).
    const std::string c_text(trimmed);
    errno = 0;
    return std::strtof(c_text.c_str(), nullptr);
}

// Splits each line at its first '=', so a="b=c" maps a to b=c. Lines without '=' are skipped, and
// escapes inside quotes stay as they are.
std::map<std::string, std::string, std::less<>> parse_flat_output(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view value = line.substr(equals + 1);
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // emplace does not overwrite, so the first of several equal keys wins.
        values.emplace(std::string(line.substr(0, equals)), std::string(value));
    }
    return values;
}

// Takes a plain number or a fraction: "30000/1001" gives about 29.97, "0/0" gives nullopt.
std::optional<double> parse_rational(std::string_view text) {
    const auto number = [](std::string_view part) -> std::optional<double> {
        if (part.empty()) return std::nullopt;
        const std::string c_text(part);
        char* end = nullptr;
        const double value = std::strtod(c_text.c_str(), &end);
        // The number must use up the whole part, so "1/2/3" fails on its denominator "2/3"; an
        // overflow to infinity is refused too.
        if (end != c_text.c_str() + c_text.size() || !std::isfinite(value)) return std::nullopt;
        return value;
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return number(text);
    const std::optional<double> num = number(text.substr(0, slash));
    const std::optional<double> den = number(text.substr(slash + 1));
    if (!num || !den || *den == 0) return std::nullopt;
    return *num / *den;
}

std::string time_text(float time) { return float_display(time); }

std::vector<std::string> FfmpegPlayer::probe_args(const std::string& path) {
    // "csv=p=0" drops the section name, leaving the bare number that parse_probe_duration expects.
    return {"-i", path, "-show_entries", "format=duration", "-v", "quiet", "-of", "csv=p=0"};
}

std::vector<std::string> FfmpegPlayer::frame_args(const std::string& path, float time, const std::string& out) {
    // Order matters: ahead of -i, -ss seeks in the input; after it, ffmpeg would decode and
    // discard everything before that time.
    return {"-ss", time_text(time), "-i", path, "-frames:v", "1", out};
}

std::vector<std::string> FfmpegPlayer::frame_times_probe_args(const std::string& path) {
    // Lists packets, not frames, so nothing has to be decoded. Without wrappers the output is
    // plain key=value lines, as probe_frame_times reads them.
    return {"-i",
            path,
            "-v",
            "quiet",
            "-select_streams",
            "v:0",
            "-show_entries",
            "packet=pts_time:format=start_time",
            "-of",
            "default=noprint_wrappers=1"};
}

std::vector<std::string> FfmpegPlayer::last_frame_args(const std::string& path, const std::string& out) {
    // Starts one second before the end and keeps overwriting one image, so the last frame is what
    // remains. -y permits replacing an empty file left by an earlier attempt.
    return {"-y", "-sseof", "-1", "-i", path, "-update", "1", out};
}

Result<float> FfmpegPlayer::get_duration(const std::string& path) {
    DL_TRY(check_local_media(path));
    Result<process::Output> output = process::run("ffprobe", probe_args(path));
    // A program that cannot start, one that fails and output that is no number all end in the same
    // error.
    if (!output.ok() || !output->status.success()) return Error::FfmpegCommandFailed();
    std::optional<float> duration = parse_probe_duration(utf8_lossy(output->out));
    if (!duration) return Error::FfmpegCommandFailed();
    return *duration;
}

// Returns nullopt on any failure, which callers treat as "no timestamps": seeking then uses the
// requested time itself.
std::optional<FrameTimes> FfmpegPlayer::probe_frame_times(const std::string& path) {
    Result<process::Output> output = process::run("ffprobe", frame_times_probe_args(path));
    if (!output.ok() || !output->status.success()) return std::nullopt;
    const std::string_view text = output->out;
    FrameTimes times;
    double start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("pts_time=")) {
            // A packet without a usable timestamp, such as "N/A", is skipped.
            if (std::optional<double> t = parse_rational(line.substr(9))) times.push_back(*t);
            // Gives up the whole list instead of cutting it short, since seek_time would take the
            // last kept entry for the final frame.
            if (times.size() > kMaxFrameTimes) return std::nullopt;
        } else if (line.starts_with("start_time=")) {
            start = parse_rational(line.substr(11)).value_or(0.0);
        }
    }
    if (times.empty()) return std::nullopt;
    // Done after the loop because the start_time line can follow the packets. ffmpeg counts -ss
    // from the file's start, so packets at 1.40 and 1.44 with start 1.40 become 0 and 0.04.
    for (double& t : times) t -= start;
    std::sort(times.begin(), times.end());  // packets come in decoding order
    // Removing duplicates keeps neighbours distinct, so the midpoint in seek_time lies between two
    // different timestamps.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

float FfmpegPlayer::seek_time(float time, const FrameTimes* frame_times) {
    if (!frame_times || frame_times->empty() || !std::isfinite(time)) return time;
    const FrameTimes& times = *frame_times;
    const double t = time;
    // The precision of `time` itself.
    const float magnitude = std::abs(time);
    // Two float steps, but at least a microsecond: at 100 s a step is about 7.6e-6, so the
    // tolerance is about 1.5e-5.
    const double tolerance = std::max(1e-6, 2.0 * static_cast<double>(std::nextafter(magnitude, INFINITY) - magnitude));
    // Frame k: the last one whose timestamp is at or before t (with the tolerance).
    const auto after = std::upper_bound(times.begin(), times.end(), t + tolerance);
    if (after == times.begin()) return time;  // before the first frame
    const std::size_t k = static_cast<std::size_t>(after - times.begin()) - 1;
    if (std::abs(t - times[k]) <= tolerance) return time;  // on its timestamp
    // The first frame has no predecessor to take a midpoint with.
    if (k == 0) return 0.0f;
    const double seek = (times[k - 1] + times[k]) / 2;
    // Timestamps can be negative once the start is subtracted, so the position is held at zero or
    // above.
    return seek > 0 ? static_cast<float>(seek) : 0.0f;
}

Task<std::shared_ptr<const FrameTimes>> FfmpegPlayer::frame_times_for(std::shared_ptr<FrameTimesCache> cache,
                                                                      std::string path, float time) {
    // At or before zero no timestamps are needed, and the null result makes seek_time pass the
    // time through.
    if (!cache || !std::isfinite(time) || time <= 0) co_return nullptr;
    AsyncSemaphore::Permit permit = co_await cache->gate.acquire();
    // Tested only once the permit is held, so a request that waited finds the finished result
    // instead of probing again.
    if (!cache->probed) {
        std::optional<FrameTimes> probed = probe_frame_times(path);
        if (probed) cache->times = std::make_shared<const FrameTimes>(std::move(*probed));
        // Set even when the probe failed, so a file without usable timestamps is not probed on
        // every request; `times` then stays null.
        cache->probed = true;
    }
    co_return cache->times;
}

Result<std::string> FfmpegPlayer::write_frame_png(const Context& context, const std::string& path, float time,
                                                  const FrameTimes* frame_times) {
    if (!std::isfinite(time)) return Error::InvalidInput("frame time must be finite, got " + float_display(time));
    DL_TRY_ASSIGN(std::string scratch, context.scratch_file_path("png"));
    const std::string out = utf8_lossy(scratch);
    Result<process::Output> output = process::run("ffmpeg", frame_args(path, seek_time(time, frame_times), out));
    // A failed run is an error at once; only a successful run without output goes on to the last
    // frame.
    if (!output.ok() || !output->status.success()) return Error::FfmpegCommandFailed();
    if (!written(scratch)) {
        // Past the last frame's start ffmpeg succeeds without writing: read the last frame.
        Result<process::Output> last = process::run("ffmpeg", last_frame_args(path, out));
        if (!last.ok() || !last->status.success() || !written(scratch)) return Error::FileOpenFailed();
    }
    return scratch;
}

Result<PlayerFrame> FfmpegPlayer::get_frame(const Context& context, const std::string& path, float time,
                                            const FrameTimes* frame_times) {
    DL_TRY_ASSIGN(std::string png, write_frame_png(context, path, time, frame_times));
    DL_TRY_ASSIGN(PngImage image, PngImage::new_from_file(context, png));
    // The profile travels with the texture because the sequence evaluation builds the colour
    // representation from it.
    return PlayerFrame{image.texture(), image.color_profile()};
}

namespace {

Task<Result<float>> probe_task(std::string path) { co_return FfmpegPlayer::get_duration(path); }

Task<Result<PlayerFrame>> frame_task(Context context, std::string path, float time,
                                     Task<std::shared_ptr<const FrameTimes>> frame_times) {
    // This local keeps the list alive while get_frame uses the raw pointer.
    const std::shared_ptr<const FrameTimes> times = co_await std::move(frame_times);
    co_return FfmpegPlayer::get_frame(context, path, time, times.get());
}

}  // namespace

Task<Result<std::shared_ptr<const FfmpegPlayer>>> FfmpegPlayer::open(std::string url, Context context) {
    DL_CO_TRY(check_path_text(url));
    const u128 key = cache_key(url);
    DL_CO_TRY_ASSIGN(std::shared_ptr<FfmpegPlayer> found, context.cache().get<FfmpegPlayer>(key));
    // A hit starts no program and keeps the duration read at the first opening.
    if (found) co_return std::shared_ptr<const FfmpegPlayer>(std::move(found));
    const std::shared_ptr<ThreadPool>& pool = context.thread_pool();
    if (!pool) co_return Error::InternalUnexpected("could not spawn a task");
    // No lock is held across the probe: two openings at once both probe, the later insert wins.
    DL_CO_TRY_ASSIGN(float duration, co_await pool->spawn(probe_task(url)));
    // The probe above received a copy of `url`, so the original can be moved here.
    auto player = std::make_shared<FfmpegPlayer>(std::move(url), duration);
    DL_CO_TRY(context.cache().insert(key, player, CacheLifetime::Long));
    co_return std::shared_ptr<const FfmpegPlayer>(std::move(player));
}

Task<Result<PlayerFrame>> FfmpegPlayer::frame(float time, Context context) const {
    const std::shared_ptr<ThreadPool> pool = context.thread_pool();
    if (!pool) co_return spawn_refused();
    // Tested before the spawn, so a NaN or infinite time costs neither a worker nor a timestamp
    // probe.
    if (!std::isfinite(time)) co_return Error::InvalidInput("frame time must be finite, got " + float_display(time));
    // The timestamps are probed on the pool, at the first request whose time needs them;
    // requests meanwhile wait for them suspended, not blocking a worker.
    co_return co_await pool->spawn(frame_task(context, path_, time, frame_times_for(frame_times_, path_, time)));
}

}  // namespace dl
