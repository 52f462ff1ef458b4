#include "movie/player.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <xxhash.h>

#include "image/files/image_file.h"
#include "kit/utf8.h"
#include "movie/process.h"

namespace dl {

namespace {

constexpr u128 kPlayerKeyMask = (u128{0x099F4D0B1D50F779ull} << 64) | u128{0x56D12EA97444C2D0ull};

Result<PlayerFrame> spawn_refused() { return Error::InternalUnexpected("could not spawn a task"); }

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto [c, n] = decode_at(s, start);
        if (!is_unicode_space(c)) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        auto [c, n] = decode_at(s, lead);
        if (!is_unicode_space(c)) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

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
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

u128 FfmpegPlayer::cache_key(std::string_view url) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, url.data(), url.size());
    const unsigned char end = 0xFF;
    XXH3_64bits_update(state, &end, 1);
    const std::uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return u128{digest} ^ kPlayerKeyMask;
}

std::optional<float> parse_probe_duration(std::string_view text) {
    const std::string trimmed(trim_unicode(text));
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

std::string time_text(float time) { return float_display(time); }

std::vector<std::string> FfmpegPlayer::probe_args(const std::string& path) {
    return {"-i", path, "-show_entries", "format=duration", "-v", "quiet", "-of", "csv=p=0"};
}

std::vector<std::string> FfmpegPlayer::frame_args(const std::string& path, float time, const std::string& out) {
    return {"-ss", time_text(time), "-i", path, "-frames:v", "1", out};
}

std::vector<std::string> FfmpegPlayer::last_frame_args(const std::string& path, const std::string& out) {
    return {"-y", "-sseof", "-1", "-i", path, "-update", "1", out};
}

Result<float> FfmpegPlayer::get_duration(const std::string& path) {
    Result<process::Output> output = process::run("ffprobe", probe_args(path));
    if (!output.ok() || !output->status.success()) return Error::FfmpegCommandFailed();
    std::optional<float> duration = parse_probe_duration(utf8_lossy(output->out));
    if (!duration) return Error::FfmpegCommandFailed();
    return *duration;
}

Result<std::string> FfmpegPlayer::write_frame_png(const Context& context, const std::string& path, float time) {
    DL_TRY_ASSIGN(std::string scratch, context.scratch_file_path("png"));
    const std::string out = utf8_lossy(scratch);
    Result<process::Output> output = process::run("ffmpeg", frame_args(path, time, out));
    if (!output.ok() || !output->status.success()) return Error::FfmpegCommandFailed();
    if (!written(scratch)) {
        // Past the last frame's start ffmpeg succeeds without writing: read the last frame.
        Result<process::Output> last = process::run("ffmpeg", last_frame_args(path, out));
        if (!last.ok() || !last->status.success() || !written(scratch)) return Error::FileOpenFailed();
    }
    return scratch;
}

Result<PlayerFrame> FfmpegPlayer::get_frame(const Context& context, const std::string& path, float time) {
    DL_TRY_ASSIGN(std::string png, write_frame_png(context, path, time));
    DL_TRY_ASSIGN(PngImage image, PngImage::new_from_file(context, png));
    return PlayerFrame{image.texture(), image.color_profile()};
}

namespace {

Task<Result<float>> probe_task(std::string path) { co_return FfmpegPlayer::get_duration(path); }

Task<Result<PlayerFrame>> frame_task(Context context, std::string path, float time) {
    co_return FfmpegPlayer::get_frame(context, path, time);
}

}  // namespace

Task<Result<std::shared_ptr<const FfmpegPlayer>>> FfmpegPlayer::open(std::string url, Context context) {
    const u128 key = cache_key(url);
    DL_CO_TRY_ASSIGN(std::shared_ptr<FfmpegPlayer> found, context.cache().get<FfmpegPlayer>(key));
    if (found) co_return std::shared_ptr<const FfmpegPlayer>(std::move(found));
    const std::shared_ptr<ThreadPool>& pool = context.thread_pool();
    if (!pool) co_return Error::InternalUnexpected("could not spawn a task");
    // No lock is held across the probe: two openings at once both probe, the later insert wins.
    DL_CO_TRY_ASSIGN(float duration, co_await pool->spawn(probe_task(url)));
    auto player = std::make_shared<FfmpegPlayer>(std::move(url), duration);
    DL_CO_TRY(context.cache().insert(key, player, CacheLifetime::Long));
    co_return std::shared_ptr<const FfmpegPlayer>(std::move(player));
}

Task<Result<PlayerFrame>> FfmpegPlayer::frame(float time, Context context) const {
    const std::shared_ptr<ThreadPool> pool = context.thread_pool();
    if (!pool) co_return spawn_refused();
    co_return co_await pool->spawn(frame_task(context, path_, time));
}

}  // namespace dl
