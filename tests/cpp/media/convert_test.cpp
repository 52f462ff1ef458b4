// The media conversions against stand-in programs: exact argument lists, exact failure
// lines on standard error, the refusal of bytes that are not raster images, and the
// palette pass failing alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gpu/context.h"
#include "media/convert.h"
#include "media/files.h"
#include "standin.h"
#include "test_context.h"

namespace dl::media {
namespace {

using test::StandIns;

// The converting tests share this context, and its scratch directory is the folder their input and
// output paths are checked against.
const Context& context() { return test::shared_context(1); }

// Taking a std::string keeps embedded NUL bytes, provided the string was built with an explicit
// length; a bare literal would end at its first NUL.
ByteVector bytes_of(const std::string& text) { return ByteVector(text.begin(), text.end()); }

const ByteVector kPng = bytes_of(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");

// Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole string comes back and a
// comparison with "jpg" fails instead of throwing.
std::string extension(const std::string& path) { return path.substr(path.rfind('.') + 1); }
std::string folder(const std::string& path) { return path.substr(0, path.rfind('/')); }
// Arguments are joined by single spaces without quoting, the form in which the failure lines are
// expected to show a command.
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
    return s;
}

// The stand-in writes the output file named by its last argument.
const char* kWritesLast = "for last in \"$@\"; do :; done; printf 'converted' > \"$last\"";

// The qualities lie below, at and above the usual range to show that none is clamped: -5 and 150
// must reach the program as the same text.
TEST(ConvertTest, ImageArgumentsPinTheCoderAndPassTheQualityUnchanged) {
    StandIns programs;
    programs.add("convert", kWritesLast);
    for (std::int32_t quality : {-5, 0, 150}) {
        Result<ByteVector> out = convert_image_bytes_to_jpeg(context(), kPng, quality);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        EXPECT_EQ(*out, bytes_of("converted"));
    }
    // The BMP conversion runs last, so calls 0 to 2 line up with the qualities and call 3 is its
    // own.
    ASSERT_TRUE(convert_image_bytes_to_bmp(context(), kPng).ok());
    auto calls = programs.calls();
    ASSERT_EQ(calls.size(), 4u);
    const char* qualities[] = {"-5", "0", "150"};
    for (int i = 0; i < 3; ++i) {
        const auto& a = calls[i];
        ASSERT_EQ(a.size(), 4u);
        // ImageMagick takes a "png:" prefix as the format to read, whatever the file is called.
        // The extension "img" names no format, and substr(4) below strips the prefix to leave the
        // bare path.
        EXPECT_EQ(a[0].substr(0, 4), "png:");
        EXPECT_EQ(extension(a[0]), "img");
        EXPECT_EQ(a[1], "-quality");
        EXPECT_EQ(a[2], qualities[i]);
        EXPECT_EQ(extension(a[3]), "jpg");
        EXPECT_EQ(folder(a[0].substr(4)), context().scratch_directory().path());
        EXPECT_EQ(folder(a[3]), context().scratch_directory().path());
    }
    // Input and output only: a conversion without a quality must not pass the option at all.
    ASSERT_EQ(calls[3].size(), 2u);
    EXPECT_EQ(extension(calls[3][1]), "bmp");
    // The input file holds the bytes as given.
    auto written = read_file(calls[0][0].substr(4));
    // The read happens after the conversions have returned, so it relies on the input still being
    // in the scratch directory.
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(written->begin(), written->end()), kPng);
}

TEST(ConvertTest, CoderFromLeadingBytes) {
    struct Case {
        std::string bytes;
        const char* coder;  // nullptr: refused
    };
    // The literal is split because "\x18f" would be read as one longer hex escape, f being a hex
    // digit. The length must be given since the first byte is NUL; it equals the size in the
    // leading four bytes, 0x18 = 24.
    const std::string ftyp_heic = std::string(
            "\0\0\0\x18"
            "ftypheic\0\0\0\0mif1heic",
            24);
    const std::string ftyp_avif = std::string(
            "\0\0\0\x1c"
            "ftypavif\0\0\0\0avifmif1miaf",
            28);
    // This has the same layout as the HEIC header but another brand, so recognising "ftyp" alone
    // would not pass: the brand has to decide.
    const std::string ftyp_mp4 = std::string(
            "\0\0\0\x18"
            "ftypisom\0\0\0\0isomiso2",
            24);
    // Near misses sit beside accepted forms: RIFF counts with WEBP but not with AVI. Empty input
    // is expected to give "png", not a refusal. Refusal covers more than text and video, since a
    // P6 pixmap header is refused too.
    const Case cases[] = {
            {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
            {"\xff\xd8\xff\xe0", "jpeg"},
            {"GIF89a..", "gif"},
            {"GIF87a..", "gif"},
            {"BM....", "bmp"},
            {std::string("II*\0", 4), "tiff"},
            {std::string("MM\0*", 4), "tiff"},
            {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
            {ftyp_heic, "heic"},
            {ftyp_avif, "avif"},
            {"", "png"},
            {ftyp_mp4, nullptr},
            {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr},
            {"<?xml version=\"1.0\"?><svg/>", nullptr},
            {"push graphic-context\nimage over 0,0 1,1 '/etc/passwd'\n", nullptr},
            {"<?xml version=\"1.0\"?><image><read filename=\"/etc/passwd\"/></image>", nullptr},
            {"#EXTM3U\n", nullptr},
            {"P6\n1 1\n255\n...", nullptr},
            {std::string("RIFF\x10\0\0\0AVI ", 12), nullptr},
    };
    for (const Case& c : cases) {
        auto coder = image_coder(bytes_of(c.bytes));
        if (c.coder) {
            // This must be an ASSERT, as the next line dereferences the optional.
            ASSERT_TRUE(coder.has_value()) << c.bytes;
            EXPECT_EQ(*coder, c.coder) << c.bytes;
        } else {
            EXPECT_FALSE(coder.has_value()) << c.bytes;
        }
    }
}

TEST(ConvertTest, BytesThatAreNoRasterImageNeverReachConvert) {
    StandIns programs;
    programs.add("convert", kWritesLast);
    Result<ByteVector> out =
            convert_image_bytes_to_png(context(), bytes_of("<svg><image href=\"file:///etc/passwd\"/></svg>"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code(), ErrorCode::InvalidInput);
    EXPECT_TRUE(programs.calls().empty());
}

TEST(ConvertTest, VideoArgumentListsAllowOnlyVideoDemuxers) {
    StandIns programs;
    programs.add("ffmpeg", kWritesLast);
    ASSERT_TRUE(convert_video_bytes_to_mp4(context(), bytes_of("video")).ok());
    ASSERT_TRUE(convert_video_bytes_to_webm(context(), bytes_of("video")).ok());
    ASSERT_TRUE(convert_video_bytes_to_gif(context(), bytes_of("video"), 12).ok());
    auto calls = programs.calls();
    // Three conversions make four calls because the GIF takes two passes, first the palette and
    // then the encoding.
    ASSERT_EQ(calls.size(), 4u);
    // ffmpeg applies options to the file that follows them, so both whitelists have to stand
    // before "-i"; after the input they would no longer govern how it is opened.
    const std::vector<std::string> pin{
            "-y", "-format_whitelist", "mov,matroska,webm,avi,gif", "-protocol_whitelist", "file", "-i"};
    for (const auto& a : calls) {
        // Six pinned arguments and the input path make seven. A shorter list stops the test before
        // the slice and a[6] read past its end.
        ASSERT_GE(a.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 6), pin);
        EXPECT_EQ(extension(a[6]), "video");
    }
    // Drops the seven leading arguments and the output path, leaving what is particular to each
    // conversion.
    const auto tail = [](const std::vector<std::string>& a) {
        return std::vector<std::string>(a.begin() + 7, a.end() - 1);
    };
    EXPECT_EQ(tail(calls[0]), (std::vector<std::string>{"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"}));
    EXPECT_EQ(extension(calls[0].back()), "mp4");
    EXPECT_EQ(tail(calls[1]), (std::vector<std::string>{"-c:v", "libvpx-vp9", "-c:a", "libopus"}));
    EXPECT_EQ(extension(calls[1].back()), "webm");
    EXPECT_EQ(tail(calls[2]), (std::vector<std::string>{"-vf", "fps=12,palettegen"}));
    // The palette's path is not known beforehand, so it is taken from the first pass and then
    // required as the second input of the next one.
    const std::string palette = calls[2].back();
    EXPECT_EQ(extension(palette), "png");
    // Both passes must read the same input file, or the palette would not belong to the frames it
    // is applied to.
    EXPECT_EQ(calls[3][6], calls[2][6]);
    EXPECT_EQ(tail(calls[3]), (std::vector<std::string>{"-i", palette, "-lavfi", "fps=12,paletteuse", "-loop", "0"}));
    EXPECT_EQ(extension(calls[3].back()), "gif");
}

TEST(ConvertTest, FailureLines) {
    struct Case {
        const char* program;
        const char* body;
        // This text follows the words "failed with status", so an exit code of 3 reads "failed
        // with status exit status: 3".
        const char* status;
        const char* err;
    };
    const Case cases[] = {
            {"convert", "printf 'bad input\\nsecond line' >&2; exit 3", "exit status: 3", "bad input\nsecond line"},
            {"convert", "exit 1", "exit status: 1", ""},
            {"ffmpeg", "printf 'oops\\n' >&2; kill -KILL $$", "signal: 9 (SIGKILL)", "oops\n"},
    };
    for (const Case& c : cases) {
        // A fresh set for each case keeps the call list at one entry.
        StandIns programs;
        programs.add(c.program, c.body);
        ::testing::internal::CaptureStderr();
        Result<ByteVector> out = std::string(c.program) == "convert"
                                         ? convert_image_bytes_to_tiff(context(), kPng)
                                         : convert_video_bytes_to_webm(context(), bytes_of("v"));
        // The capture ends before the first ASSERT, which may return early; GoogleTest allows only
        // one stderr capture at a time, so one left open would break the next test.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().code(), std::string(c.program) == "convert" ? ErrorCode::ImageMagickCommandFailed
                                                                          : ErrorCode::FfmpegCommandFailed);
        auto calls = programs.calls();
        ASSERT_EQ(calls.size(), 1u);
        // The program's error text is repeated unchanged and one newline is added. Thus "oops\n"
        // ends in two newlines, and empty output leaves a blank line after "stderr:".
        EXPECT_EQ(err, std::string(c.program) + " command failed with status " + c.status + ": " + c.program + " " +
                               joined(calls[0]) + "\nstderr:\n" + c.err + "\n");
    }
}

TEST(ConvertTest, MissingProgramsAndUnwrittenOutput) {
    {
        StandIns programs;  // nothing on the search path
        ::testing::internal::CaptureStderr();
        Result<ByteVector> image = convert_image_bytes_to_webp(context(), kPng, 80);
        Result<ByteVector> video = convert_video_bytes_to_mp4(context(), bytes_of("v"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(image.ok());
        ASSERT_FALSE(video.ok());
        // The returned errors name only the program that failed; the cause, a missing file,
        // appears on standard error alone.
        EXPECT_EQ(image.error().to_string(), "ImageMagick command failed");
        EXPECT_EQ(video.error().to_string(), "Ffmpeg command failed");
        EXPECT_EQ(err,
                  "Failed to run convert: No such file or directory\n"
                  "Failed to run ffmpeg: No such file or directory\n");
    }
    StandIns programs;
    // The program reports success but writes nothing, so the failure surfaces only when the output
    // is read: an IO error, with no line on standard error.
    programs.add("convert", "exit 0");
    ::testing::internal::CaptureStderr();
    Result<ByteVector> out = convert_image_bytes_to_png(context(), kPng);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "IO error: No such file or directory");
}

TEST(ConvertTest, FailedPaletteStopsTheGifWithOneLine) {
    StandIns programs;
    programs.add("ffmpeg", "printf 'no palette' >&2; exit 1");
    ::testing::internal::CaptureStderr();
    Result<ByteVector> out = convert_video_bytes_to_gif(context(), bytes_of("v"), 10);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code(), ErrorCode::FfmpegCommandFailed);
    auto calls = programs.calls();
    // One call shows that the second pass was not started without a palette.
    ASSERT_EQ(calls.size(), 1u);
    // Index 8 follows from the layout: six pinned arguments, the input at 6, "-vf" at 7.
    EXPECT_EQ(calls[0][8], "fps=10,palettegen");
    EXPECT_EQ(err, "ffmpeg command failed with status exit status: 1: ffmpeg " + joined(calls[0]) +
                           "\nstderr:\nno palette\n");
}

TEST(ConvertTest, GifFrameRatesOutsideTheRangeRunNothing) {
    StandIns programs;
    programs.add("ffmpeg", kWritesLast);
    // It prints no duration or rate, and the two accepted conversions at the end must still
    // succeed.
    programs.add("ffprobe", "exit 0");
    const std::pair<std::int32_t, const char*> cases[] = {
            {0, "Invalid input: frame rate must be greater than zero, got 0"},
            {-3, "Invalid input: frame rate must be greater than zero, got -3"},
            {241, "Invalid input: frame rate must be at most 240, got 241"},
            {1000000, "Invalid input: frame rate must be at most 240, got 1000000"},
            {2147483647, "Invalid input: frame rate must be at most 240, got 2147483647"},
    };
    for (auto [rate, message] : cases) {
        Result<ByteVector> out = convert_video_bytes_to_gif(context(), bytes_of("video"), rate);
        ASSERT_FALSE(out.ok()) << rate;
        EXPECT_EQ(out.error().to_string(), message);
        // The message is still about the rate, not about the path, so the rate has to be checked
        // before the file is looked at.
        out = convert_video_to_gif(context(), "/nowhere/clip.mp4", rate);
        ASSERT_FALSE(out.ok()) << rate;
        EXPECT_EQ(out.error().to_string(), message);
    }
    // This check has to precede the accepted conversions, which do run programs. Those use 1 and
    // 240, the two ends of the allowed range.
    EXPECT_TRUE(programs.calls().empty());
    EXPECT_TRUE(convert_video_bytes_to_gif(context(), bytes_of("video"), 1).ok());
    EXPECT_TRUE(convert_video_bytes_to_gif(context(), bytes_of("video"), 240).ok());
}

// ffprobe's duration and rate bound the frames: a clip whose two frames lie ten hours apart
// is refused as a GIF at 10 frames per second and as an MP4 at its own 25.
TEST(ConvertTest, FramesAConversionWouldMakeAreBounded) {
    StandIns programs;
    programs.add("ffmpeg", kWritesLast);
    // The rate is a fraction, 25/1, and the duration a decimal string. With 36001 s, 10 frames per
    // second give 360010 frames, over the limit of 100000, while 2 give 72002 and pass.
    programs.add("ffprobe", "printf 'streams.stream.0.r_frame_rate=\"25/1\"\nformat.duration=\"36001.000000\"\n'");
    Result<ByteVector> gif = convert_video_bytes_to_gif(context(), bytes_of("video"), 10);
    ASSERT_FALSE(gif.ok());
    EXPECT_EQ(gif.error().to_string(),
              "Invalid input: a conversion may make at most 100000 frames; 36001 s at 10 frames per second make "
              "360010");
    // No rate is passed for MP4, so the probed one counts: 36001 * 25 = 900025.
    Result<ByteVector> mp4 = convert_video_bytes_to_mp4(context(), bytes_of("video"));
    ASSERT_FALSE(mp4.ok());
    EXPECT_EQ(mp4.error().to_string(),
              "Invalid input: a conversion may make at most 100000 frames; 36001 s at 25 frames per second make "
              "900025");
    // WebM keeps the input's timestamps and is not bounded.
    EXPECT_TRUE(convert_video_bytes_to_webm(context(), bytes_of("video")).ok());
    auto calls = programs.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (int i : {0, 1}) {  // the probes; ffmpeg ran only for the WebM
        // The scratch path differs from call to call, so the expected list is built from the path
        // the call itself ended with.
        EXPECT_EQ(calls[i], conversion_probe_args(calls[i].back()));
        EXPECT_EQ(extension(calls[i].back()), "video");
    }
    EXPECT_EQ(extension(calls[2].back()), "webm");
    // Within the bound: 36001 s at 2 frames per second.
    EXPECT_TRUE(convert_video_bytes_to_gif(context(), bytes_of("video"), 2).ok());
}

}  // namespace
}  // namespace dl::media
