// The MP4 and GIF export over synthetic frames with the real ffmpeg (checked by ffprobe)
// and with stand-ins: frame counts, progress lines and callback, canvas and even sizes,
// the refusals before frame 0, and no encoder left behind or stalled.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/standin.h"
#include "movie/export.h"
#include "movie_support.h"

namespace dl {
namespace {

using test::movie_context;
using test::probe_stream;
using test::StandIns;

// Flat frames of one size (or a size per index), counting the requests.
class FlatFrames final : public FrameSource {
public:
    FlatFrames(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::uint32_t)> size_of;
    std::optional<std::uint32_t> fail_at;
    std::function<void()> before_failing;
    std::vector<float> times;

    Task<Result<std::optional<RgbaFrame>>> frame(std::uint32_t index, float time) override {
        times.push_back(time);
        if (fail_at && index == *fail_at && before_failing) before_failing();
        if (fail_at && index == *fail_at) co_return Error::InternalUnexpected("frame failed");
        std::uint32_t w = width_, h = height_;
        if (size_of) {
            auto size = size_of(index);
            if (!size) co_return std::optional<RgbaFrame>();
            w = size->first;
            h = size->second;
        }
        RgbaFrame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
        for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
            f.pixels[i] = static_cast<std::uint8_t>(index * 20);
            f.pixels[i + 3] = 255;
        }
        co_return std::optional<RgbaFrame>(std::move(f));
    }

private:
    std::uint32_t width_, height_;
};

struct Exported {
    Result<std::string> path;
    std::string out;
    std::vector<float> progress;
};

Exported run_export(FrameSource& source, float duration, std::int32_t rate, std::size_t workers = 2) {
    std::vector<float> progress;
    ::testing::internal::CaptureStdout();
    Result<std::string> path = block_on(export_frames_to_mp4(source, movie_context(workers), duration, rate,
                                                             [&](float p) { progress.push_back(p); }));
    return Exported{std::move(path), ::testing::internal::GetCapturedStdout(), std::move(progress)};
}

TEST(ExportTest, FrameCounts) {
    struct Case {
        float duration;
        std::int32_t rate;
        std::uint64_t frames;
    };
    const Case cases[] = {{0, 10, 1}, {2.0f, 10, 20}, {1.05f, 10, 11}, {-1, 10, 1}, {1, 0, 1}, {0.1f, 30, 3}};
    for (const Case& c : cases) EXPECT_EQ(export_frame_count(c.duration, c.rate), c.frames) << c.duration;
    // Past what a 32-bit frame counter holds, counted without wrapping.
    EXPECT_GT(export_frame_count(5e8f, 10), 0xFFFFFFFFull);
    // Against the plain loop of the export.
    for (auto [d, r] : {std::pair{1000.3f, 7}, {33.333332f, 30}, {0.999f, 1000}, {12345.678f, 24}}) {
        std::uint64_t n = 1;
        while (static_cast<float>(n) / static_cast<float>(r) < d) ++n;
        EXPECT_EQ(export_frame_count(d, r), n) << d;
    }
}

TEST(ExportTest, TwoSecondsAtTenFramesPerSecond) {
    FlatFrames source(32, 16);
    Exported e = run_export(source, 2.0f, 10);
    ASSERT_TRUE(e.path.ok()) << e.path.error().to_string();
    auto fields = probe_stream(*e.path);
    EXPECT_EQ(fields["codec_name"], "h264");
    EXPECT_EQ(fields["pix_fmt"], "yuv420p");
    EXPECT_EQ(fields["width"], "32");
    EXPECT_EQ(fields["height"], "16");
    EXPECT_EQ(fields["nb_read_frames"], "20");
    EXPECT_EQ(fields["r_frame_rate"], "10/1");
    ASSERT_EQ(source.times.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(source.times[i], static_cast<float>(i) / 10.0f);
    // Progress: one line per frame; the callback after every frame but frame 0.
    EXPECT_EQ(e.out.substr(0, 31), "MP4 export frame 0: 0.0% done\nM");
    EXPECT_NE(e.out.find("MP4 export frame 12: 60.0% done\n"), std::string::npos);
    EXPECT_EQ(e.out.substr(e.out.size() - 32), "MP4 export frame 19: 95.0% done\n");
    ASSERT_EQ(e.progress.size(), 19u);
    EXPECT_EQ(e.progress.front(), 0.1f / 2.0f);
    EXPECT_EQ(e.progress.back(), 1.9f / 2.0f);
    EXPECT_EQ(e.progress.back(), 0.95f);
}

TEST(ExportTest, DurationZeroGivesOneFrameAtFullProgress) {
    FlatFrames source(16, 16);
    Exported e = run_export(source, 0.0f, 10);
    ASSERT_TRUE(e.path.ok());
    EXPECT_EQ(e.out, "MP4 export frame 0: 100.0% done\n");
    EXPECT_TRUE(e.progress.empty());
    EXPECT_EQ(probe_stream(*e.path)["nb_read_frames"], "1");
}

TEST(ExportTest, OddSizesArePaddedAndLaterFramesFitFrameZero) {
    FlatFrames source(33, 17);
    source.size_of = [](std::uint32_t i) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        if (i == 2) return std::nullopt;  // no image: skipped, its line still printed
        if (i == 3) return std::pair{64u, 8u};
        if (i == 4) return std::pair{5u, 40u};
        return std::pair{33u, 17u};
    };
    Exported e = run_export(source, 0.6f, 10);
    ASSERT_TRUE(e.path.ok()) << e.path.error().to_string();
    auto fields = probe_stream(*e.path);
    EXPECT_EQ(fields["width"], "34");
    EXPECT_EQ(fields["height"], "18");
    EXPECT_EQ(fields["nb_read_frames"], "5");
    EXPECT_NE(e.out.find("MP4 export frame 2: 33.3% done\n"), std::string::npos);
}

TEST(ExportTest, FitFramePixels) {
    // 3x1 frame: red, green, blue; canvas 2x3: cropped to 2 wide, padded below, made even.
    RgbaFrame f{3, 1, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}};
    RgbaFrame out = fit_frame(f, 2, 3);
    ASSERT_EQ(out.width, 2u);
    ASSERT_EQ(out.height, 4u);
    const std::vector<std::uint8_t> expected = {255, 0, 0, 255, 0, 255, 0, 255,  // row 0
                                                0,   0, 0, 0,   0, 0,   0, 0,    // padded transparent
                                                0,   0, 0, 0,   0, 0,   0, 0,    //
                                                0,   0, 0, 0,   0, 0,   0, 0};   // repeated last row
    EXPECT_EQ(out.pixels, expected);
    RgbaFrame odd = fit_frame(RgbaFrame{1, 1, {1, 2, 3, 4}}, 1, 1);
    EXPECT_EQ(odd.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(ExportTest, ChannelBytes) {
    const std::pair<float, int> cases[] = {{0.5f, 128},        {1.2f, 255},        {-0.1f, 0},         {NAN, 0},
                                           {1.0f / 255.0f, 1}, {0.5f / 255.0f, 1}, {0.49f / 255.0f, 0}};
    for (auto [v, b] : cases) EXPECT_EQ(channel_to_byte(v), b) << v;
}

TEST(ExportTest, ProgressLines) {
    EXPECT_EQ(frame_progress_line("MP4", 12, 1.2f, 4.0f), "MP4 export frame 12: 30.0% done\n");
    EXPECT_EQ(frame_progress_line("MP4", 3, 5.0f, 4.0f), "MP4 export frame 3: 100.0% done\n");
    EXPECT_EQ(frame_progress_line("MP4", 1, -1.0f, 4.0f), "MP4 export frame 1: 0.0% done\n");
    EXPECT_EQ(frame_progress_line("MP4", 0, 0.0f, NAN), "MP4 export frame 0: 100.0% done\n");
}

TEST(ExportTest, RefusalsBeforeFrameZero) {
    struct Case {
        float duration;
        std::int32_t rate;
        const char* message;
    };
    const Case cases[] = {
            {2, -1, "Invalid input: frame rate must be greater than zero, got -1"},
            {NAN, 10, "Invalid input: sequence duration must be finite, got NaN"},
            {INFINITY, 10, "Invalid input: sequence duration must be finite, got inf"},
            {-1, 10, "Invalid input: sequence duration must be non-negative, got -1"},
            {-INFINITY, 10, "Invalid input: sequence duration must be finite, got -inf"},
            {5e8f, 10, "Invalid input: a movie of more than 100000 frames cannot be exported"},
            {10000.1f, 10, "Invalid input: a movie of more than 100000 frames cannot be exported"},
            {1, 0, "Invalid input: frame rate must be greater than zero, got 0"},
            {1, 241, "Invalid input: frame rate must be at most 240, got 241"},
            {1, 2147483647, "Invalid input: frame rate must be at most 240, got 2147483647"},
    };
    for (const Case& c : cases) {
        FlatFrames source(8, 8);
        Exported e = run_export(source, c.duration, c.rate);
        ASSERT_FALSE(e.path.ok());
        EXPECT_EQ(e.path.error().to_string(), c.message);
        EXPECT_TRUE(source.times.empty());
        EXPECT_EQ(e.out, "");
    }
}

TEST(ExportTest, TheLimitsThemselvesAreAccepted) {
    EXPECT_TRUE(check_frame_rate(kMinFrameRate).ok());
    EXPECT_TRUE(check_frame_rate(kMaxFrameRate).ok());
    EXPECT_EQ(export_frame_count(10000.0f, 10), kMaxMovieFrames);
    FlatFrames source(8, 8);
    Exported e = run_export(source, 0.02f, kMaxFrameRate);
    ASSERT_TRUE(e.path.ok()) << e.path.error().to_string();
    EXPECT_EQ(source.times.size(), 5u);
}

TEST(ExportTest, MissingFfmpegPrintsNothing) {
    StandIns programs;
    FlatFrames source(8, 8);
    ::testing::internal::CaptureStderr();
    Exported e = run_export(source, 1.0f, 10);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(e.path.ok());
    EXPECT_EQ(e.path.error().code(), ErrorCode::FfmpegCommandFailed);
    EXPECT_EQ(e.out, "");
}

// An encoder that writes 1 MB to standard error before it reads anything, with one and
// two workers: the export neither stalls nor loses the text.
TEST(ExportTest, ChattyEncoderDoesNotStall) {
    for (std::size_t workers : {1u, 2u}) {
        movie_context(workers);  // made before standard error is captured
        StandIns programs(true);
        programs.add("ffmpeg", "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2; cat > /dev/null; exit 1");
        FlatFrames source(256, 256);
        ::testing::internal::CaptureStderr();
        Exported e = run_export(source, 1.0f, 10, workers);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(e.path.ok());
        EXPECT_EQ(err.size(), std::string("ffmpeg stderr: \n").size() + 1048576);
    }
}

// An encoder that ends at once: the pipe write fails, the host lives, nothing is left.
TEST(ExportTest, EncoderThatExitsAtOnce) {
    StandIns programs(true);
    programs.add("ffmpeg", "echo $$ > '" + programs.dir() + "/pid'; exit 0");
    FlatFrames source(256, 256);
    Exported e = run_export(source, 1.0f, 10);
    ASSERT_FALSE(e.path.ok());
    EXPECT_EQ(e.path.error().code(), ErrorCode::FfmpegCommandFailed);
}

// A frame that fails after the encoder started: the encoder is killed and reaped.
TEST(ExportTest, FailureAfterTheStartLeavesNoEncoder) {
    StandIns programs(true);
    programs.add("ffmpeg", "echo $$ > '" + programs.dir() + "/pid'; exec cat > /dev/null");
    FlatFrames source(8, 8);
    source.fail_at = 3;
    const std::string pid_file = programs.dir() + "/pid";
    source.before_failing = [&] {
        for (int i = 0; i < 500 && !std::ifstream(pid_file).good(); ++i) ::usleep(10000);
        ::usleep(20000);
    };
    Exported e = run_export(source, 1.0f, 10);
    ASSERT_FALSE(e.path.ok());
    EXPECT_EQ(e.path.error().to_string(), "Internal error: frame failed");
    std::ifstream in(programs.dir() + "/pid");
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ExportTest, GifPassesAndTheirFailureLog) {
    // The real passes over a real MP4.
    FlatFrames source(16, 16);
    Exported e = run_export(source, 0.5f, 10);
    ASSERT_TRUE(e.path.ok());
    Result<std::vector<std::uint8_t>> gif = gif_from_mp4(movie_context(), *e.path);
    ASSERT_TRUE(gif.ok()) << gif.error().to_string();
    ASSERT_GE(gif->size(), 6u);
    EXPECT_EQ(std::string(gif->begin(), gif->begin() + 6), "GIF89a");

    StandIns programs;
    programs.add("ffmpeg", "printf 'palette trouble\\n' >&2; exit 2");
    ::testing::internal::CaptureStderr();
    Result<std::vector<std::uint8_t>> failed = gif_from_mp4(movie_context(), "/x/in.mp4");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    auto calls = programs.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 6u);
    EXPECT_EQ(err,
              "ffmpeg palettegen command failed with status exit status: 2: ffmpeg -y -i /x/in.mp4 -vf palettegen " +
                      calls[0][5] + "\nffmpeg palettegen stderr:\npalette trouble\n\n");

    StandIns missing;
    ::testing::internal::CaptureStderr();
    failed = gif_from_mp4(movie_context(), "/x/in.mp4");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to run ffmpeg palettegen command: No such file or directory\n");
}

}  // namespace
}  // namespace dl
