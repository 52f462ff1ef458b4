#!/usr/bin/env python3
"""Labels random masks with scipy.ndimage, the reference our component search follows.

    gen_components_fixture.py [--check]

Writes tests/cpp/image/fixtures/component_cases.json: masks (rows of '0' and '1', '1'
being a hit) with the inclusive boxes of their eight-connected components as
scipy.ndimage.label and find_objects give them, listed in the order of each
component's first pixel in row order. With --check, only compares the file with a
fresh labelling and exits 1 when they differ.
"""
import argparse
import json
import os
import sys

import numpy as np
from scipy import ndimage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "cpp", "image", "fixtures", "component_cases.json")

# name, height, width, density, seed
RANDOM_CASES = [
    ("sparse", 17, 23, 0.2, 1),
    ("medium", 20, 31, 0.45, 2),
    ("dense", 16, 16, 0.6, 3),
    ("one_row", 1, 40, 0.5, 4),
    ("one_column", 30, 1, 0.5, 5),
    ("wide", 9, 64, 0.35, 6),
]

FIXED_CASES = [
    ("corner_touch", ["10", "01"]),
    ("u_shape", ["1001", "1001", "1111"]),
    ("separated_by_a_column", ["101", "101"]),
    ("all_hits", ["111", "111"]),
    ("no_hit", ["000", "000"]),
    ("single", ["000", "010"]),
]


def boxes_of(mask):
    labels, count = ndimage.label(mask, structure=np.ones((3, 3), dtype=int))
    objects = ndimage.find_objects(labels)
    flat = labels.ravel()
    first = [int(np.argmax(flat == i + 1)) for i in range(count)]
    out = []
    for i in sorted(range(count), key=lambda i: first[i]):
        ys, xs = objects[i]
        out.append([xs.start, ys.start, xs.stop - 1, ys.stop - 1])
    return out


def render_all():
    cases = []
    for name, rows in FIXED_CASES:
        mask = np.array([[c == "1" for c in r] for r in rows])
        cases.append({"name": name, "rows": rows, "boxes": boxes_of(mask)})
    for name, h, w, density, seed in RANDOM_CASES:
        mask = np.random.default_rng(seed).random((h, w)) < density
        rows = ["".join("1" if v else "0" for v in r) for r in mask]
        cases.append({"name": name, "rows": rows, "boxes": boxes_of(mask)})
    return {"cases": cases}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    fresh = render_all()
    if args.check:
        with open(FIXTURE, encoding="utf-8") as f:
            sys.exit(0 if json.load(f) == fresh else 1)
    with open(FIXTURE, "w", encoding="utf-8") as f:
        f.write('{"cases": [\n' + ",\n".join(json.dumps(c) for c in fresh["cases"]) + "\n]}\n")


if __name__ == "__main__":
    main()
