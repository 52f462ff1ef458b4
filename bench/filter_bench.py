"""Filter benchmark: a 3 x 3 convolution and a 91-tap separable convolution of a float
image in the engine (rendered and read back) beside OpenCV's filter2D and sepFilter2D on
the same image.

    .venv/bin/python bench/filter_bench.py [--size 1024] [--binary build/tests/src/image/filter_bench]

The engine's figures come from the C++ program filter_bench (`ninja -C build/tests
filter_bench`); OpenCV is the peer of bench/requirements-pipeline.txt. Each engine
figure includes the render's fixed cost and the readback into a CPUTexture, printed
apart as "readback" (a texture root rendered and read back). On a software adapter only
the ratios mean anything: the adapter line says which one ran.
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


def median_seconds(body, budget=2.0):
    body()
    times = []
    deadline = time.perf_counter() + budget
    while len(times) < 3 or (time.perf_counter() < deadline and len(times) < 100):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tests", "src", "image", "filter_bench"))
    args = parser.parse_args()
    out = subprocess.run([args.binary, str(args.size)], check=True, capture_output=True, text=True).stdout
    print(out.splitlines()[0])
    ours = {m.group(1): (float(m.group(2)), float(m.group(3)))
            for m in re.finditer(r"^(\w+) cold ([\d.]+) warm ([\d.]+)$", out, re.M)}

    try:
        import cv2
    except ImportError:
        cv2 = None
    n = args.size
    image = (np.arange(n * n * 4, dtype=np.uint64) * 7919 % 1000).astype(np.float32).reshape(n, n, 4) / 1000
    kernel = np.array([[0, -1, 0], [-1, 5, -1], [0, -1, 0]], dtype=np.float32)
    g = np.exp(-0.5 * ((np.arange(91) - 45) / 15.0) ** 2)
    g = (g / g.sum()).astype(np.float32)
    peers = {}
    if cv2 is not None:
        peers["conv3x3"] = median_seconds(lambda: cv2.filter2D(image, -1, kernel, borderType=cv2.BORDER_CONSTANT))
        peers["sep91"] = median_seconds(lambda: cv2.sepFilter2D(image, -1, g, g, borderType=cv2.BORDER_CONSTANT))
    print(f"{n} x {n} rgba32float; seconds per run (warm median; cold includes the pipeline build)")
    print(f"{'case':10} {'daubline cold':>14} {'daubline warm':>14} {'OpenCV':>10} {'ratio':>8}")
    for case in ("conv3x3", "sep91", "readback"):
        cold, warm = ours[case]
        peer = peers.get(case)
        ratio = f"{warm / peer:8.2f}" if peer else "       -"
        peer_text = f"{peer:10.5f}" if peer else "         -"
        print(f"{case:10} {cold:14.5f} {warm:14.5f} {peer_text} {ratio}")
    if cv2 is None:
        print("OpenCV is not installed (pip install -r bench/requirements-pipeline.txt): no peer figures")
    return 0


if __name__ == "__main__":
    sys.exit(main())
