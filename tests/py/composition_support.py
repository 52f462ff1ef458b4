"""Helpers of the composition tests: tiny pictures made with numpy and Pillow, read in as
compositions, rendered compositions read back as arrays (16-bit files too, which
Pillow reads only as 8-bit), and the two RGB curves pictures are written with."""
import io
import struct
import zlib

import numpy as np
from PIL import Image


def png(array):
    buf = io.BytesIO()
    Image.fromarray(np.asarray(array, dtype=np.uint8), "RGBA").save(buf, "PNG")
    return buf.getvalue()


def composition(dl, array):
    return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(png(array))))


def photo_like(height, width):
    """Smooth gradients with noise from a fixed seed, opaque."""
    y, x = np.mgrid[0:height, 0:width] / np.array([height, width]).reshape(2, 1, 1)
    rng = np.random.default_rng(20)
    r = 255 * (0.5 + 0.4 * np.sin(3.1 * x + 1.3 * y))
    g = 255 * (0.2 + 0.7 * y * y)
    b = 255 * (0.6 - 0.5 * x * y + 0.2 * np.cos(5 * x))
    noisy = np.stack([r, g, b], -1) + rng.normal(0, 9, (height, width, 3))
    pixels = np.empty((height, width, 4), np.uint8)
    pixels[..., :3] = np.clip(np.rint(noisy), 0, 255)
    pixels[..., 3] = 255
    return pixels


def pixels(ctx, graph):
    data = graph.execute(ctx).as_composition().to_image_bytes(ctx)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"), dtype=np.int32)


def png_chunks(png):
    """The header of a PNG (width, height, bit depth, colour type) and its IDAT stream,
    still deflated."""
    pos, idat, header = 8, b"", None
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        name, data = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]
        if name == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif name == b"IDAT":
            idat += data
        pos += 12 + length
    return header[:4], idat


def scanlines(png):
    """The header of a PNG (width, height, bit depth, colour type) and its inflated IDAT
    stream: each row's filter byte and filtered samples."""
    header, idat = png_chunks(png)
    return header, zlib.decompress(idat)


def unfiltered_rows(png, start=0, stop=None):
    """Rows [start, stop) (to the last row when None) of an 8- or 16-bit RGBA PNG (one IDAT
    stream, no interlace): its bit depth and an integer array of rows x width x 4. Rows are
    unfiltered from the last one at or above `start` that reads no row above it (filter
    None or Sub)."""
    (width, height, depth, color_type), idat = png_chunks(png)
    assert color_type == 6 and depth in (8, 16)
    bpp = 4 * depth // 8
    stride = width * bpp
    stop = height if stop is None else min(stop, height)
    raw = zlib.decompressobj().decompress(idat, stop * (stride + 1))
    first = next((y for y in range(start, 0, -1) if raw[y * (stride + 1)] in (0, 1)), 0)
    prev = [0] * stride
    out = bytearray()
    for y in range(first, stop):
        kind = raw[y * (stride + 1)]
        cur = list(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for x in range(bpp, stride):
                cur[x] = (cur[x] + cur[x - bpp]) & 0xFF
        elif kind == 2:
            cur = [(c + p) & 0xFF for c, p in zip(cur, prev)]
        elif kind == 3:
            for x in range(stride):
                a = cur[x - bpp] if x >= bpp else 0
                cur[x] = (cur[x] + ((a + prev[x]) >> 1)) & 0xFF
        elif kind == 4:
            for x in range(stride):
                a = cur[x - bpp] if x >= bpp else 0
                b = prev[x]
                c = prev[x - bpp] if x >= bpp else 0
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                cur[x] = (cur[x] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 0xFF
        else:
            assert kind == 0
        if y >= start:
            out += bytes(cur)
        prev = cur
    samples = np.frombuffer(bytes(out), ">u2" if depth == 16 else np.uint8)
    return depth, samples.reshape(stop - start, width, 4).astype(np.int64)


def rgba16(png):
    """The samples of a 16-bit RGBA PNG written by us (one IDAT stream, no interlace),
    unfiltered: an array of height x width x 4."""
    depth, rows = unfiltered_rows(png)
    assert depth == 16
    return rows


# 8-bit values to linear light and back, for the two curves pictures are written with:
# the PNG sRGB profile (a plain power curve of exponent 1 / 0.45455) and the ICC sRGB curve.
PNG_GAMMA = 0.45455


def png_decode(v):
    return (np.asarray(v, np.float64) / 255.0) ** (1.0 / PNG_GAMMA)


def png_encode(v):
    return 255.0 * np.clip(v, 0.0, 1.0) ** PNG_GAMMA


def srgb_decode(v):
    v = np.asarray(v, np.float64) / 255.0
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def srgb_encode(v):
    v = np.clip(v, 0.0, 1.0)
    return 255.0 * np.where(v <= 0.0031308, 12.92 * v, 1.055 * v ** (1 / 2.4) - 0.055)
