"""PNG and JPEG files in and PNG files out, from Python, against Pillow and numpy.

Every file is made here: by Pillow, by ImageMagick (interlacing) or by a small chunk
writer for what neither writes (low-bit grey with keys, short palettes, long tRNS,
16-bit colour, colour chunks, animation chunks, damaged files).
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from PIL import Image, ImageCms

from composition_support import rgba16

SRGB_CHRM = (31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)


# ---------------------------------------------------------------------------------------
# Files

def chunk(name, data):
    return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data))


def png_file(width, height, depth, color_type, rows, *, before_idat=(), after_idat=(), interlace=0):
    """A PNG of raw `rows` (bytes each, no filter byte) with extra chunks around IDAT."""
    sig = b"\x89PNG\r\n\x1a\n"
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, interlace))
    raw = b"".join(b"\0" + r for r in rows)
    body = b"".join(chunk(n, d) for n, d in before_idat)
    tail = b"".join(chunk(n, d) for n, d in after_idat)
    return sig + ihdr + body + chunk(b"IDAT", zlib.compress(raw)) + tail + chunk(b"IEND", b"")


def pack_rows(samples, depth):
    """Rows of integer samples packed most significant bits first (depth 1, 2, 4, 8, 16)."""
    rows = []
    for row in samples:
        if depth == 16:
            rows.append(b"".join(struct.pack(">H", int(v)) for v in row))
        elif depth == 8:
            rows.append(bytes(int(v) for v in row))
        else:
            per = 8 // depth
            out = bytearray((len(row) * depth + 7) // 8)
            for i, v in enumerate(row):
                out[i // per] |= int(v) << (8 - depth - (i % per) * depth)
            rows.append(bytes(out))
    return rows


def pillow_png(img, **options):
    buf = io.BytesIO()
    img.save(buf, "PNG", **options)
    return buf.getvalue()


def jpeg_with_markers(img, markers=(), **options):
    """A JPEG saved by Pillow with APPn segments (marker code, payload) after SOI."""
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=95, **options)
    data = buf.getvalue()
    segments = b"".join(bytes([0xFF, code]) + struct.pack(">H", len(p) + 2) + p for code, p in markers)
    return data[:2] + segments + data[2:]


def exif_block(little, typ, count, value, prefix=True, extra=b""):
    e = "<" if little else ">"
    tiff = (b"II" if little else b"MM") + struct.pack(e + "HI", 42, 8) + struct.pack(e + "H", 1)
    if typ == 3 and count == 1:
        field = struct.pack(e + "HH", value, 0)
    elif typ == 1 and count == 1:
        field = bytes([value, 0, 0, 0])
    else:
        field = struct.pack(e + "I", value)
    tiff += struct.pack(e + "HHI", 0x0112, typ, count) + field + struct.pack(e + "I", 0) + extra
    return (b"Exif\0\0" if prefix else b"") + tiff


# ---------------------------------------------------------------------------------------
# Running

def decode(dl, data):
    return dl.image_from_bytes_internal(dl.bytes_constant_internal(data))


def render(dl, ctx, data):
    """`data` decoded, made a composition and written by ImageRecipe.to_image_bytes."""
    composition = dl.composition_from_image_internal(decode(dl, data)).execute(ctx).as_composition()
    return composition.to_image_bytes(ctx)


def written(dl, ctx, data, tmp_path):
    """`data` decoded and written straight back by the image-to-bytes node."""
    out = tmp_path / "written.png"
    graph = dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(decode(dl, data)),
                                           dl.string_constant_internal(str(out)))
    graph.execute(ctx)
    return out.read_bytes()


def expected16(values):
    """What a 16-bit sample comes back as: the nearest half of v / 65535, re-expanded to
    16 bits by clamping, scaling by 65535 and rounding half away from zero in float32."""
    h = (np.asarray(values, np.float64) / 65535.0).astype(np.float16).astype(np.float32)
    return np.floor(np.clip(h, 0, 1) * np.float32(65535) + np.float32(0.5)).astype(np.int64)


def error_text(dl, ctx, data):
    with pytest.raises(RuntimeError) as info:
        decode(dl, data).execute(ctx)
    return str(info.value)


# ---------------------------------------------------------------------------------------
# 8-bit files against Pillow

def eight_bit_cases():
    rng = np.random.default_rng(5)
    rgb = rng.integers(0, 256, (5, 7, 3), dtype=np.uint8)
    rgba = rng.integers(0, 256, (5, 7, 4), dtype=np.uint8)
    grey = rng.integers(0, 256, (5, 7), dtype=np.uint8)
    la = rng.integers(0, 256, (5, 7, 2), dtype=np.uint8)
    cases = {
        "grey 8": pillow_png(Image.fromarray(grey, "L")),
        "grey 8 keyed": pillow_png(Image.fromarray(grey, "L"), transparency=int(grey[0, 0])),
        "rgb 8": pillow_png(Image.fromarray(rgb, "RGB")),
        "rgb 8 keyed": pillow_png(Image.fromarray(rgb, "RGB"), transparency=tuple(int(v) for v in rgb[1, 2])),
        "grey alpha 8": pillow_png(Image.fromarray(la, "LA")),
        "rgba 8": pillow_png(Image.fromarray(rgba, "RGBA")),
    }
    for bits in (1, 2, 4, 8):
        colours = 1 << bits
        indices = rng.integers(0, colours, (5, 7), dtype=np.uint8)
        pal = Image.fromarray(indices, "P")
        pal.putpalette(list(rng.integers(0, 256, 3 * colours)))
        cases[f"palette {bits}"] = pillow_png(pal, bits=bits)
        alpha = bytes(rng.integers(0, 256, colours // 2 + 1).tolist())
        cases[f"palette {bits} tRNS"] = pillow_png(pal, bits=bits, transparency=alpha)
    for depth in (1, 2, 4):
        samples = rng.integers(0, 1 << depth, (4, 9))
        cases[f"grey {depth}"] = png_file(9, 4, depth, 0, pack_rows(samples, depth))
    return cases


@pytest.mark.parametrize("name", list(eight_bit_cases()))
def test_eight_bit_files_equal_pillow(dl, ctx, name):
    data = eight_bit_cases()[name]
    expected = np.array(Image.open(io.BytesIO(data)).convert("RGBA"))
    got = Image.open(io.BytesIO(render(dl, ctx, data)))
    assert got.mode == "RGBA"
    np.testing.assert_array_equal(np.array(got), expected)  # exact


def test_large_files_are_written_alike_every_time(dl, ctx, tmp_path):
    # Enough rows for several compressed strips: each writing gives the same bytes, and
    # Pillow reads back the pixels that went in, with one IDAT stream.
    rng = np.random.default_rng(4)
    y, x = np.mgrid[0:700, 0:300]
    pixels = np.dstack([(x + y) % 256, (x * 3) % 256, rng.integers(0, 256, (700, 300)),
                        np.where(y % 200 < 100, 255, rng.integers(0, 256, (700, 300)))]).astype(np.uint8)
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGBA").save(buffer, format="PNG")
    first = written(dl, ctx, buffer.getvalue(), tmp_path)
    assert written(dl, ctx, buffer.getvalue(), tmp_path) == first
    rendered = render(dl, ctx, buffer.getvalue())
    assert render(dl, ctx, buffer.getvalue()) == rendered
    np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(rendered))), pixels)
    np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(first))), pixels)  # exact
    # A process held to two cores writes the same file.
    if len(os.sched_getaffinity(0)) >= 2:
        source = tmp_path / "source.png"
        source.write_bytes(buffer.getvalue())
        child = subprocess.run([sys.executable, "-c", PINNED_RENDER, str(source)], capture_output=True, check=True)
        assert child.stdout == rendered


def test_files_are_the_same_on_any_number_of_workers(dl, tmp_path):
    # Strips of a 16-bit rendering (a float pass) and of an 8-bit file written back,
    # deflated by one, two or eight workers of the Context: byte for byte the same files.
    rng = np.random.default_rng(9)
    y, x = np.mgrid[0:900, 0:260]
    pixels = np.dstack([(x * 2 + y) % 256, rng.integers(0, 256, (900, 260)), (y // 3) % 256,
                        np.full((900, 260), 255)]).astype(np.uint8)
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGBA").save(buffer, format="PNG")
    files = {}
    for workers in (1, 2, 8):
        context = dl._context_with_workers(workers)
        adjusted = dl.composition_brightness_adjust_internal(
            dl.composition_from_image_internal(decode(dl, buffer.getvalue())), dl.float_constant_internal(0.0))
        rendering = adjusted.execute(context).as_composition().to_image_bytes(context)
        files[workers] = (rendering, written(dl, context, buffer.getvalue(), tmp_path))
    assert files[2] == files[1]
    assert files[8] == files[1]
    rendered, eight_bit = files[1]
    np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(eight_bit))), pixels)
    # The rendering: 16-bit RGBA whose IDAT chunks hold one zlib stream (adler32 checked by
    # zlib) of every filtered row.
    width, height, depth, colour_type = struct.unpack(">IIBB", rendered[16:26])
    assert (width, height, depth, colour_type) == (260, 900, 16, 6)
    stream, at = b"", 8
    while at < len(rendered):
        (length,), kind = struct.unpack(">I", rendered[at:at + 4]), rendered[at + 4:at + 8]
        if kind == b"IDAT":
            stream += rendered[at + 8:at + 8 + length]
        at += 12 + length
    assert len(zlib.decompress(stream)) == height * (1 + width * 8)


def test_to_image_bytes_writes_what_the_rendered_image_writes(dl, tmp_path):
    # to_image_bytes renders in bands of rows straight into the file; the rendered image
    # written by the image-to-bytes node comes from one texture of the whole result. A
    # picture of several bands, a blur reaching across band edges, a crop and a brightness
    # change: byte for byte the same files, on one and on eight workers.
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:1400, 0:1100]
    pixels = np.dstack([(x + 2 * y) % 256, rng.integers(0, 256, (1400, 1100)), (x // 5) % 256,
                        np.where(x % 300 < 150, 255, 90)]).astype(np.uint8)
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGBA").save(buffer, format="PNG")
    f = dl.float_constant_internal
    for workers in (1, 8):
        context = dl._context_with_workers(workers)
        comp = dl.composition_from_image_internal(decode(dl, buffer.getvalue()))
        rect = dl.bounds2f_from_x_y_width_height_internal(f(7), f(3), f(1050), f(1390))
        for built in (dl.composition_gaussian_blur_internal(comp, f(4.0)),
                      dl.composition_brightness_adjust_internal(dl.composition_crop_internal(comp, rect), f(0.1))):
            banded = built.execute(context).as_composition().to_image_bytes(context)
            out = tmp_path / "whole.png"
            dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(built)),
                                           dl.string_constant_internal(str(out))).execute(context)
            assert banded == out.read_bytes()


# Renders the PNG at argv[1] as `render` does, on two cores, and prints the file.
PINNED_RENDER = """
import os, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import daubline._py as dl
ctx = dl.Context()
image = dl.image_from_bytes_internal(dl.bytes_constant_internal(open(sys.argv[1], "rb").read()))
composition = dl.composition_from_image_internal(image).execute(ctx).as_composition()
sys.stdout.buffer.write(composition.to_image_bytes(ctx))
"""


def test_interlaced_files_equal_pillow(dl, ctx, tmp_path):
    if not shutil.which("convert"):
        pytest.skip("ImageMagick is not installed")
    rng = np.random.default_rng(9)
    src = tmp_path / "src.png"
    Image.fromarray(rng.integers(0, 256, (13, 11, 4), dtype=np.uint8), "RGBA").save(src)
    out = tmp_path / "interlaced.png"
    subprocess.run(["convert", str(src), "-interlace", "PNG", f"PNG32:{out}"], check=True)
    data = out.read_bytes()
    assert Image.open(io.BytesIO(data)).info.get("interlace") == 1
    np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(render(dl, ctx, data)))),
                                  np.array(Image.open(io.BytesIO(data)).convert("RGBA")))


def test_keys_and_palettes_as_the_upload_reads_them(dl, ctx):
    # A low-bit grey key; a palette shorter than its indices (missing entries read black);
    # a tRNS longer than the palette (its first entries count); a short RGB key (no key).
    cases = [
        (png_file(3, 1, 2, 0, [bytes([0b00011100])], before_idat=[(b"tRNS", b"\0\1")]),
         [[0, 0, 0, 255], [85, 85, 85, 0], [255, 255, 255, 255]]),
        (png_file(3, 1, 4, 3, [bytes([0x01, 0x50])], before_idat=[(b"PLTE", bytes([1, 2, 3, 4, 5, 6])),
                                                                   (b"tRNS", b"\7")]),
         [[1, 2, 3, 7], [4, 5, 6, 255], [0, 0, 0, 255]]),
        (png_file(2, 1, 8, 3, [bytes([0, 1])], before_idat=[(b"PLTE", bytes([9, 9, 9, 8, 8, 8])),
                                                            (b"tRNS", bytes([10, 20, 30, 40]))]),
         [[9, 9, 9, 10], [8, 8, 8, 20]]),
        (png_file(1, 1, 8, 2, [bytes([10, 20, 30])], before_idat=[(b"tRNS", bytes([0, 10, 0, 20, 0]))]),
         [[10, 20, 30, 255]]),
        (png_file(1, 1, 8, 2, [bytes([10, 20, 30])], before_idat=[(b"tRNS", bytes([0, 10, 0, 20, 0, 30]))]),
         [[10, 20, 30, 0]]),
    ]
    for data, texels in cases:
        got = np.array(Image.open(io.BytesIO(render(dl, ctx, data))))
        np.testing.assert_array_equal(got[0], np.array(texels))


# ---------------------------------------------------------------------------------------
# 16-bit files

@pytest.mark.parametrize("color_type,channels", [(0, 1), (2, 3), (4, 2), (6, 4)])
def test_sixteen_bit_files_come_back_as_sixteen_bit(dl, ctx, color_type, channels):
    rng = np.random.default_rng(color_type)
    samples = rng.integers(0, 65536, (4, 6 * channels))
    samples[0, :channels] = 0
    samples[0, channels:2 * channels] = 65535
    data = png_file(6, 4, 16, color_type, pack_rows(samples, 16))
    got = rgba16(render(dl, ctx, data))
    s = samples.reshape(4, 6, channels)
    if channels == 1:
        want = np.stack([s[..., 0]] * 3 + [np.full((4, 6), 65535)], -1)
    elif channels == 2:
        want = np.stack([s[..., 0]] * 3 + [s[..., 1]], -1)
    elif channels == 3:
        want = np.concatenate([s, np.full((4, 6, 1), 65535)], -1)
    else:
        want = s
    np.testing.assert_array_equal(got, expected16(want))  # exact


def test_sixteen_bit_grey_key(dl, ctx):
    data = png_file(2, 1, 16, 0, pack_rows([[0x1234, 0x1235]], 16), before_idat=[(b"tRNS", b"\x12\x34")])
    got = rgba16(render(dl, ctx, data))
    assert got[0, 0, 3] == 0 and got[0, 1, 3] == 65535


# ---------------------------------------------------------------------------------------
# Colour chunks

def test_colour_chunks_choose_the_profile(dl, ctx, tmp_path):
    rows = [bytes([10, 20, 30])]
    srgb_icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()

    def iccp(profile):
        return (b"iCCP", b"name\0\0" + zlib.compress(profile))

    plain = render(dl, ctx, png_file(1, 1, 8, 2, rows))
    info = Image.open(io.BytesIO(plain)).info
    assert info.get("srgb") == 0 and "icc_profile" not in info  # sRGB, intent 0

    both = render(dl, ctx, png_file(1, 1, 8, 2, rows, before_idat=[iccp(srgb_icc), (b"sRGB", b"\1")]))
    assert Image.open(io.BytesIO(both)).info["icc_profile"] == srgb_icc  # byte for byte
    assert "srgb" not in Image.open(io.BytesIO(both)).info

    gama_only = render(dl, ctx, png_file(1, 1, 8, 2, rows, before_idat=[(b"gAMA", struct.pack(">I", 50000))]))
    assert Image.open(io.BytesIO(gama_only)).info.get("srgb") == 0

    near = tuple(SRGB_CHRM[:2]) + (64500,) + tuple(SRGB_CHRM[3:])
    near_file = png_file(1, 1, 8, 2, rows, before_idat=[(b"gAMA", struct.pack(">I", 45455)),
                                                        (b"cHRM", struct.pack(">8I", *near))])
    assert Image.open(io.BytesIO(render(dl, ctx, near_file))).info.get("srgb") == 0

    # Other primaries are kept as gAMA and cHRM (written, and read back the same).
    far = tuple(SRGB_CHRM[:2]) + (66000,) + tuple(SRGB_CHRM[3:])
    far_file = png_file(1, 1, 8, 2, rows, before_idat=[(b"gAMA", struct.pack(">I", 50000)),
                                                       (b"cHRM", struct.pack(">8I", *far))])
    out = Image.open(io.BytesIO(render(dl, ctx, far_file)))
    assert out.info["gamma"] == pytest.approx(0.5)
    assert out.info["chromaticity"] == pytest.approx(tuple(v / 100000 for v in far))
    assert "srgb" not in out.info and "icc_profile" not in out.info

    # Written straight back, the sRGB intent and gamma 45455 of the file are kept.
    direct = written(dl, ctx, png_file(1, 1, 8, 2, rows, before_idat=[(b"sRGB", b"\2")]), tmp_path)
    info = Image.open(io.BytesIO(direct)).info
    assert info["srgb"] == 2 and info["gamma"] == pytest.approx(0.45455)


def with_bad_crc(data, name):
    """`data` with one bit of the CRC of its first `name` chunk flipped."""
    pos = 8
    while True:
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        end = pos + 12 + length
        if data[pos + 4:pos + 8] == name:
            return data[:end - 1] + bytes([data[end - 1] ^ 1]) + data[end:]
        pos = end


GAMA_CHRM = [(b"gAMA", struct.pack(">I", 50000)),
             (b"cHRM", struct.pack(">8I", 31270, 32900, 66000, 33000, 30000, 60000, 15000, 6000))]
SRGB_ICCP = (b"iCCP", b"name\0\0" + zlib.compress(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()))


@pytest.mark.parametrize("kind,color_type,chunks", [
    (b"tRNS", 3, [(b"PLTE", bytes([1, 2, 3, 4, 5, 6])), (b"tRNS", b"\0")]),
    (b"gAMA", 2, GAMA_CHRM),
    (b"cHRM", 2, GAMA_CHRM),
    (b"sRGB", 2, [(b"sRGB", b"\2")] + GAMA_CHRM),
    (b"iCCP", 2, [SRGB_ICCP, (b"sRGB", b"\1")]),
])
def test_damaged_ancillary_chunks_are_ignored(dl, ctx, tmp_path, kind, color_type, chunks):
    # A chunk with a wrong CRC is read and written back as if the file lacked it.
    rows = [bytes([0, 1])] if color_type == 3 else [bytes([10, 20, 30, 200, 100, 50])]
    good = png_file(2, 1, 8, color_type, rows, before_idat=chunks)
    damaged = with_bad_crc(good, kind)
    without = png_file(2, 1, 8, color_type, rows, before_idat=[c for c in chunks if c[0] != kind])
    assert written(dl, ctx, damaged, tmp_path) == written(dl, ctx, without, tmp_path)
    assert written(dl, ctx, good, tmp_path) != written(dl, ctx, without, tmp_path)  # the chunk matters
    np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(render(dl, ctx, damaged)))),
                                  np.array(Image.open(io.BytesIO(render(dl, ctx, without)))))
    if kind == b"tRNS":  # index 0 stays opaque, as Pillow reads the file without the chunk
        np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(render(dl, ctx, damaged)))),
                                      np.array(Image.open(io.BytesIO(without)).convert("RGBA")))


# ---------------------------------------------------------------------------------------
# Failures

def test_decoder_failures_have_their_texts(dl, ctx):
    noise = np.random.default_rng(1).integers(0, 256, (16, 48), dtype=np.uint8)
    good = png_file(16, 16, 8, 2, [bytes(r) for r in noise])
    cut = good[:good.index(b"IDAT") + 200]  # inside the compressed rows
    fctl = (b"fcTL", bytes(26))
    actl = (b"acTL", struct.pack(">II", 1, 0))
    cases = [
        (good[:7], "Internal error: Image has less than 8 bytes"),
        (good[:8], "Internal error: Could not read PNG info"),
        (cut, "PNG cannot load data"),
        (png_file(1, 1, 8, 2, [bytes(3)], before_idat=[actl, fctl]),
         "Internal error: PNGs with frames are not yet supported"),
        (png_file(1, 1, 8, 2, [bytes(3)], before_idat=[(b"iCCP", b"x\0\0" + zlib.compress(bytes(300)))]),
         "ICC Profile corrupted"),
        (b"GIF89a\1\0\1\0\0\0\0;", "JPEG decode failed during read_info: Not a JPEG file: starts with 0x47 0x49"),
        (b"BM" + bytes(60), "JPEG decode failed during read_info: Not a JPEG file: starts with 0x42 0x4d"),
    ]
    # A JPEG whose frame header claims more than its scan holds: 23170 x 23170 (too many
    # blocks for the file's bytes, refused before the pixels are allocated), or twice its
    # rows (the scan ends early).
    noise = np.random.default_rng(2).integers(0, 256, (48, 64, 3), dtype=np.uint8)
    small = jpeg_with_markers(Image.fromarray(noise, "RGB"), subsampling=0)
    sof = small.index(b"\xff\xc0")
    claim = lambda w, h: small[:sof + 5] + struct.pack(">HH", h, w) + small[sof + 9:]
    cases += [
        (claim(23170, 23170), f"JPEG decode failed during decode: the file's {len(small)} bytes cannot hold the "
                              f"{3 * 2897 * 2897} blocks its frame header claims (width=23170, height=23170, "
                              "pixel_format=RGB24)"),
        (claim(64, 96), "JPEG decode failed during decode: Corrupt JPEG data: premature end of data segment "
                        "(width=64, height=96, pixel_format=RGB24)"),
    ]
    for data, text in cases:
        assert error_text(dl, ctx, data) == text, text
    # An acTL without a frame before the image: the default image is a still.
    still = png_file(1, 1, 8, 2, [bytes([1, 2, 3])], before_idat=[actl], after_idat=[fctl])
    assert np.array(Image.open(io.BytesIO(render(dl, ctx, still))))[0, 0].tolist() == [1, 2, 3, 255]


def test_jpeg_failures_have_their_texts(dl, ctx):
    rng = np.random.default_rng(3)
    data = jpeg_with_markers(Image.fromarray(rng.integers(0, 256, (32, 48, 3), dtype=np.uint8), "RGB"))
    assert error_text(dl, ctx, data[:len(data) // 2]) == (
        "JPEG decode failed during decode: Premature end of JPEG file (width=48, height=32, pixel_format=RGB24)")
    cmyk = io.BytesIO()
    Image.new("CMYK", (4, 3), (10, 20, 30, 40)).save(cmyk, "JPEG")
    assert error_text(dl, ctx, cmyk.getvalue()) == (
        "JPEG decode failed during icc_profile: CMYK JPEG is missing an embedded ICC profile (width=4, height=3)")


# ---------------------------------------------------------------------------------------
# JPEG

def test_jpeg_pixels_and_profile(dl, ctx):
    rng = np.random.default_rng(4)
    src = Image.fromarray(rng.integers(0, 256, (16, 24, 3), dtype=np.uint8), "RGB")
    data = jpeg_with_markers(src)
    out = Image.open(io.BytesIO(render(dl, ctx, data)))
    np.testing.assert_array_equal(np.array(out), np.array(Image.open(io.BytesIO(data)).convert("RGBA")))
    srgb = out.info["icc_profile"]
    assert ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(io.BytesIO(srgb))).strip() != ""
    grey = jpeg_with_markers(Image.fromarray(rng.integers(0, 256, (8, 8), dtype=np.uint8), "L"))
    out = Image.open(io.BytesIO(render(dl, ctx, grey)))
    assert out.info["icc_profile"] == srgb
    np.testing.assert_array_equal(np.array(out), np.array(Image.open(io.BytesIO(grey)).convert("RGBA")))


# ---------------------------------------------------------------------------------------
# EXIF orientation

# Pillow's exif_transpose: the transposition that makes each orientation upright.
TRANSPOSE = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}


def upright(array, orientation):
    if orientation not in TRANSPOSE:
        return array
    return np.array(Image.fromarray(array, "RGBA").transpose(TRANSPOSE[orientation]))


def test_every_exif_orientation_gives_the_upright_picture(dl, ctx):
    rng = np.random.default_rng(8)
    src = Image.fromarray(rng.integers(0, 256, (16, 24, 3), dtype=np.uint8), "RGB")
    base = np.array(Image.open(io.BytesIO(render(dl, ctx, jpeg_with_markers(src)))))
    # The same scan with an EXIF block spliced in: both byte orders, SHORT and BYTE,
    # the value by offset, out-of-range values, a cut entry, and after an XMP APP1.
    xmp = (0xE1, b"http://ns.adobe.com/xap/1.0/\0<x/>")
    blocks = []
    for o in range(1, 9):
        blocks.append((o, [(0xE1, exif_block(o % 2 == 0, 3, 1, o))]))
    blocks += [
        (6, [(0xE1, exif_block(True, 1, 1, 6))]),
        (3, [(0xE1, exif_block(False, 1, 1, 3, prefix=False))]),
        (8, [(0xE1, exif_block(True, 3, 2, 26, extra=bytes([8, 0])))]),
        (5, [(0xE1, exif_block(False, 3, 2, 26, extra=bytes([0, 5])))]),
        (1, [(0xE1, exif_block(True, 3, 1, 9))]),
        (1, [(0xE1, exif_block(True, 3, 1, 0))]),
        (1, [(0xE1, exif_block(True, 3, 1, 6)[:-10])]),
        (7, [xmp, (0xE1, exif_block(True, 3, 1, 7))]),
    ]
    for orientation, markers in blocks:
        got = np.array(Image.open(io.BytesIO(render(dl, ctx, jpeg_with_markers(src, markers)))))
        np.testing.assert_array_equal(got, upright(base, orientation), err_msg=str(orientation))  # exact


def test_to_image_bytes_names_its_argument(dl, ctx):
    data = png_file(1, 1, 8, 2, [bytes([1, 2, 3])])
    composition = dl.composition_from_image_internal(decode(dl, data)).execute(ctx).as_composition()
    with pytest.raises(TypeError) as info:
        composition.to_image_bytes(42)
    assert "context" in str(info.value)
    assert composition.to_image_bytes(context=ctx)[:8] == b"\x89PNG\r\n\x1a\n"


def test_composition_from_path_follows_the_location_rule(dl, ctx, tmp_path):
    data = png_file(2, 1, 8, 2, [bytes([1, 2, 3, 4, 5, 6])])
    picture = tmp_path / "picture.png"
    picture.write_bytes(data)

    def load(text):
        return dl.composition_from_path_internal(dl.string_constant_internal(text)).execute(ctx)

    png = load(picture.as_uri()).as_composition().to_image_bytes(ctx)  # a file URL: that file
    assert np.array(Image.open(io.BytesIO(png)))[0].tolist() == [[1, 2, 3, 255], [4, 5, 6, 255]]
    refused = "Invalid input: File path must be relative and cannot contain '..'"
    for text in (str(picture), "../picture.png"):
        with pytest.raises(RuntimeError) as info:
            load(text)
        assert str(info.value) == refused
    with pytest.raises(RuntimeError) as info:
        load((tmp_path / "missing.png").as_uri())
    assert str(info.value).startswith("IO error: ")


# ---------------------------------------------------------------------------------------
# Large and hostile files

def test_files_larger_than_an_upload_band_equal_pillow(dl, ctx):
    """Rows inflated, expanded and uploaded a band at a time give the whole picture."""
    rng = np.random.default_rng(37)
    rgba = rng.integers(0, 256, (1100, 2100, 4), np.uint8)
    rgba[:, :1000] = rgba[:, :1] // 3  # long runs, so that the filters and matches vary
    for img in (Image.fromarray(rgba, "RGBA"), Image.fromarray(rgba[:, :, 0], "L").convert("P")):
        data = pillow_png(img)
        assert data.count(b"IDAT") > 1
        got = np.array(Image.open(io.BytesIO(render(dl, ctx, data))))
        np.testing.assert_array_equal(got, np.array(img.convert("RGBA")))  # exact


def test_large_files_decoded_at_once_give_their_pictures_and_errors(dl, ctx):
    """Large PNGs decoded by several graphs at once (on threads of their own, two at a
    time, the rest on the workers) give their pictures, and a damaged one its error."""
    import threading
    rng = np.random.default_rng(41)
    pictures = [rng.integers(0, 256, (500, 800, 3), np.uint8) for _ in range(4)]
    files = [pillow_png(Image.fromarray(p, "RGB")) for p in pictures]
    assert all(len(f) >= 1 << 20 for f in files)
    damaged = files[0][:len(files[0]) // 2] + files[0][len(files[0]) // 2 + 1000:]
    results = [None] * 5

    def run(i):
        try:
            results[i] = render(dl, ctx, files[i] if i < 4 else damaged)
        except RuntimeError as e:
            results[i] = str(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, picture in zip(results, pictures):
        np.testing.assert_array_equal(np.array(Image.open(io.BytesIO(got)).convert("RGB")), picture)  # exact
    assert results[4] == "PNG cannot load data"


def idat_stream_rows(width_bytes, height, row=None):
    """The zlib stream of `height` equal rows (filter 0) of `width_bytes`, made a row at a time."""
    compressor = zlib.compressobj(9)
    line = b"\0" + (row if row is not None else bytes(width_bytes))
    return b"".join(compressor.compress(line) for _ in range(height)) + compressor.flush()


def png_from_stream(width, height, depth, color_type, stream, before_idat=()):
    sig = b"\x89PNG\r\n\x1a\n"
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
    body = b"".join(chunk(n, d) for n, d in before_idat)
    return sig + ihdr + body + chunk(b"IDAT", stream) + chunk(b"IEND", b"")


# Decodes the PNG at argv[1] under an address-space cap of argv[2] bytes and prints the
# size of the picture and the four samples of its bottom-right pixel as written back, or
# the error.
CAPPED_DECODE = """
import io, resource, sys, zlib
hard = resource.getrlimit(resource.RLIMIT_AS)[1]  # a lower limit set outside stays
cap = int(sys.argv[2]) if hard == resource.RLIM_INFINITY else min(int(sys.argv[2]), hard)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
import daubline._py as dl
ctx = dl.Context()
image = dl.image_from_bytes_internal(dl.bytes_constant_internal(open(sys.argv[1], "rb").read()))
comp = dl.composition_from_image_internal(image)
try:
    bounds = dl.composition_bounds_internal(comp).execute(ctx).as_bounds2f()
