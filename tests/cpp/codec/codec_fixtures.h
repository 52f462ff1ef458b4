// Small image files made in the tests: a PNG chunk writer (any chunk, any order, raw
// rows) and a JPEG writer with extra markers, plus the seed files of the fuzz target.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "color/icc_profile.h"

namespace dl::test {

using Bytes = std::vector<uint8_t>;

// PNG stores integers most significant byte first: 0x01020304 is appended as 01 02 03 04.
inline void append_be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes zlib_compress(const Bytes& raw) {
    // bound goes in as the worst-case capacity and comes back as the length written, so the resize
    // below trims the unused tail.
    uLongf bound = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(bound);
    compress2(out.data(), &bound, raw.data(), static_cast<uLong>(raw.size()), 6);
    out.resize(bound);
    return out;
}

// A PNG built chunk by chunk.
class PngBuilder {
public:
    PngBuilder() { bytes_ = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

    // Chunks are appended as given, with no check of name, order or duplicates, so a test can
    // build invalid files too. The length field counts only the data, while the CRC covers name
    // and data; an empty chunk with a four-letter name takes 12 bytes.
    PngBuilder& chunk(const std::string& name, const Bytes& data) {
        append_be32(bytes_, static_cast<uint32_t>(data.size()));
        Bytes typed(name.begin(), name.end());
        typed.insert(typed.end(), data.begin(), data.end());
        bytes_.insert(bytes_.end(), typed.begin(), typed.end());
        append_be32(bytes_, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
        return *this;
    }
    PngBuilder& ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0) {
        Bytes d;
        append_be32(d, w);
        append_be32(d, h);
        // The two zeros are the compression and filter methods, for which PNG defines only 0.
        d.insert(d.end(), {depth, type, 0, 0, interlace});
        return chunk("IHDR", d);
    }
    // Non-interlaced rows, each prefixed with filter type 0.
    PngBuilder& idat_rows(const std::vector<Bytes>& rows) {
        Bytes raw;
        // Row lengths are not compared with the header: two rows of 3 bytes give 8 raw bytes,
        // whatever ihdr said.
        for (const auto& r : rows) {
            raw.push_back(0);
            raw.insert(raw.end(), r.begin(), r.end());
        }
        return chunk("IDAT", zlib_compress(raw));
    }
    PngBuilder& iccp(const Bytes& profile, const std::string& name = "icc") {
        Bytes d(name.begin(), name.end());
        // The first zero ends the profile name, the second is the compression method.
        d.push_back(0);
        d.push_back(0);
        const Bytes z = zlib_compress(profile);
        d.insert(d.end(), z.begin(), z.end());
        return chunk("iCCP", d);
    }
    // Suits chunks made only of four-byte fields, such as gAMA with its single value.
    PngBuilder& u32_chunk(const std::string& name, std::initializer_list<uint32_t> values) {
        Bytes d;
        for (uint32_t v : values) append_be32(d, v);
        return chunk(name, d);
    }
    PngBuilder& iend() { return chunk("IEND", {}); }
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// A baseline JPEG of `components` (1, 3 or 4) 8-bit samples per pixel, with the given
// APPn markers (marker code, payload) written right after the JFIF/Adobe header.
inline Bytes make_jpeg(uint32_t w, uint32_t h, int components, const Bytes& samples,
                       const std::vector<std::pair<int, Bytes>>& markers = {}, int quality = 95) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager must be in place before the compressor is created. The standard one ends
    // the process on a fatal error, so a bad argument does not come back as a result.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // Given a null buffer, libjpeg allocates one itself and may replace it as it grows. out and
    // out_size are final only after jpeg_finish_compress, and the caller frees the buffer.
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    // Must be set before jpeg_set_defaults, which picks the file's colour space from it.
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // libjpeg accepts extra markers only after the start call and before the first scanline.
    for (const auto& [code, payload] : markers)
        jpeg_write_marker(&c, code, payload.data(), static_cast<unsigned int>(payload.size()));
    while (c.next_scanline < c.image_height) {
        // Rows are tightly packed, so samples must hold w * h * components bytes; in an RGB image
        // 2 pixels wide, row 1 starts at byte 6. jpeg_write_scanlines advances next_scanline,
        // which ends the loop.
        JSAMPROW row = const_cast<uint8_t*>(samples.data()) + uint64_t{c.next_scanline} * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes result(out, out + out_size);
    std::free(out);
    return result;
}

// An EXIF APP1 payload with one IFD entry for the orientation.
inline Bytes exif_orientation_block(bool little, uint16_t type, uint32_t count, uint32_t value_field,
                                    bool prefix = true) {
    Bytes b;
    if (prefix) b = {'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](uint16_t v) {
        if (little) {
            b.push_back(v & 0xFF);
            b.push_back(v >> 8);
        } else {
            b.push_back(v >> 8);
            b.push_back(v & 0xFF);
        }
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(little ? v >> (8 * i) : v >> (24 - 8 * i)));
    };
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    u16(42);
    // The directory's offset counts from the byte-order mark, not from the Exif prefix, so it is 8
    // with or without the prefix.
    u32(8);
    u16(1);
    u16(0x0112);
    u16(type);
    u32(count);
    // The value field as it lies in the file: a short in its first two bytes.
    if (type == 3 && count == 1) {
        // Left-justified as TIFF requires: orientation 6 in big-endian order is 00 06 00 00.
        // Written as a 32-bit number it would be 00 00 00 06, and a reader of the short would see
        // 0.
        u16(static_cast<uint16_t>(value_field));
        u16(0);
    } else if (type == 1 && count == 1) {
        b.push_back(static_cast<uint8_t>(value_field));
        b.insert(b.end(), {0, 0, 0});
    } else {
        // Other types and counts get the raw 32-bit field, so a test can make entries a reader
        // should not expect.
        u32(value_field);
    }
    // A next-directory offset of 0 ends the chain.
    u32(0);
    return b;
}

// APP2 "ICC_PROFILE" payloads carrying `profile` in `parts` segments.
inline std::vector<std::pair<int, Bytes>> icc_markers(const Bytes& profile, int parts = 1) {
    std::vector<std::pair<int, Bytes>> out;
    // Rounds up, so 10 bytes in 3 parts are cut into 4, 4 and 2. parts must be at least 1.
    const size_t per = (profile.size() + parts - 1) / parts;
    for (int i = 0; i < parts; ++i) {
        // After the zero-terminated tag come the segment's number, counted from 1, and the total,
        // one byte each.
        Bytes p = {'I',
                   'C',
                   'C',
                   '_',
                   'P',
                   'R',
                   'O',
                   'F',
                   'I',
                   'L',
                   'E',
                   0,
                   static_cast<uint8_t>(i + 1),
                   static_cast<uint8_t>(parts)};
        const size_t from = i * per, to = std::min(profile.size(), from + per);
        p.insert(p.end(), profile.begin() + from, profile.begin() + to);
        out.push_back({JPEG_APP0 + 2, p});
    }
    return out;
}

}  // namespace dl::test
