/*
 * Checks the EXIF orientation parser on hand-built TIFF blocks and the JPEG decoder on files
 * encoded in memory. The parser runs over a table of blocks, with 0 expected where no usable
 * orientation can be read. The decoder tests send synthetic pixels and markers through the fixture
 * encoder, then compare format, size, ICC profile, orientation or error text. Damaged inputs are
 * good files cut short or given another frame header. The last test steps a decoder object through
 * header and pixels to see that its failure persists.
 */
#include <gtest/gtest.h>

#include "codec/exif.h"
#include "codec/jpeg.h"
#include "codec_fixtures.h"

namespace dl::codec {
namespace {

using namespace dl::test;

TEST(ExifOrientation, Table) {
    struct Case {
        const char* name;
        Bytes block;
        uint8_t expected;
    };
    // With a count of 2 the value field is expected to be followed as an offset from the TIFF
    // header. 26 is 8 header bytes, 2 of entry count, 12 of entry and 4 of next-IFD link, so the
    // appended pair sits at byte 32 of the block once the 6-byte prefix is counted.
    Bytes by_offset_le = exif_orientation_block(true, 3, 2, 26);
    by_offset_le.insert(by_offset_le.end(), {7, 0});  // TIFF offset 26 follows the IFD
    Bytes by_offset_be = exif_orientation_block(false, 3, 2, 26);
    by_offset_be.insert(by_offset_be.end(), {0, 5});
    Bytes cut = exif_orientation_block(true, 3, 1, 6);
    cut.resize(6 + 8 + 2 + 11);  // the entry lacks its last byte
    Bytes two_entries = exif_orientation_block(true, 3, 1, 6);
    two_entries[6 + 8] = 2;  // an entry count of 2 whose second entry runs past the end
    // 0x0103 is 259, yet 3 is expected: only the low byte of the SHORT decides, so a range check
    // on all 16 bits would break this case.
    Bytes high_byte = exif_orientation_block(true, 3, 1, 0x0103);
    const Case cases[] = {
            {"MM SHORT", exif_orientation_block(false, 3, 1, 6), 6},
            {"II SHORT", exif_orientation_block(true, 3, 1, 6), 6},
            {"II without prefix", exif_orientation_block(true, 3, 1, 8, false), 8},
            {"MM without prefix", exif_orientation_block(false, 3, 1, 3, false), 3},
            {"BYTE", exif_orientation_block(false, 1, 1, 5), 5},
            {"LONG type", exif_orientation_block(true, 4, 1, 5), 0},
            {"value 9", exif_orientation_block(true, 3, 1, 9), 0},
            {"value 0", exif_orientation_block(true, 3, 1, 0), 0},
            {"count 0", exif_orientation_block(true, 3, 0, 6), 0},
            {"by offset II", by_offset_le, 7},
            {"by offset MM", by_offset_be, 5},
            {"offset outside", exif_orientation_block(true, 3, 2, 0xFFFFFFF0), 0},
            {"entry cut short", cut, 0},
            {"orientation found before a cut entry", two_entries, 6},
            {"low byte only", high_byte, 3},
            {"bad byte order", Bytes{'X', 'X', 0, 42, 0, 0, 0, 8}, 0},
            {"IFD offset past the end", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
            {"seven bytes", Bytes{'I', 'I', 42, 0, 8, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_exif_orientation(c.block), c.expected) << c.name;
}

Bytes gradient(uint32_t w, uint32_t h, int components) {
    Bytes b(uint64_t{w} * h * components);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 5) % 251);
    return b;
}

TEST(JpegDecode, FormatsMarkersAndOrientation) {
    const Bytes icc = ICCProfile::display_p3().bytes();
    auto markers = icc_markers(icc, 3);
    // An XMP APP1 first: passed over for the EXIF one after it.
    Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', 0};
    // Both inserts go to the front, so the later one ends up first: the file holds XMP, then EXIF,
    // then the three ICC segments.
    markers.insert(markers.begin(), {JPEG_APP0 + 1, exif_orientation_block(false, 3, 1, 6)});
    markers.insert(markers.begin(), {JPEG_APP0 + 1, xmp});
    auto rgb = decode_jpeg(make_jpeg(16, 8, 3, gradient(16, 8, 3), markers));
    ASSERT_TRUE(rgb.ok()) << rgb.error().to_string();
    EXPECT_EQ(rgb->info.pixel_format, JpegPixelFormat::RGB24);
    // Orientation 6 is reported but not applied: the size stays 16 x 8 instead of becoming 8 x 16.
    EXPECT_EQ(rgb->info.width, 16u);
    EXPECT_EQ(rgb->info.height, 8u);
    EXPECT_EQ(rgb->pixels.size(), 16u * 8 * 3);
    EXPECT_EQ(rgb->info.icc_profile, icc);  // three segments joined
    EXPECT_EQ(jpeg_orientation(rgb->info), 6);

    auto grey = decode_jpeg(make_jpeg(4, 4, 1, gradient(4, 4, 1)));
    ASSERT_TRUE(grey.ok());
    EXPECT_EQ(grey->info.pixel_format, JpegPixelFormat::L8);
    EXPECT_FALSE(grey->info.icc_profile);
    EXPECT_EQ(jpeg_orientation(grey->info), 1);

    // Out-of-order ICC segments are joined by sequence number; a missing one drops the profile.
    auto parts = icc_markers(icc, 2);
    std::swap(parts[0], parts[1]);
    EXPECT_EQ(decode_jpeg(make_jpeg(4, 4, 3, gradient(4, 4, 3), parts))->info.icc_profile, icc);
    // After the swap the last element is the segment numbered 1, so what remains is the second of
    // two.
    parts.pop_back();
    EXPECT_FALSE(decode_jpeg(make_jpeg(4, 4, 3, gradient(4, 4, 3), parts))->info.icc_profile);
}

TEST(JpegDecode, CmykSamplesAreInkAmounts) {
    // libjpeg writes CMYK with an Adobe marker and stores the samples as given; a reader
    // that follows the Adobe convention (inverted) hands out 255 - stored.
    Bytes ink(4 * 4 * 4);
    // Every pixel has the same four values, so lossy coding has no detail to blur and a tolerance
    // of 2 is enough. Ink 200 should come back near 55, ink 30 near 225.
    for (size_t i = 0; i < ink.size(); ++i) ink[i] = (i % 4 == 0) ? 200 : 30;
    auto cmyk = decode_jpeg(make_jpeg(4, 4, 4, ink, {}, 100));
    ASSERT_TRUE(cmyk.ok());
    EXPECT_EQ(cmyk->info.pixel_format, JpegPixelFormat::CMYK32);
    for (size_t i = 0; i < ink.size(); ++i) EXPECT_NEAR(cmyk->pixels[i], 255 - ink[i], 2) << i;
}

// The file with its frame header (SOF0) claiming `width` x `height`.
Bytes claiming(Bytes file, uint16_t width, uint16_t height) {
    // Takes the first FF C0 pair after the two SOI bytes, without walking the segments. Two length
    // bytes and one of precision follow the marker, then height before width, both big-endian. The
    // bound on i + 9 keeps the last write, at i + 8, inside the file.
    for (size_t i = 2; i + 9 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xC0) {
            file[i + 5] = static_cast<uint8_t>(height >> 8);
            file[i + 6] = static_cast<uint8_t>(height);
            file[i + 7] = static_cast<uint8_t>(width >> 8);
            file[i + 8] = static_cast<uint8_t>(width);
            return file;
        }
    }
    ADD_FAILURE() << "no SOF0";
    return file;
}

TEST(JpegDecode, Failures) {
    const Bytes good = make_jpeg(32, 32, 3, gradient(32, 32, 3));
    Bytes cut = good;
    cut.resize(good.size() / 2);
    const Bytes small = make_jpeg(64, 48, 3, gradient(64, 48, 3));
    // 23170 / 8 is 2896.25, so a luma side takes 2897 blocks; the halved chroma side of 11585
    // takes 1449. Together 8392609 + 4199202 = 12591811 blocks.
    const std::string huge_claim = "JPEG decode failed during decode: the file's " + std::to_string(small.size()) +
                                   " bytes cannot hold the " + std::to_string(2897 * 2897 + 2 * 1449 * 1449) +
                                   " blocks its frame header claims (width=23170, height=23170, "
                                   "pixel_format=RGB24)";  // 4:2:0: luma, and two chroma planes of half the size
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes file;
        std::string text;
    };
    const Case cases[] = {
            {"GIF", gif, "JPEG decode failed during read_info: Not a JPEG file: starts with 0x47 0x49"},
            {"empty", {}, "JPEG decode failed during read_info: Empty input buffer"},
            {"cut in the scan", cut,
             "JPEG decode failed during decode: Premature end of JPEG file (width=32, height=32, pixel_format=RGB24)"},
            // The scan holds 64 x 48 pixels, the frame header claims more.
            {"a huge claim", claiming(small, 23170, 23170), huge_claim},
            {"twice the rows", claiming(small, 64, 96),
             "JPEG decode failed during decode: Corrupt JPEG data: premature end of data segment (width=64, height=96, "
             "pixel_format=RGB24)"},
    };
    for (const Case& c : cases) {
        auto r = decode_jpeg(c.file);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
    // Headers only (cut before the first scan).
    auto tables = decode_jpeg(Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    // SOI followed at once by EOI leaves no frame header to take a size from, so the failure
    // belongs to read_info.
    EXPECT_EQ(tables.error().stage(), "read_info");
}

TEST(JpegDecode, SizeLimitAndStickyFailure) {
    JpegLimits limits;
    // One byte less than the image needs. read_info still succeeds, because the limit is enforced
    // only when decoding.
    limits.max_image_bytes = 32 * 32 * 3 - 1;
    const Bytes file = make_jpeg(32, 32, 3, gradient(32, 32, 3));
    JpegDecoder decoder(file, limits);
    ASSERT_TRUE(decoder.read_info().ok());
    auto r = decoder.decode();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage(), "decode");
    EXPECT_EQ(r.error().description(),
              "the decoded image of 3072 bytes exceeds the limit of 3071 bytes (width=32, height=32, "
              "pixel_format=RGB24)");
    // A failed decoder repeats its first error, even from read_info, which had succeeded before.
    EXPECT_EQ(decoder.decode().error(), r.error());
    EXPECT_EQ(decoder.read_info().error(), r.error());
}

}  // namespace
}  // namespace dl::codec
