"""Palette benchmark by size: the time and peak memory of one palette node over a photo-like
picture, from a few colours to sizes far beyond the picture's pixels.

    .venv/bin/python bench/palette_size_bench.py [--timeout SECONDS] [--limit-gib N] [CASE ...]

A case is WIDTHxHEIGHT:SIZE (for example 200x200:1000000000); without cases the standard
list runs. Each case runs in a child process of its own (one Context, the picture decoded
and uploaded before the clock starts) under an address-space limit; the figures are the
wall time of the palette node (and the processor time of all its threads) and the child's
peak resident memory, beside the peak of the same child after a palette of one colour (the
Context, the picture and its readback).
"""
import argparse
import io
import resource
import subprocess
import sys
import time

CASES = ["100x100:1000000000", "200x200:1000000000", "2000x1500:4", "2000x1500:16", "2000x1500:256",
         "2000x1500:1000", "2000x1500:1000000", "4000x3000:1000"]


def photo_like(height, width):
    import numpy as np
    from analysis_bench import photo_like as gradients
    return gradients(height, width, np.random.default_rng(20))


def child(case):
    import numpy as np
    from PIL import Image
    import daubline._py as dl
    shape, size = case.split(":")
    width, height = (int(v) for v in shape.split("x"))
    buf = io.BytesIO()
    Image.fromarray(photo_like(height, width), "RGBA").save(buf, "PNG")
    ctx = dl.Context()
    comp = dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(buf.getvalue())))
    one = dl.composition_palette_internal(comp, dl.int_constant_internal(1)).execute(ctx)
    assert len(one.as_profiled_color_list()) == 1
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    palette = dl.composition_palette_internal(comp, dl.int_constant_internal(int(size))).execute(ctx)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu_seconds = after.ru_utime + after.ru_stime - cpu.ru_utime - cpu.ru_stime
    colours = len(palette.as_profiled_color_list())
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    distinct = len(np.unique(photo_like(height, width)[..., :3].reshape(-1, 3), axis=0))
    print(f"{case:>22}: {seconds:8.2f} s ({cpu_seconds:7.2f} s CPU)  peak {peak / 1024:7.0f} MiB"
          f" (after size 1: {base / 1024:6.0f} MiB)"
          f"  {colours} colours ({distinct} distinct sRGB pixels)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--limit-gib", type=float, default=8)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    if args.child:
        limit = int(args.limit_gib * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        child(args.child)
        return
    for case in args.cases or CASES:
        try:
            done = subprocess.run([sys.executable, __file__, "--limit-gib", str(args.limit_gib), "--child", case],
                                  capture_output=True, text=True, timeout=args.timeout)
            out = done.stdout.strip() or f"{case:>22}: failed: {done.stderr.strip().splitlines()[-1:]}"
        except subprocess.TimeoutExpired:
            out = f"{case:>22}: over {args.timeout:.0f} s"
        print(out, flush=True)


if __name__ == "__main__":
    main()
