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


def scanlines(png):
    """The header of a PNG (width, height, bit depth, colour type) and its inflated IDAT
    stream: each row's filter byte and filtered samples."""
    pos, idat, header = 8, b"", None
    while pos < len(png):
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        name, data = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]
        if name == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif name == b"IDAT":
            idat += data
        pos += 12 + length
    return header[:4], zlib.decompress(idat)


def rgba16(png):
    """The samples of a 16-bit RGBA PNG written by us (one IDAT stream, no interlace),
    unfiltered: an array of height x width x 4."""
    (width, height, depth, color_type), raw = scanlines(png)
    assert (depth, color_type) == (16, 6)
    stride = width * 8
    out = np.zeros((height, stride), np.int64)
    prev = np.zeros(stride, np.int64)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = np.frombuffer(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)], np.uint8).astype(np.int64)
        cur = np.zeros(stride, np.int64)
        for x in range(stride):
            a = cur[x - 8] if x >= 8 else 0
            b, c = prev[x], (prev[x - 8] if x >= 8 else 0)
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[x] = (line[x] + p) & 0xFF
        out[y] = cur
        prev = cur
    return (out[:, 0::2] * 256 + out[:, 1::2]).reshape(height, width, 4)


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
