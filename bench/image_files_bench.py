"""Image file benchmark: decoding PNG bytes into a GPU texture (ImageFromBytes, upload
included) and writing a composition as PNG (ImageRecipe.to_image_bytes, render and
readback included), beside Pillow decoding and encoding the same pictures. Both encoders
use zlib level 6 with adaptive row filtering (libpng's default and Pillow's).

    .venv/bin/python bench/image_files_bench.py [--sizes 2000,5000] [--repeats 3]

Cases: 8-bit RGB and 16-bit RGBA files at each size; PNGs are written as RGBA (8-bit
from an 8-bit file, 16-bit from a 16-bit one), Pillow's as 8-bit RGBA. On the software adapter (llvmpipe) the
upload and readback run on the CPU, so only the ratios to Pillow mean anything; the
adapter line is printed first.
"""
import argparse
import io
import statistics
import struct
import time
import zlib

import numpy as np
from PIL import Image

import daubline._py as dl


def picture(size, sixteen):
    rng = np.random.default_rng(size)
    # Smooth gradients with a little noise: compressible like a photograph, not like noise.
    y, x = np.mgrid[0:size, 0:size].astype(np.float64) / size
    channels = 4 if sixteen else 3
    base = np.stack([x, y, (x + y) / 2, 1 - x * y][:channels], -1)
    noise = rng.normal(0, 0.01, base.shape)
    scale = 65535 if sixteen else 255
    return np.clip((base + noise) * scale, 0, scale).astype(np.uint16 if sixteen else np.uint8)


def png_bytes(array, sixteen):
    if not sixteen:
        buf = io.BytesIO()
        Image.fromarray(array, "RGB").save(buf, "PNG", compress_level=6)
        return buf.getvalue()
    # Pillow cannot write 16-bit RGBA; write it with zlib level 6 and the Paeth filter.
    h, w, _ = array.shape
    raw = b"".join(b"\x04" + paeth_row(array, y) for y in range(h))
    def chunk(name, data):
        return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def paeth_row(array, y):
    cur = array[y].astype(">u2").tobytes()
    cur = np.frombuffer(cur, np.uint8).astype(np.int16)
    prev = (np.frombuffer(array[y - 1].astype(">u2").tobytes(), np.uint8).astype(np.int16)
            if y > 0 else np.zeros_like(cur))
    bpp = 8
    a = np.concatenate([np.zeros(bpp, np.int16), cur[:-bpp]])
    c = np.concatenate([np.zeros(bpp, np.int16), prev[:-bpp]])
    b = prev
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    pred = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    return ((cur - pred) & 0xFF).astype(np.uint8).tobytes()


def unique(data, n):
    """The same picture as other bytes (a tEXt chunk before IEND), so that nothing is served
    from the result cache."""
    text = b"n\0" + str(n).encode()
    extra = struct.pack(">I", len(text)) + b"tEXt" + text + struct.pack(">I", zlib.crc32(b"tEXt" + text))
    return data[:-12] + extra + data[-12:]


def timed(fn, repeats):
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="2000,5000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    ctx = dl.Context()
    counter = [0]
    print(f"{'case':<28}{'daubline':>12}{'Pillow':>12}{'ratio':>8}")
    for size in (int(s) for s in args.sizes.split(",")):
        for sixteen in (False, True):
            array = picture(size, sixteen)
            data = png_bytes(array, sixteen)
            label = f"{'16-bit RGBA' if sixteen else '8-bit RGB'} {size}²"

            def ours_decode(i):
                counter[0] += 1
                dl.image_from_bytes_internal(dl.bytes_constant_internal(unique(data, counter[0]))).execute(ctx)

            def pillow_decode(i):
                Image.open(io.BytesIO(data)).load()

            t_ours = timed(ours_decode, args.repeats)
            t_pil = timed(pillow_decode, args.repeats)
            print(f"{'decode ' + label:<28}{t_ours:>11.3f}s{t_pil:>11.3f}s{t_ours / t_pil:>8.2f}")

            counter[0] += 1
            comp = dl.composition_from_image_internal(
                dl.image_from_bytes_internal(dl.bytes_constant_internal(unique(data, counter[0])))).execute(ctx)
            recipe = comp.as_composition()
            # We write RGBA (8 or 16-bit); Pillow writes the same picture as 8-bit RGBA (it
            # holds no 16-bit RGBA mode, so the 16-bit row compares with half the bytes).
            pil_image = Image.open(io.BytesIO(data)).convert("RGBA")

            def ours_encode(i):
                recipe.to_image_bytes(ctx)

            def pillow_encode(i):
                pil_image.save(io.BytesIO(), "PNG", compress_level=6)

            t_ours = timed(ours_encode, args.repeats)
            t_pil = timed(pillow_encode, args.repeats)
            print(f"{'to PNG ' + label:<28}{t_ours:>11.3f}s{t_pil:>11.3f}s{t_ours / t_pil:>8.2f}")


if __name__ == "__main__":
    main()
