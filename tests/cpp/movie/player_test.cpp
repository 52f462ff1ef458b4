// The media player: cache key, the probe and its parsing, one probe per URL text per
// Context, the frame command line, and frames read back from a clip with one flat colour
// per frame (the last frame past its start).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <xxhash.h>

#include "media/standin.h"
#include "movie/export.h"
#include "movie/player.h"
#include "movie_support.h"

namespace dl {
namespace {

using test::movie_context;
using test::StandIns;

// Exercises FfmpegPlayer from its plain helper functions up to decoded pixels. Tests that install
// StandIns scripts for ffprobe or ffmpeg check which command lines were run and in what order,
// while the two clip tests export a FlatClip to an mp4 and read colours or timestamps back with
// the programs themselves. Tests that go through open() share movie_context(), where players are
// cached by URL text, so they need URLs no other test has opened.
TEST(PlayerTest, CacheKeyOfTheUrlText) {
    for (std::string url : {"", "clip.mp4", "./clip.mp4", "https://example.com/a b.mov", "caf\xc3\xa9"}) {
        // The byte 0xff never occurs in UTF-8 text, so it marks the end of the URL, and even the
        // empty URL hashes one byte.
        std::string bytes = url + "\xff";
        const std::uint64_t digest = XXH3_64bits(bytes.data(), bytes.size());
        const u128 key = FfmpegPlayer::cache_key(url);
        // The high half is the same for each URL; the digest enters the low half alone.
        EXPECT_EQ(static_cast<std::uint64_t>(key >> 64), 0x099F4D0B1D50F779ull);
        EXPECT_EQ(static_cast<std::uint64_t>(key), digest ^ 0x56D12EA97444C2D0ull);
    }
}

TEST(PlayerTest, ProbeOutputParsing) {
    // White space on either side is dropped, multi-byte characters included. The third text is
    // written as two literals because a hex escape swallows the hex digits after it: joined, the 3
    // would become part of \x83.
    const std::pair<const char*, float> numbers[] = {{"2.5", 2.5f},
                                                     {" 2.5\n", 2.5f},
                                                     {"\xc2\xa0\xe2\x80\x83"
                                                      "3\r\n",
                                                      3.0f},
                                                     {"1e3", 1000.0f},
                                                     {".5", 0.5f},
                                                     {"5.", 5.0f},
                                                     {"+1", 1.0f},
                                                     {"-0.25", -0.25f},
                                                     {"inf", INFINITY},
                                                     {"-Infinity", -INFINITY},
                                                     {"0.033333335", 1.0f / 30.0f}};
    for (auto [text, value] : numbers) {
        auto parsed = parse_probe_duration(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
    }
    // NaN is unequal to itself, so it cannot sit in the table compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parse_probe_duration("NaN")));
    // The last: a next-line character cut short by the end of the text, read as white space.
    for (const char* bad : {"", " \n", "abc", "2.5s", "N/A", "1e", "--1", ".", "0x10", "1 2", "\xe2\x85"}) {
        // After trimming, the number must fill the whole text: 2.5s and 1 2 start well but leave
        // characters over, and 1e lacks its exponent digits.
        EXPECT_FALSE(parse_probe_duration(bad).has_value()) << bad;
    }
}

TEST(PlayerTest, TimeTextsAndArgumentLists) {
    // The texts are plain decimals without an exponent, so 1e-7 is written out, and 1/30 keeps
    // enough digits to parse back to the same float.
    const std::pair<float, const char*> times[] = {{0.0f, "0"},   {1.5f, "1.5"}, {1.0f / 30.0f, "0.033333335"},
                                                   {-1.0f, "-1"}, {2.0f, "2"},   {1e-7f, "0.0000001"}};
    for (auto [t, text] : times) EXPECT_EQ(time_text(t), text);
    // The URL comes straight after -i, so ffprobe takes even one with a leading dash as the input
    // and not as an option.
    EXPECT_EQ(FfmpegPlayer::probe_args("-x.mp4"),
              (std::vector<std::string>{"-i", "-x.mp4", "-show_entries", "format=duration", "-v", "quiet", "-of",
                                        "csv=p=0"}));
    // Placed before -i, -ss seeks in the input; after it, ffmpeg would decode and discard
    // everything up to that time.
    EXPECT_EQ(FfmpegPlayer::frame_args("a.mp4", 0.5f, "/s/o.png"),
              (std::vector<std::string>{"-ss", "0.5", "-i", "a.mp4", "-frames:v", "1", "/s/o.png"}));
}

TEST(PlayerTest, OneProbePerUrlTextPerContext) {
    StandIns programs;
    programs.add("ffprobe", "printf ' 2.5\\n'");
    const Context& context = movie_context();
    auto a = block_on(FfmpegPlayer::open("probe-once.mp4", context));
    auto b = block_on(FfmpegPlayer::open("probe-once.mp4", context));
    auto c = block_on(FfmpegPlayer::open("./probe-once.mp4", context));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // Pointer equality shows that the second opening returns the cached player itself. The "./"
    // spelling names the same file but is another text, hence another player.
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), c->get());
    EXPECT_EQ((*a)->duration(), 2.5f);
    auto calls = programs.calls();
    // Three openings, two probes: b caused none.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], FfmpegPlayer::probe_args("probe-once.mp4"));
    EXPECT_EQ(calls[1], FfmpegPlayer::probe_args("./probe-once.mp4"));
}

TEST(PlayerTest, ProbeFailuresCacheNothing) {
    // nullptr: no ffprobe at all
    const char* bodies[] = {"printf 'abc'", "printf ''", "printf '2.5'; exit 1", "kill -KILL $$", nullptr};
    // Each body gets its own URL, failing-0.mp4 to failing-4.mp4, so no case can be answered by
    // what an earlier one left behind.
    int n = 0;
    for (const char* body : bodies) {
        // Made anew for each body, so calls() counts this case alone.
        StandIns programs;
        if (body) programs.add("ffprobe", body);
        const std::string url = "failing-" + std::to_string(n++) + ".mp4";
        auto opened = block_on(FfmpegPlayer::open(url, movie_context()));
        ASSERT_FALSE(opened.ok()) << (body ? body : "missing");
        // One text for all five causes: unreadable output, no output, a good number with a failing
        // exit status, death by signal, and no program.
        EXPECT_EQ(opened.error().to_string(), "Ffmpeg command failed");
        if (body) {
            // Nothing was cached: a second opening probes again.
            (void)block_on(FfmpegPlayer::open(url, movie_context()));
            EXPECT_EQ(programs.calls().size(), 2u);
        }
    }
}

// A clip of 10 frames at 10 fps, frame i flat with red = 20 i.
class FlatClip final : public FrameSource {
public:
    // The colour depends on the index and not on the time. Red reaches 180 at frame 9; from index
    // 13 on, 20 * index passes 255 and would wrap in the byte.
    Task<Result<std::optional<RgbaFrame>>> frame(std::uint32_t index, float) override {
        RgbaFrame f{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
        for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
            f.pixels[i] = static_cast<std::uint8_t>(20 * index);
            f.pixels[i + 3] = 255;
        }
        co_return std::optional<RgbaFrame>(std::move(f));
    }
};

// Reads the texel at column 8, row 8, byte (8 * 16 + 8) * 4 = 544, which assumes a frame 16 texels
// wide with four bytes each. A failed read is reported by EXPECT_TRUE, and -1 is returned instead
// of indexing missing bytes.
int red_of(const PlayerFrame& frame) {
    auto texels = movie_context().device().read_texture(frame.texture->texture());
    EXPECT_TRUE(texels.ok());
    if (!texels.ok() || texels->empty()) return -1;
    return static_cast<int>(std::to_integer<std::uint8_t>((*texels)[(8 * 16 + 8) * 4]));
}

TEST(PlayerTest, FramesOfARealClipIncludingPastTheLastStart) {
    FlatClip source;
    ::testing::internal::CaptureStdout();
    // One second at 10 fps asks the source for frames 0 to 9. Standard output is captured around
    // the export to keep it out of the test log.
    Result<std::string> clip = block_on(export_frames_to_mp4(source, movie_context(), 1.0f, 10, nullptr));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(clip.ok());
    auto player = block_on(FfmpegPlayer::open(*clip, movie_context()));
    ASSERT_TRUE(player.ok());
    EXPECT_NEAR((*player)->duration(), 1.0f, 0.001f);
    // The frame shown at t: the last one whose timestamp is at or before t.
    const std::pair<float, int> cases[] = {{0.0f, 0}, {0.3f, 3}, {0.25f, 2}, {0.9f, 9}, {0.95f, 9}, {5.0f, 9}};
    // 0.25 falls between the starts of frames 2 and 3, so red 40 is expected; 0.95 and 5.0 both
    // lie past the last start and give frame 9, red 180.
    for (auto [t, index] : cases) {
        Result<PlayerFrame> frame = block_on((*player)->frame(t, movie_context()));
        ASSERT_TRUE(frame.ok()) << t << ": " << frame.error().to_string();
        EXPECT_EQ(frame->texture->width(), 16u);
        EXPECT_EQ(frame->texture->height(), 16u);
        // Video coding shifts colours slightly. Neighbouring frames are 20 apart, so a tolerance
        // of 4 still tells them apart.
        EXPECT_NEAR(red_of(*frame), 20 * index, 4) << t;
    }
}

// ffmpeg delivers the first frame at or after the seek time, so a time inside frame k must be
// moved back to a point after frame k-1 and before frame k. The midpoint is used: 0.301 lies in
// frame 3, and (0.2 + 0.3) / 2 = 0.25.
TEST(PlayerTest, SeekTimes) {
    const FrameTimes ten{0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    const FrameTimes irregular{0.05, 0.1, 0.35, 0.4, 0.75};
    // Floats near 3600 are about 0.00024 apart, and 3600.1f is slightly above the double 3600.1.
    // It must still count as on the timestamp, or the seek would move back to 3600.05.
    const FrameTimes hour{3599.9, 3600.0, 3600.1};
    struct Case {
        float time;
        const FrameTimes* times;
        float seek;
    };
    const Case cases[] = {
            {0.3f, &ten, 0.3f},                                       // on a timestamp: unchanged
            {0.301f, &ten, 0.25f},                                    // just after it: halfway between frames 2 and 3
            {0.299f, &ten, 0.15f},                                    // just before it: frame 2
            {0.01f, &ten, 0.0f},                                      // inside frame 0
            {0.0f, &ten, 0.0f},          {-1.0f, &ten, -1.0f},        // before the first frame: unchanged
            {5.0f, &ten, 0.85f},                                      // past the last frame: the last frame
            {0.25f, nullptr, 0.25f},                                  // no timestamps: unchanged
            {0.02f, &irregular, 0.02f},                               // before the first frame
            {0.07f, &irregular, 0.0f},                                // inside the first frame
            {0.3f, &irregular, 0.075f},                               // frame 1, shown from 0.1 to 0.35
            {0.35f, &irregular, 0.35f},  {0.7f, &irregular, 0.375f},  // frame 3, from 0.4 to 0.75
            {3600.05f, &hour, 3599.95f},  // inside a frame far into the file (float precision)
            {3600.1f, &hour, 3600.1f},    // on one there
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(FfmpegPlayer::seek_time(c.time, c.times), c.seek) << c.time;
    // NaN passes through instead of being matched to some frame.
    EXPECT_TRUE(std::isnan(FfmpegPlayer::seek_time(NAN, &ten)));
}

TEST(PlayerTest, FrameTimesOfARealClipAndNonFiniteTimes) {
    FlatClip source;
    ::testing::internal::CaptureStdout();
    Result<std::string> clip = block_on(export_frames_to_mp4(source, movie_context(), 1.0f, 10, nullptr));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(clip.ok());
    std::optional<FrameTimes> times = FfmpegPlayer::probe_frame_times(*clip);
    ASSERT_TRUE(times.has_value());
    ASSERT_EQ(times->size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_NEAR((*times)[k], 0.1 * static_cast<double>(k), 1e-6) << k;
    EXPECT_FALSE(FfmpegPlayer::probe_frame_times("no-such-clip.mp4").has_value());
    // Refused before any program runs.
    StandIns programs;
    programs.add("ffmpeg", "exit 1");
    programs.add("ffprobe", "exit 1");
    // Constructed directly rather than through open(), so no duration probe shows up in the calls.
    auto player = std::make_shared<const FfmpegPlayer>(*clip, 1.0f);
    for (float t : {NAN, INFINITY, -INFINITY}) {
        auto frame = block_on(player->frame(t, movie_context()));
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().to_string(), "Invalid input: frame time must be finite, got " + float_display(t));
    }
    // Checked after the loop, so it covers all three times.
    EXPECT_TRUE(programs.calls().empty());
}

// The timestamps are probed once per player, at the first time between two frames.
TEST(PlayerTest, FrameTimesAreProbedOncePerPlayer) {
    StandIns programs;
    // Two frames, starting at 0 and 0.5 seconds.
    programs.add("ffprobe", "printf 'pts_time=0.000000\\npts_time=0.500000\\nstart_time=0.000000\\n'");
    // The failing exit keeps it to one ffmpeg call per frame; a success that wrote nothing would
    // add a last-frame call, as FrameFailures shows.
    programs.add("ffmpeg", "exit 1");
    auto player = std::make_shared<const FfmpegPlayer>("timed.mkv", 1.0f);
    for (float t : {0.0f, 0.7f, 0.2f, 0.5f}) (void)block_on(player->frame(t, movie_context()));
    auto calls = programs.calls();
    // Four ffmpeg calls and a single timestamp probe.
    ASSERT_EQ(calls.size(), 5u);
    // Argument 6 is the output path, which the player chooses itself, so it is taken from the
    // recorded call.
    EXPECT_EQ(calls[0], FfmpegPlayer::frame_args("timed.mkv", 0.0f, calls[0][6]));  // needs no timestamps
    EXPECT_EQ(calls[1], FfmpegPlayer::frame_times_probe_args("timed.mkv"));
    // 0.7 lies in the second frame, so the seek goes halfway between 0 and 0.5.
    EXPECT_EQ(calls[2], FfmpegPlayer::frame_args("timed.mkv", 0.25f, calls[2][6]));
    // 0.2 lies in the first frame, which is reached by seeking to 0.
    EXPECT_EQ(calls[3], FfmpegPlayer::frame_args("timed.mkv", 0.0f, calls[3][6]));
    // 0.5 is exactly on a timestamp and stays as it is.
    EXPECT_EQ(calls[4], FfmpegPlayer::frame_args("timed.mkv", 0.5f, calls[4][6]));
}

TEST(PlayerTest, FrameFailures) {
    auto player = std::make_shared<const FfmpegPlayer>("nothing-here.mp4", 1.0f);
    {
        StandIns programs;  // no ffmpeg
        auto frame = block_on(player->frame(0.5f, movie_context()));
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().to_string(), "Ffmpeg command failed");
    }
    StandIns programs;
    programs.add("ffmpeg", "exit 0");  // succeeds without writing, also for the last frame
    // A negative time is finite, so it is not refused but handed to ffmpeg unchanged.
    auto frame = block_on(player->frame(-2.0f, movie_context()));
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().to_string(), "Failed to open the file");
    auto calls = programs.calls();
    // When ffmpeg succeeds but leaves no picture, the player asks once more, for the last frame;
    // the error appears after that fails too.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][1], "-2");
    // The retry writes to the same output path as the first call.
    EXPECT_EQ(calls[1], FfmpegPlayer::last_frame_args("nothing-here.mp4", calls[0][6]));
}

}  // namespace
}  // namespace dl
