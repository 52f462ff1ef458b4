"""Median benchmark: the median of windows 5 x 5 and 9 x 9 (kernel sizes 3 and 5) over a
noisy photo-sized RGB picture, in daubline from PNG bytes to a PNG file written as users
write one, beside Pillow's MedianFilter, scipy.ndimage's median_filter (per channel) and
OpenCV's medianBlur on the same 8-bit pixels (the filter alone, as they run; what Pillow
takes to read the PNG and write the result as PNG is printed apart, once per size).

    .venv/bin/python bench/median_bench.py [--sizes 2000x1500,4000x3000] [--repeat 2] [--kernel-sizes 3,5]

daubline's cold figure is the first render of a process (its pipelines built), warm the
median of the next ones, each over a picture of its own (no cached result). Beside the
wall time, the process's CPU time (all threads) of the same runs. OpenCV is optional
(opencv-python-headless of requirements-dev.txt); without it the column says so. On a
software adapter only the ratios mean much: the adapter line says which one ran.
"""
import argparse
import io
import os
import resource
import statistics
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageFilter


def photo(width, height, seed):
    """Smooth gradients with noise of +-24: a stand-in for a noisy photo."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([x / width * 200 + 20, y / height * 180 + 30, (x + y) / (width + height) * 160 + 40], axis=-1)
    noisy = base + rng.normal(0, 24, (height, width, 3))
    return np.clip(noisy, 0, 255).astype(np.uint8)


def png_bytes(a):
    buf = io.BytesIO()
    Image.fromarray(a).save(buf, "PNG", compress_level=1)
    return buf.getvalue()


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(body):
    wall, cpu = time.perf_counter(), cpu_seconds()
    body()
    return time.perf_counter() - wall, cpu_seconds() - cpu


def median_of(runs):
    return statistics.median(w for w, _ in runs), statistics.median(c for _, c in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2000x1500,4000x3000")
    parser.add_argument("--repeat", type=int, default=2, help="warm runs per case (the median is printed)")
    parser.add_argument("--kernel-sizes", default="3,5")
    args = parser.parse_args()
    import daubline._py as dl
    from scipy import ndimage
    try:
        import cv2
    except ImportError:
        cv2 = None
    ctx = dl.Context()
    print(f"median benchmark: {os.cpu_count()} logical processors; wall / CPU seconds; daubline from PNG bytes "
          f"to a PNG file, peers the filter alone")
    if cv2 is None:
        print("OpenCV is not installed (pip install -r requirements-dev.txt): no OpenCV column")
    out_path = os.path.join(tempfile.mkdtemp(prefix="median_bench"), "out.png")
    seed = 0
    first_kernel = int(args.kernel_sizes.split(",")[0])
    for size in args.sizes.split(","):
        width, height = (int(v) for v in size.split("x"))
        for k in (int(v) for v in args.kernel_sizes.split(",")):
            window = 2 * k - 1
            pictures = []
            for _ in range(args.repeat + 1):
                seed += 1
                pictures.append(photo(width, height, seed))
            files = [png_bytes(a) for a in pictures]

            def ours(data):
                comp = dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(data)))
                result = dl.composition_median_internal(comp, dl.int_constant_internal(k)).execute(ctx)
                with open(out_path, "wb") as f:
                    f.write(result.as_composition().to_image_bytes(ctx))

            runs = [timed(lambda d=d: ours(d)) for d in files]
            cold, warm = runs[0], median_of(runs[1:])
            a = pictures[0]
            pil = Image.fromarray(a)
            peers = [("Pillow", median_of([timed(lambda: pil.filter(ImageFilter.MedianFilter(window)))
                                           for _ in range(args.repeat)])),
                     ("scipy", median_of([timed(lambda: ndimage.median_filter(a, size=(window, window, 1),
                                                                              mode="nearest"))
                                          for _ in range(args.repeat)]))]
            if cv2 is not None:
                peers.append(("OpenCV", median_of([timed(lambda: cv2.medianBlur(a, window))
                                                   for _ in range(args.repeat)])))
            if k == first_kernel:
                png_io = median_of([timed(lambda: Image.open(io.BytesIO(files[0])).save(
                    os.path.join(os.path.dirname(out_path), "pillow.png"))) for _ in range(args.repeat)])
                print(f"{width}x{height}: Pillow reads the PNG and writes one in {png_io[0]:.2f} / {png_io[1]:.2f}")
            line = (f"{width}x{height} window {window}x{window}: daubline cold {cold[0]:.2f} / {cold[1]:.2f}, "
                    f"warm {warm[0]:.2f} / {warm[1]:.2f}")
            for name, (wall, cpu) in peers:
                line += f"; {name} {wall:.2f} / {cpu:.2f} (warm ratio {warm[0] / wall:.2f})"
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
