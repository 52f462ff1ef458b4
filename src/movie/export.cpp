/*
 * Turns a movie recipe into an MP4, or into a GIF made from that MP4, with ffmpeg as the encoder.
 * Frames are pulled one at a time from a frame source, brought to the size of frame 0, and piped
 * to ffmpeg as headerless RGBA bytes, so their size and order must match what its arguments
 * announced. The recipe-backed source evaluates, renders and reads back each frame, and adds the
 * time spent to optional counters shared with the pipe writer. The path, byte and GIF exports are
 * layers over the same frame loop, and the GIF adds two further ffmpeg runs over the finished
 * scratch file.
 */
#include "movie/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "codec/half.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/utf8.h"
#include "movie/movie_recipe.h"

namespace dl {

namespace {

// Loops because write() may take only part of the text. A failure other than an interrupted call
// drops the rest silently, since this carries diagnostics and the caller is already returning its
// own error.
void write_stderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The whole file; IoFailed with the system's text.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close(), which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return Error::from_errno(e);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// Adds the time from its making to its end to a counter, when there is one.
class Stopwatch {
public:
    explicit Stopwatch(double* total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() {
        if (total_) *total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    // Not owned, and may be null; the counter must outlive the stopwatch.
    double* total_;
    std::chrono::steady_clock::time_point start_;
};

// Frames of a sequence: evaluated, converted to PNG sRGB, rendered and read back.
class RecipeFrameSource final : public FrameSource {
public:
    RecipeFrameSource(MovieRecipe movie, Context context, ExportTimings* timings)
        : movie_(std::move(movie)), context_(std::move(context)), timings_(timings) {}

    Task<Result<std::optional<RgbaFrame>>> frame(std::uint32_t index, float time) override {
        std::optional<Stopwatch> watch;
        // Each emplace() first destroys the stopwatch already held, which books its time, and then
        // starts the next one. The stages therefore follow one another without overlapping, and an
        // early return books the stage it stopped in.
        watch.emplace(timings_ ? &timings_->evaluate : nullptr);
        DL_CO_TRY_ASSIGN(Frame composition, co_await movie_.image_recipe(time, context_));
        // No composition at this time is a success with an empty optional; the export loop decides
        // what that means for the frame.
        if (!composition) co_return std::optional<RgbaFrame>();
        watch.emplace(timings_ ? &timings_->render : nullptr);
        const ColorRepresentation target = ColorRepresentation::srgb();
        // Converted before rendering, so that the texels read back are already sRGB and need only
        // scaling to bytes.
        DL_CO_TRY_ASSIGN(ImageRecipeRef converted, (*composition)->convert_to_color_representation(context_, target));
        DL_CO_TRY_ASSIGN(RenderOutput output, co_await converted->render_to_texture(context_));
        if (!output.texture) {
            co_return Error::InternalUnexpected("Texture is None for frame " + std::to_string(index));
        }
        watch.emplace(timings_ ? &timings_->read_back : nullptr);
        DL_CO_TRY_ASSIGN(RgbaFrame pixels, read_back(*output.texture));
        co_return std::optional<RgbaFrame>(std::move(pixels));
    }

private:
    // Brings the texture's texels to 8-bit RGBA. The float formats go through channel_to_byte(),
    // so values outside 0 to 1 are clamped; any format without a case is an error.
    Result<RgbaFrame> read_back(const TextureHandle& texture) const {
        DL_TRY_ASSIGN(std::vector<std::byte> texels, context_.device().read_texture(texture.texture()));
        RgbaFrame frame;
        frame.width = texture.width();
        frame.height = texture.height();
        // Widened before the multiplication, so that a large frame does not wrap in 32 bits.
        const std::size_t count = std::size_t{frame.width} * frame.height;
        switch (texture.format()) {
            case WGPUTextureFormat_RGBA8Unorm:
                // v / 255 scaled back by 255 and rounded is v itself.
                frame.pixels.resize(count * 4);
                // The smaller size bounds the copy; pixels that the texels do not cover stay zero
                // from the resize.
                std::memcpy(frame.pixels.data(), texels.data(), std::min(texels.size(), frame.pixels.size()));
                return frame;
            case WGPUTextureFormat_RGBA16Float: {
                std::vector<float> floats(count * 4);
                // The second condition asks for both bytes of a half: value i occupies bytes 2i
                // and 2i + 1.
                for (std::size_t i = 0; i < floats.size() && 2 * i + 1 < texels.size(); ++i) {
                    std::uint16_t h;
                    std::memcpy(&h, texels.data() + 2 * i, 2);
                    floats[i] = codec::half_to_float(h);
                }
                frame.pixels = rgba_floats_to_rgba8(floats.data(), count);
                return frame;
            }
            case WGPUTextureFormat_RGBA32Float: {
                std::vector<float> floats(count * 4);
                std::memcpy(floats.data(), texels.data(), std::min(texels.size(), floats.size() * 4));
                frame.pixels = rgba_floats_to_rgba8(floats.data(), count);
                return frame;
            }
            default: return Error::UnsupportedTextureFormat();
        }
    }

    MovieRecipe movie_;
    Context context_;
    // Null when the caller wants no timings; otherwise it must outlive this source.
    ExportTimings* timings_;
};

}  // namespace

// Both limits are themselves accepted. The 64-bit parameter lets a wider value be judged before it
// is narrowed.
Result<void> check_frame_rate(std::int64_t frame_rate) {
    if (frame_rate < kMinFrameRate) {
        return Error::InvalidInput("frame rate must be greater than zero, got " + std::to_string(frame_rate));
    }
    if (frame_rate > kMaxFrameRate) {
        return Error::InvalidInput("frame rate must be at most " + std::to_string(kMaxFrameRate) + ", got " +
                                   std::to_string(frame_rate));
    }
    return {};
}

std::uint8_t channel_to_byte(float value) {
    // NaN would pass both comparisons of the clamp unchanged, and converting it to an integer is
    // undefined.
    if (std::isnan(value)) return 0;
    const float clamped = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
    // Rounded to nearest with halves away from zero: 0.5 gives 127.5 and so 128.
    return static_cast<std::uint8_t>(std::round(clamped * 255.0f));
}

std::vector<std::uint8_t> rgba_floats_to_rgba8(const float* rgba, std::size_t pixel_count) {
    std::vector<std::uint8_t> out(pixel_count * 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = channel_to_byte(rgba[i]);
    return out;
}

// Crops or extends the frame at its right and bottom edges to width x height, then makes both
// sides even, as the encoder's yuv420p output needs. The pixels must hold frame.width x
// frame.height x 4 bytes. A 5x3 frame fitted to 5x3 comes back as 6x4, so callers must take the
// final size from the result.
RgbaFrame fit_frame(RgbaFrame frame, std::uint32_t width, std::uint32_t height) {
    if (frame.width != width || frame.height != height) {
        // Zeroed, so the area a smaller frame leaves uncovered is transparent black.
        std::vector<std::uint8_t> canvas(std::size_t{width} * height * 4, 0);
        const std::uint32_t w = std::min(width, frame.width);
        const std::uint32_t h = std::min(height, frame.height);
        for (std::uint32_t y = 0; y < h; ++y) {
            std::memcpy(canvas.data() + std::size_t{y} * width * 4,
                        frame.pixels.data() + std::size_t{y} * frame.width * 4, std::size_t{w} * 4);
        }
        frame = RgbaFrame{width, height, std::move(canvas)};
    }
    const std::uint32_t even_w = width + (width & 1);
    const std::uint32_t even_h = height + (height & 1);
    if (even_w == width && even_h == height) return frame;
    std::vector<std::uint8_t> padded(std::size_t{even_w} * even_h * 4);
    for (std::uint32_t y = 0; y < even_h; ++y) {
        // The added row repeats the last real one: with height 3, row 3 reads row 2.
        const std::uint32_t sy = std::min(y, height - 1);
        std::uint8_t* row = padded.data() + std::size_t{y} * even_w * 4;
        std::memcpy(row, frame.pixels.data() + std::size_t{sy} * width * 4, std::size_t{width} * 4);
        // The added column repeats the row's last pixel, which avoids a dark edge. The width is
        // odd here, so width - 1 cannot wrap.
        if (even_w != width) std::memcpy(row + std::size_t{width} * 4, row + std::size_t{width - 1} * 4, 4);
    }
    return RgbaFrame{even_w, even_h, std::move(padded)};
}

std::string frame_progress_line(const std::string& label, std::uint32_t frame, float current, float total) {
    // A total that is zero, negative or NaN counts as finished, which avoids dividing by it.
    // Otherwise 1 of 3 seconds prints as 33.3%.
    float p = 100.0f;
    if (total > 0.0f) {
        p = current / total * 100.0f;
        if (p < 0.0f) p = 0.0f;
        if (p > 100.0f) p = 100.0f;
    }
    char number[64];
    std::snprintf(number, sizeof(number), "%.1f", static_cast<double>(p));
    return label + " export frame " + std::to_string(frame) + ": " + number + "% done\n";
}

void print_frame_progress(const std::string& label, std::uint32_t frame, float current, float total) {
    const std::string line = frame_progress_line(label, frame, current, total);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed so that each line shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

void log_ffmpeg_failure(const std::string& label, const std::vector<std::string>& args, const process::Output& output) {
    std::string text = "ffmpeg " + label + " command failed with status " + output.status.text() + ": ffmpeg " +
                       process::join_args(args) + "\n";
    const std::string err = utf8_lossy(output.err);
    const auto first = err.find_first_not_of(" \t\n\r\f\v");
    // Standard error holding nothing but whitespace is left out, heading included.
    if (first != std::string::npos) text += "ffmpeg " + label + " stderr:\n" + err + "\n";
    write_stderr(text);
}

// The number of frames whose start time i / frame_rate lies before the duration, and at least 1.
std::uint64_t export_frame_count(float duration, std::int32_t frame_rate) {
    // Written as a negation so that a NaN duration also gives one frame.
    if (frame_rate <= 0 || !(duration > 0.0f)) return 1;
    // Must stay the same float formula as the export loop's, or the count and the times rendered
    // could disagree at the end.
    const auto time_of = [&](std::uint64_t i) { return static_cast<float>(i) / static_cast<float>(frame_rate); };
    const double estimate = std::ceil(static_cast<double>(duration) * frame_rate);
    // Counts this large skip the correction below. The cap keeps the conversion within 64 bits,
    // even for an infinite duration.
    if (estimate > 0xFFFFFFFFull * 2.0) return static_cast<std::uint64_t>(std::min(estimate, 1e19));
    // The product can land just past a whole number, so the loops below settle the count with the
    // float times. For 0.1 s at 30 frames per second it is slightly above 3 and rounds up to 4;
    // frame 3 would start at 0.1 s, not before the end, so the count drops to 3.
    std::uint64_t n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(estimate));
    while (n > 1 && time_of(n - 1) >= duration) --n;
    while (time_of(n) < duration) ++n;
    return n;
}

std::vector<std::string> encoder_args(std::uint32_t width, std::uint32_t height, std::int32_t frame_rate,
                                      const std::string& output) {
    // Options before -i describe the input, those after it the output. Raw video has no header, so
    // ffmpeg cuts the stream into frames by size alone: 640x480 takes exactly 1228800 bytes each,
    // and a wrong length would shift every later frame.
    return {"-f",       "rawvideo",
            "-vcodec",  "rawvideo",
            "-s",       std::to_string(width) + "x" + std::to_string(height),
            "-r",       std::to_string(frame_rate),
            "-pix_fmt", "rgba",
            "-i",       "pipe:0",
            "-c:v",     "libx264",
            "-pix_fmt", "yuv420p",
            "-y",       output};
}

// The source is held by reference across suspensions and must live until the task ends. Success
// returns the scratch path only after ffmpeg has exited with success.
Task<Result<std::string>> export_frames_to_mp4(FrameSource& source, Context context, float duration,
                                               std::int32_t frame_rate, ProgressCallback progress,
                                               ExportTimings* timings) {
    double* const pipe_time = timings ? &timings->pipe : nullptr;
    DL_CO_TRY(check_frame_rate(frame_rate));
    DL_CO_TRY(check_sequence_duration(duration));
    const std::uint64_t frames = export_frame_count(duration, frame_rate);
    // Refused before anything is rendered or started; the limit also lets the frame index fit in
    // 32 bits below.
    if (frames > kMaxMovieFrames) {
        co_return Error::InvalidInput("a movie of more than " + std::to_string(kMaxMovieFrames) +
                                      " frames cannot be exported");
    }
    DL_CO_TRY_ASSIGN(std::string output, context.scratch_file_path("mp4"));

    // Rendered before ffmpeg starts, because its size goes on the command line; a failure here
    // leaves no process behind.
    DL_CO_TRY_ASSIGN(std::optional<RgbaFrame> first, co_await source.frame(0, 0.0f));
    if (!first) co_return Error::InternalUnexpected("Could not get image recipe for frame 0");
    const std::uint32_t width = first->width;
    const std::uint32_t height = first->height;
    // Only the padding to even sides can apply here. Later frames are fitted to the same unpadded
    // size, so they end up with the same padded one.
    RgbaFrame frame0 = fit_frame(std::move(*first), width, height);

    Result<process::Child> started =
            process::Child::spawn("ffmpeg", encoder_args(frame0.width, frame0.height, frame_rate, utf8_lossy(output)),
                                  process::Input::Pipe, process::Capture::Null);
    if (!started.ok() || !started->has_input_pipe()) co_return Error::FfmpegCommandFailed();
    // Dropped on any failure below: its input is closed, it is killed and reaped.
    process::Child encoder = std::move(started).value();

    {
        Stopwatch watch(pipe_time);
        if (!encoder.write_all(frame0.pixels.data(), frame0.pixels.size()).ok()) co_return Error::FfmpegCommandFailed();
    }
    // Frees the first frame's pixels before the loop.
    frame0 = RgbaFrame{};
    print_frame_progress("MP4", 0, 0.0f, duration);

    for (std::uint64_t i = 1; i < frames; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(frame_rate);
        const auto index = static_cast<std::uint32_t>(i);
        DL_CO_TRY_ASSIGN(std::optional<RgbaFrame> next, co_await source.frame(index, t));
        // An empty later frame writes nothing, so the encoder receives one frame fewer, though
        // progress is still reported; an empty frame 0 is an error.
        if (next) {
            RgbaFrame fitted = fit_frame(std::move(*next), width, height);
            // Started after the fitting, so that only the write counts as pipe time.
            Stopwatch watch(pipe_time);
            if (!encoder.write_all(fitted.pixels.data(), fitted.pixels.size()).ok()) {
                co_return Error::FfmpegCommandFailed();
            }
        }
        print_frame_progress("MP4", index, t, duration);
        // Not called for frame 0 and never reaches 1: 30 frames over one second end at 29/30. The
        // duration is above zero here, since otherwise there is just one frame.
        if (progress) progress(t / duration);
    }

    // The lambda ends the stopwatch as soon as the wait is over, so ffmpeg's remaining work after
    // the last frame counts as pipe time.
    Result<process::Output> finished = [&] {
        Stopwatch watch(pipe_time);
        return encoder.wait();
    }();
    if (!finished.ok()) co_return Error::FfmpegCommandFailed();
    if (!finished->status.success()) {
        write_stderr("ffmpeg stderr: " + utf8_lossy(finished->err) + "\n");
        co_return Error::FfmpegCommandFailed();
    }
    co_return output;
}

Task<Result<std::string>> export_mp4_to_file(MovieRecipe movie, Context context, std::int32_t frame_rate,
                                             ProgressCallback progress, ExportTimings* timings) {
    // Read before the movie is moved into the source.
    const float duration = movie.duration();
    // Lives in this coroutine's frame, which stays alive during the co_await below, so the
    // reference passed on remains valid.
    RecipeFrameSource source(std::move(movie), context, timings);
    co_return co_await export_frames_to_mp4(source, context, duration, frame_rate, std::move(progress), timings);
}

Task<Result<std::string>> export_mp4_path_string(MovieRecipe movie, Context context, std::int32_t frame_rate,
                                                 ProgressCallback progress) {
    DL_CO_TRY_ASSIGN(std::string path,
                     co_await export_mp4_to_file(std::move(movie), context, frame_rate, std::move(progress)));
    // The same lossy UTF-8 form that the encoder was given as its output name.
    co_return utf8_lossy(path);
}

Task<Result<std::vector<std::uint8_t>>> export_mp4(MovieRecipe movie, Context context, std::int32_t frame_rate,
                                                   ProgressCallback progress) {
    DL_CO_TRY_ASSIGN(std::string path,
                     co_await export_mp4_to_file(std::move(movie), context, frame_rate, std::move(progress)));
    // The bytes are a copy; the MP4 itself stays in the scratch folder.
    co_return read_whole_file(path);
}

// Two passes, as a GIF frame holds at most 256 colours: the first derives a palette from the whole
// video, the second maps the frames to it. Both decode the MP4 anew.
Result<std::vector<std::uint8_t>> gif_from_mp4(const Context& context, const std::string& mp4_path) {
    DL_TRY_ASSIGN(std::string gif_scratch, context.scratch_file_path("gif"));
    DL_TRY_ASSIGN(std::string palette_scratch, context.scratch_file_path("png"));
    const std::string gif = utf8_lossy(gif_scratch);
    const std::string palette = utf8_lossy(palette_scratch);
    struct Pass {
        const char* label;
        std::vector<std::string> args;
    };
    // The order matters, since the second pass reads the palette file that the first one writes. A
    // loop value of 0 repeats the GIF forever.
    const Pass passes[] = {
            {"palettegen", {"-y", "-i", mp4_path, "-vf", "palettegen", palette}},
            {"paletteuse", {"-y", "-i", mp4_path, "-i", palette, "-lavfi", "paletteuse", "-loop", "0", gif}},
    };
    for (const Pass& pass : passes) {
        Result<process::Output> output = process::run("ffmpeg", pass.args);
        // Covers a program that could not be run at all; one that ran and failed is logged below
        // with its arguments and standard error. Either way the remaining pass is skipped.
        if (!output.ok()) {
            write_stderr(std::string("Failed to run ffmpeg ") + pass.label + " command: " + output.error().text() +
                         "\n");
            return Error::FfmpegCommandFailed();
        }
        if (!output->status.success()) {
            log_ffmpeg_failure(pass.label, pass.args, *output);
            return Error::FfmpegCommandFailed();
        }
    }
    return read_whole_file(gif_scratch);
}

// The rate and frame limits are enforced by the MP4 export, and the GIF passes take their timing
// from that file, so the rate is not given again.
Task<Result<std::vector<std::uint8_t>>> export_gif(MovieRecipe movie, Context context, std::int32_t frame_rate) {
    DL_CO_TRY_ASSIGN(std::string mp4,
                     co_await export_mp4_path_string(std::move(movie), context, frame_rate, [](float) {}));
    co_return gif_from_mp4(context, mp4);
}

}  // namespace dl
