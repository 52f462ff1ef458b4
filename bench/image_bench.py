"""Image engine benchmark: the fixed cost of one render, render-plus-readback throughput
beside a numpy copy of the same bytes, and fusion and planning of a 2 000-node recipe.

    .venv/bin/python bench/image_bench.py [--binary build/tests/src/image/image_bench]

The measurements are taken by the C++ program image_bench (built with the C++ tests:
`ninja -C build/tests image_bench`), which renders through the engine's own entry points
and reads the pixels back; this script runs it and adds the numpy figure for the same
byte counts. On a software adapter only the ratios mean anything: the adapter line says
which one ran.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def numpy_copy_mb_per_s(nbytes, budget=1.0):
    source = np.ones(nbytes, dtype=np.uint8)
    target = np.empty_like(source)
    times = []
    deadline = time.perf_counter() + budget
    while len(times) < 3 or time.perf_counter() < deadline:
        start = time.perf_counter()
        np.copyto(target, source)
        times.append(time.perf_counter() - start)
    return nbytes / 1e6 / statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tests", "src", "image", "image_bench"))
    args = parser.parse_args()
    if not os.path.exists(args.binary):
        sys.exit(f"{args.binary} is missing: build it with `ninja -C build/tests image_bench`")
    run = subprocess.run([args.binary], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(run.stderr.strip() or f"image_bench failed with status {run.returncode}")
    for line in run.stdout.splitlines():
        print(line)
        found = re.match(r"\(b\) (\w+) 4096x4096 render \+ readback: (\d+) MB/s", line)
        if found:
            per_pixel = {"rgba8unorm": 4, "rgba16float": 8}[found.group(1)]
            copy = numpy_copy_mb_per_s(4096 * 4096 * per_pixel)
            print(f"    numpy copy of the same {4096 * 4096 * per_pixel / 1e6:.0f} MB: {copy:.0f} MB/s; "
                  f"ratio {float(found.group(2)) / copy:.3f}")


if __name__ == "__main__":
    main()
