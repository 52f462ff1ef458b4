#!/usr/bin/env python3
"""Expected convolutions and minimum/maximum filters from scipy.ndimage.

    gen_filter_fixture.py [--check]

Writes tests/cpp/image/fixtures/filter_cases.json: one small float image and, for each
case, the image scipy.ndimage computes over the output the engine renders (the input's
bounds grown by the kernel's reach on each side or by the window's, zero beyond the
image).
The C++ filter tests render the same cases and compare. With --check, only compares.
"""
import argparse
import json
import os
import sys

import numpy as np
from scipy import ndimage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "cpp", "image", "fixtures", "filter_cases.json")

W, H = 7, 5


def source_image():
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    channels = [np.mod(0.13 * x + 0.29 * y + 0.17 * c + 0.05 * x * y, 1.0) for c in range(4)]
    return np.stack(channels, axis=-1).astype(np.float32)


KERNELS = [
    ("uneven 3 x 3", 3, 3, [0.1, 0.2, 0.0, -0.3, 1.0, 0.25, 0.05, 0.0, 0.4], True),
    ("box 3 x 3, centre alpha", 3, 3, [1.0 / 9.0] * 9, False),
    ("1 x 1 doubling", 1, 1, [2.0], True),
    ("2 x 2", 2, 2, [0.5, 0.125, -0.25, 1.0], True),
    ("4 x 4", 4, 4, [0.03 * i - 0.1 for i in range(16)], True),
    ("4 x 1", 4, 1, [0.1, 0.2, 0.3, 0.4], True),
    ("1 x 2, centre alpha", 1, 2, [0.75, 0.5], False),
    ("5 x 3", 5, 3, [0.04 * i - 0.2 for i in range(15)], True),
]
WINDOWS = [("max", 1), ("max", 2), ("min", 1), ("min", 2)]


def convolution_case(image, name, kw, kh, kernel, include_alpha):
    # Every tap: offsets -(size // 2) to (size - 1) // 2 on each axis, the extra tap of an
    # even size on the left and top. scipy's own centre, size // 2 (origin 0), is the same.
    # The output reaches (size - 1) // 2 before the image and size // 2 after it.
    left, top = (kw - 1) // 2, (kh - 1) // 2
    right, bottom = kw // 2, kh // 2
    weights = np.array(kernel, dtype=np.float32).reshape(kh, kw)
    padded = np.pad(image, ((top, bottom), (left, right), (0, 0)))
    out = np.stack([ndimage.correlate(padded[..., c], weights, mode="constant", cval=0.0, origin=0)
                    for c in range(4)], axis=-1)
    if not include_alpha:
        out[..., 3] = padded[..., 3]
    return {"name": name, "kind": "convolution", "kernel_width": kw, "kernel_height": kh,
            "kernel": [float(v) for v in np.array(kernel, dtype=np.float32)], "include_alpha": include_alpha,
            "origin": [-left, -top], "width": W + kw - 1, "height": H + kh - 1,
            "expected": [float(v) for v in out.reshape(-1)]}


def window_case(image, kind, d):
    padded = np.pad(image, ((d, d), (d, d), (0, 0)))
    f = ndimage.maximum_filter if kind == "max" else ndimage.minimum_filter
    out = np.stack([f(padded[..., c], size=2 * d + 1, mode="constant", cval=0.0) for c in range(4)], axis=-1)
    return {"name": f"{kind} {d}", "kind": kind, "dimension": d, "origin": [-d, -d], "width": W + 2 * d,
            "height": H + 2 * d, "expected": [float(v) for v in out.reshape(-1)]}


def render_all():
    image = source_image()
    cases = [convolution_case(image, *k) for k in KERNELS] + [window_case(image, *w) for w in WINDOWS]
    return {"width": W, "height": H, "image": [float(v) for v in image.reshape(-1)], "cases": cases}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    text = json.dumps(render_all()) + "\n"
    if args.check:
        with open(FIXTURE, encoding="utf-8") as f:
            if f.read() != text:
                print("tests/cpp/image/fixtures/filter_cases.json is stale: run tools/gen_filter_fixture.py")
                return 1
        return 0
    with open(FIXTURE, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
