"""Drawing benchmark: a growing freehand stroke, many filled and stroked shapes, and
polygon triangulation, each beside a named peer.

    .venv/bin/python bench/draw_bench.py [--driver build/tests/src/draw/draw_test_driver]
                                          [--frames 500] [--shapes 1000]

Cases:
  (a) a freehand stroke grown by 10 points per frame over 500 rendered frames: the painter
      buffer manager extends the previous frame's geometry (only the redone tail and the
      new points are flattened and uploaded) against a forced rebuild of the same points
      every frame (a path without history);
  (b) 1000 filled and stroked rectangles and ellipses at 1024 x 1024, rendered and read
      back, beside Pillow's ImageDraw drawing the same shapes (skia-python is not packaged
      here; Pillow rasterises on the CPU without anti-aliasing, so it is a lower bound);
  (c) ear clipping of polygons with holes of 1 000 and 10 000 vertices against
      mapbox-earcut.

The measurements of (a) and (b) and our side of (c) are taken by the test-only driver
program (built with the C++ tests: `ninja -C build/tests draw_test_driver`). On a
software adapter only the ratios mean anything: the adapter line says which one ran.
"""
import argparse
import json
import math
import os
import random
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def drive(driver, command, request):
    done = subprocess.run([driver, command], input=json.dumps(request).encode(), capture_output=True)
    if done.returncode != 0:
        sys.exit(f"{command} failed: {done.stderr.decode()}")
    return done.stdout.decode()


def pillow_shapes(count, size, runs):
    from PIL import Image, ImageDraw
    rng = random.Random(5)
    shapes = []
    for i in range(count):
        x, y = rng.random() * size, rng.random() * size
        w, h, r = 8 + rng.random() * 40, 8 + rng.random() * 40, rng.random() * 3
        corners = [(-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)]
        pts = [(x + math.cos(r) * a - math.sin(r) * b, y + math.sin(r) * a + math.cos(r) * b) for a, b in corners]
        shapes.append((i % 2, pts, (x, y, w, h)))
    times = []
    for _ in range(runs + 1):
        t0 = time.perf_counter()
        image = Image.new("RGBA", (size, size))
        draw = ImageDraw.Draw(image)
        for ellipse, pts, (x, y, w, h) in shapes:
            if ellipse:
                draw.ellipse([x - w / 2, y - h / 2, x + w / 2, y + h / 2], fill=(40, 90, 200, 204),
                             outline=(200, 40, 40, 255), width=3)
            else:
                draw.polygon(pts, fill=(40, 90, 200, 204), outline=(200, 40, 40, 255), width=3)
        image.tobytes()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times[1:])


def polygon_with_holes(vertices, seed):
    rng = random.Random(seed)
    n_outer = vertices * 3 // 4
    holes = 8
    per_hole = (vertices - n_outer) // holes
    radii = [rng.uniform(800, 1000) for _ in range(n_outer)]
    coords = []
    for k, r in enumerate(radii):
        a = 2 * math.pi * k / n_outer
        coords += [r * math.cos(a), r * math.sin(a)]
    starts = []
    for h in range(holes):
        cx, cy = 450 * math.cos(2 * math.pi * h / holes), 450 * math.sin(2 * math.pi * h / holes)
        starts.append(len(coords) // 2)
        for k in range(per_hole):
            a = -2 * math.pi * k / per_hole
            r = rng.uniform(60, 100)
            coords += [cx + r * math.cos(a), cy + r * math.sin(a)]
    return coords, starts


def earcut_case(driver, vertices):
    import numpy as np
    coords, starts = polygon_with_holes(vertices, vertices)
    repeat = 20 if vertices <= 1000 else 3
    ours = drive(driver, "earclip", {"coordinates": coords, "holes": starts, "repeat": repeat}).split()
    try:
        import mapbox_earcut
    except ImportError:
        return int(ours[0]), float(ours[1]), None
    verts = np.asarray(coords, dtype=np.float64).reshape(-1, 2)
    rings = np.asarray(starts + [len(verts)], dtype=np.uint32)
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        mapbox_earcut.triangulate_float64(verts, rings)
        times.append((time.perf_counter() - t0) * 1000)
    return int(ours[0]), float(ours[1]), statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", default=os.path.join(ROOT, "build", "tests", "src", "draw", "draw_test_driver"))
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--shapes", type=int, default=1000)
    args = parser.parse_args()
    if not os.path.exists(args.driver):
        sys.exit("build the driver first: ninja -C build/tests draw_test_driver")

    print("(a) " + drive(args.driver, "bench-stroke", {"frames": args.frames, "per_frame": 10}).rstrip())

    ours = drive(args.driver, "bench-shapes", {"count": args.shapes, "size": 1024, "runs": 5}).strip()
    pillow = pillow_shapes(args.shapes, 1024, 5)
    print(f"(b) {ours}\n    Pillow ImageDraw, same shapes, no anti-aliasing: {pillow:.2f} ms per image")

    print("(c) triangulation of polygons with 8 holes (median ms per polygon)")
    for n in (1000, 10000):
        triangles, ms, peer = earcut_case(args.driver, n)
        peer_text = f"mapbox-earcut {peer:.3f} ms, ratio {ms / peer:.2f}" if peer else "mapbox-earcut not installed"
        print(f"    {n:>6} vertices: ours {ms:.3f} ms ({triangles} triangles); {peer_text}")


if __name__ == "__main__":
    main()