except RuntimeError as e:
    print("error", e)
    sys.exit(0)
f = dl.float_constant_internal
w, h = int(bounds.width), int(bounds.height)
rect = dl.bounds2f_from_x_y_width_height_internal(f(w - 1), f(h - 1), f(1), f(1))
png = dl.composition_crop_internal(comp, rect).execute(ctx).as_composition().to_image_bytes(ctx)
pos, idat = 8, b""
while pos < len(png):
    n = int.from_bytes(png[pos:pos + 4], "big")
    if png[pos + 4:pos + 8] == b"IHDR":
        depth = png[pos + 16]
    if png[pos + 4:pos + 8] == b"IDAT":
        idat += png[pos + 8:pos + 8 + n]
    pos += 12 + n
raw = zlib.decompress(idat)[1:]
step = depth // 8
print(w, h, *[int.from_bytes(raw[i * step:(i + 1) * step], "big") for i in range(4)])
"""

BOMBS = [
    # name, width, height, depth, colour type, row bytes, row, PLTE, expected last pixel
    ("1-bit grey", 65536, 16384, 1, 0, 8192, b"\xff" * 8192, None, (255, 255, 255, 255)),
    ("8-bit palette", 32768, 32768, 8, 3, 32768, None, bytes([10, 20, 30]), (10, 20, 30, 255)),
    ("16-bit grey", 16000, 16000, 16, 0, 32000, b"\x80\x00" * 16000, None, (32768, 32768, 32768, 65535)),
]


@pytest.mark.parametrize("name,width,height,depth,color_type,row_bytes,row,plte,expected", BOMBS,
                         ids=[b[0] for b in BOMBS])
def test_expansion_bombs_stay_bounded(tmp_path, name, width, height, depth, color_type, row_bytes, row, plte,
                                      expected):
    """Small files of huge pictures decode under an 8 GB address-space cap, or fail clearly."""
    stream = idat_stream_rows(row_bytes, height, row)
    assert len(stream) < 2_000_000
    before = [(b"PLTE", plte)] if plte else []
    path = tmp_path / "bomb.png"
    path.write_bytes(png_from_stream(width, height, depth, color_type, stream, before))
    child = subprocess.run([sys.executable, "-c", CAPPED_DECODE, str(path), str(8 << 30)], capture_output=True,
                           text=True)
    assert child.returncode == 0, child.stderr[-2000:]  # no signal, no abort
    words = child.stdout.split()
    assert words[0] != "error", child.stdout
    w, h, *pixel = (int(v) for v in words)
    assert max(w, h) <= max(width, height)
    tolerance = 16 if depth == 16 else 0  # a half holds 0.5 to within 2^-11
    assert all(abs(a - b) <= tolerance for a, b in zip(pixel, expected)), (pixel, expected)


def test_a_side_over_two_to_the_24_shrinks_inside_the_picture(dl, ctx):
    height = 16_777_220
    data = png_from_stream(1, height, 8, 0, idat_stream_rows(1, height, bytes([200])))
    got = np.array(Image.open(io.BytesIO(render(dl, ctx, data))))
    assert got.shape[1] == 1 and got.shape[0] <= 16384
    assert got[-1, 0].tolist() == [200, 200, 200, 255]
    assert (got[..., :3] == 200).all()


def with_window(stream, cinfo):
    """The zlib stream with its header declaring a window of 2^(cinfo + 8) bytes."""
    cmf = (cinfo << 4) | 8
    flg = stream[1] & 0xE0
    flg |= 31 - ((cmf << 8) | flg) % 31
    return bytes([cmf, flg]) + stream[2:]


def test_a_stream_reaching_past_its_declared_window_is_refused(dl, ctx):
    rng = np.random.default_rng(5)
    rows = [rng.integers(0, 256, 200, np.uint8).tobytes() for _ in range(4)] * 3
    raw = b"".join(b"\0" + r for r in rows)  # each row repeats 804 bytes back
    stream = zlib.compress(raw, 9)
    expected = np.frombuffer(b"".join(rows), np.uint8).reshape(-1, 200)
    for cinfo in (7, 2):  # windows of 32 KiB and 1 KiB hold the distances
        got = np.array(Image.open(io.BytesIO(render(dl, ctx, png_from_stream(200, 12, 8, 0,
                                                                             with_window(stream, cinfo))))))
        np.testing.assert_array_equal(got[..., 0], expected)  # exact
    for cinfo in (0, 1):  # windows of 256 and 512 bytes do not
        with pytest.raises(RuntimeError) as info:
            render(dl, ctx, png_from_stream(200, 12, 8, 0, with_window(stream, cinfo)))
        assert str(info.value) == "PNG cannot load data"


def test_a_texture_the_process_cannot_hold_is_refused(tmp_path):
    """Under a cap that leaves no room for its 2 GB texture, a 16-bit picture of 16 000²
    fails with a clear error instead of a signal from the driver."""
    path = tmp_path / "bomb.png"
    path.write_bytes(png_from_stream(16000, 16000, 16, 0, idat_stream_rows(32000, 16000)))
    child = subprocess.run([sys.executable, "-c", CAPPED_DECODE, str(path), str(2600 << 20)], capture_output=True,
                           text=True)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("error Out of memory: a texture of 16000 x 16000 (2048000000 bytes)"), child.stdout
