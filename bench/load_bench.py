"""Loading benchmark: a large PNG decoded and uploaded to a texture, in a fresh process.

    PYTHONPATH=<package> .venv/bin/python bench/load_bench.py [--size 5000] [--runs 3]
        [--before-pythonpath <older package>]

The input is an 8-bit RGBA PNG of --size x --size (smooth ramps with noise of +-8, zlib
level 6, made once with Pillow). Each run is a process of its own that opens a Context,
then loads the file (decode, expansion and upload) through the image node; per build: the
median wall time of the load, and the median peak RSS of the process against that of a
process that only opens a Context (the difference is what the load costs). On a software
adapter only the ratios mean anything.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

LOAD = """
import sys, time
import daubline._py as dl
ctx = dl.Context()
if sys.argv[2] == "load":
    data = open(sys.argv[1], "rb").read()
    start = time.perf_counter()
    image = dl.image_from_bytes_internal(dl.bytes_constant_internal(data))
    dl.composition_bounds_internal(dl.composition_from_image_internal(image)).execute(ctx)
    print(time.perf_counter() - start)
else:
    print(0.0)
"""


def make_input(path, size):
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:size, 0:size]
    base = np.stack([x * 255 // size, y * 255 // size, (x + y) * 255 // (2 * size), 255 + 0 * x], -1)
    noise = rng.integers(-8, 9, base.shape)
    noise[..., 3] = 0
    Image.fromarray(np.clip(base + noise, 0, 255).astype(np.uint8), "RGBA").save(path, compress_level=6)


def run(pythonpath, source, mode):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    process = subprocess.Popen([sys.executable, "-c", LOAD, source, mode], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit(f"the load failed in {pythonpath}")
    return float(out), usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--before-pythonpath", help="an older build's package, run in the same session")
    parser.add_argument("--make-input", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_input:
        make_input(args.make_input, args.size)
        return
    builds = [("after", os.environ.get("PYTHONPATH", ""))]
    if args.before_pythonpath:
        builds.insert(0, ("before", args.before_pythonpath))
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "input.png")
        # Made in a process of its own: a child forked from a large parent would count the
        # parent's pages in its peak.
        subprocess.run([sys.executable, __file__, "--make-input", source, "--size", str(args.size)], check=True)
        print(f"input: {args.size} x {args.size} RGBA8, {os.path.getsize(source) / 2**20:.1f} MiB")
        for name, path in builds:
            idle = statistics.median(run(path, source, "idle")[1] for _ in range(args.runs))
            loads = [run(path, source, "load") for _ in range(args.runs)]
            wall = statistics.median(t for t, _ in loads)
            peak = statistics.median(m for _, m in loads)
            print(f"{name:7s} load {wall:6.3f} s   peak {peak:7.1f} MiB   above an idle Context {peak - idle:7.1f} MiB")


if __name__ == "__main__":
    main()
