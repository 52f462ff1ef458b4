"""Painters, vertices, keys and triangles checked against independent oracles.

Python reaches the drawing layer through the test-only driver program built with the C++
tests (build/tests/src/draw/draw_test_driver).
Renders are compared with a numpy supersampled coverage oracle: alpha identical at least
1.5 pixels from any edge, mean alpha difference at most 0.03 over the canvas (4x
multisampling gives edge coverage in quarter steps), total coverage within 2 %.
"""
import json
import math
import os
import random
import struct
import subprocess

import numpy as np
import pytest
import xxhash

from conftest import driver_program


SIZE = 256


def drive(command, request):
    program = driver_program("draw_test_driver", os.path.join("src", "draw", "draw_test_driver"))
    done = subprocess.run([program, command], input=json.dumps(request).encode(), capture_output=True, timeout=300)
    assert done.returncode in (0, 2), done.stderr.decode()
    return done.stdout.decode()


def render(items, tmp_path, size=SIZE):
    out = str(tmp_path / "render.bin")
    text = drive("render", {"width": size, "height": size, "items": items, "out": out})
    if text.startswith("error:"):
        return text
    w, h = map(int, text.split())
    return np.fromfile(out, dtype=np.float16).astype(np.float32).reshape(h, w, 4)


# ---------------------------------------------------------------------------
# Oracle

def sample_grid(size, n=8):
    offsets = (np.arange(n) + 0.5) / n
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float64)
    return xs, ys, offsets


def coverage(inside, size=SIZE, n=8):
    """Fraction of n x n samples of each pixel for which inside(x, y) holds."""
    xs, ys, offsets = sample_grid(size, n)
    total = np.zeros((size, size))
    for oy in offsets:
        for ox in offsets:
            total += inside(xs + ox, ys + oy)
    return total / (n * n)


def in_rotated_box(x, y, cx, cy, w, h, angle):
    dx, dy = x - cx, y - cy
    u = math.cos(angle) * dx + math.sin(angle) * dy
    v = -math.sin(angle) * dx + math.cos(angle) * dy
    return (np.abs(u) <= w / 2) & (np.abs(v) <= h / 2)


def in_rotated_ellipse(x, y, cx, cy, w, h, angle):
    dx, dy = x - cx, y - cy
    u = math.cos(angle) * dx + math.sin(angle) * dy
    v = -math.sin(angle) * dx + math.cos(angle) * dy
    return (u / (w / 2)) ** 2 + (v / (h / 2)) ** 2 <= 1


def near_polyline(points, radius):
    """Whether (x, y), a grid of sample points (x varying along rows, y down columns), lies
    within radius of the polyline. Each segment is measured only over the samples of its
    bounding box grown by radius: no sample outside it is that near the segment."""
    pts = np.asarray(points, dtype=np.float64)

    def inside(x, y):
        result = np.zeros(x.shape, dtype=bool)
        columns, rows = x[0, :], y[:, 0]
        for (ax, ay), (bx, by) in zip(pts[:-1], pts[1:]):
            c = np.flatnonzero((columns >= min(ax, bx) - radius) & (columns <= max(ax, bx) + radius))
            r = np.flatnonzero((rows >= min(ay, by) - radius) & (rows <= max(ay, by) + radius))
            if len(c) == 0 or len(r) == 0:
                continue
            window = np.s_[r[0]:r[-1] + 1, c[0]:c[-1] + 1]
            wx, wy = x[window], y[window]
            dx, dy = bx - ax, by - ay
            t = np.clip(((wx - ax) * dx + (wy - ay) * dy) / max(dx * dx + dy * dy, 1e-12), 0, 1)
            result[window] |= np.hypot(ax + t * dx - wx, ay + t * dy - wy) <= radius
        return result
    return inside


def compare(alpha, expected, name, exclude=None):
    assert alpha.shape == expected.shape, name
    diff = np.abs(alpha - expected)
    if exclude is not None:
        diff = np.where(exclude, 0, diff)
    # Pixels at least 1.5 px from any edge: the oracle is flat over a 5 x 5 neighbourhood.
    from scipy.ndimage import maximum_filter, minimum_filter
    flat = (maximum_filter(expected, size=5) == minimum_filter(expected, size=5))
    assert np.all(diff[flat] < 1e-3), f"{name}: interior alpha differs at {np.argwhere(flat & (diff >= 1e-3))[:5]}"
    assert diff.mean() <= 0.03, f"{name}: mean alpha difference {diff.mean()}"
    assert abs(alpha.sum() - expected.sum()) <= 0.02 * expected.sum(), f"{name}: {alpha.sum()} vs {expected.sum()}"


def quadratic(p0, c, p2, n=600):
    t = np.linspace(0, 1, n)[:, None]
    return (1 - t) ** 2 * np.array(p0) + 2 * t * (1 - t) * np.array(c) + t ** 2 * np.array(p2)


BLUE = [0.2, 0.4, 0.9, 1.0]


@pytest.mark.parametrize("case", ["rotated rectangle", "rotated ellipse", "stroked quadratic", "eraser",
                                  "stroked rectangle"])
def test_render_matches_coverage_oracle(case, tmp_path):
    angle = 0.6
    exclude = None
    if case == "rotated rectangle":
        items = [{"shape": "rect", "center": [120, 130], "size": [150, 70], "rotation": angle, "fill": BLUE}]
        inside = lambda x, y: in_rotated_box(x, y, 120, 130, 150, 70, angle)
    elif case == "rotated ellipse":
        items = [{"shape": "ellipse", "center": [128, 128], "size": [180, 90], "rotation": angle, "fill": BLUE}]
        inside = lambda x, y: in_rotated_ellipse(x, y, 128, 128, 180, 90, angle)
    elif case == "stroked quadratic":
        items = [{"shape": "path", "path": [["M", 30, 200], ["Q", 128, -60, 226, 200]],
                  "brush": {"color": BLUE, "radius": 6}}]
        inside = near_polyline(quadratic((30, 200), (128, -60), (226, 200)), 6)
    elif case == "eraser":
        items = [{"shape": "rect", "center": [128, 128], "size": [200, 200], "fill": BLUE},
                 {"shape": "ellipse", "center": [128, 128], "size": [90, 60], "fill": BLUE, "eraser": True}]
        inside = lambda x, y: in_rotated_box(x, y, 128, 128, 200, 200, 0) & ~in_rotated_ellipse(x, y, 128, 128, 90, 60, 0)
    elif case == "stroked rectangle":
        # Miter joins at three corners; the first corner has no join and is left out.
        items = [{"shape": "rect", "center": [128, 128], "size": [150, 100], "brush": {"color": BLUE, "radius": 5}}]
        box = lambda x, y, grow: in_rotated_box(x, y, 128, 128, 150 + 2 * grow, 100 + 2 * grow, 0)
        inside = lambda x, y: box(x, y, 5) & ~box(x, y, -5)
        xs, ys, _ = sample_grid(SIZE)
        exclude = (np.abs(xs + 0.5 - 53) < 8) & (np.abs(ys + 0.5 - 78) < 8)
    pic = render(items, tmp_path)
    assert not isinstance(pic, str), pic
    compare(pic[..., 3], coverage(inside), case, exclude)


def in_triangle_loop(points):
    """Even-odd inside test of a closed polygon."""
    pts = np.asarray(points, dtype=np.float64)

    def inside(x, y):
        result = np.zeros(x.shape, dtype=bool)
        for (ax, ay), (bx, by) in zip(pts, np.roll(pts, 1, axis=0)):
            crosses = (ay > y) != (by > y)
            with np.errstate(divide="ignore", invalid="ignore"):
                xi = ax + (bx - ax) * (y - ay) / (by - ay)
            result ^= crosses & (x < xi)
        return result
    return inside


def test_fill_under_stroke_per_instance(tmp_path):
    tri = [(40, 40), (200, 60), (120, 210)]
    closed = tri + [tri[0]]
    items = [{"shape": "path", "path": [["M", *tri[0]], ["L", *tri[1]], ["L", *tri[2]], ["L", *tri[0]]],
              "fill": [1, 0, 0, 1], "brush": {"color": [0, 0, 1, 1], "radius": 4},
              "instances": [[1, 0, 0, 0, 1, 0, 0, 0, 1], [1, 0, 30, 0, 1, 15, 0, 0, 1]]}]
    pic = render(items, tmp_path)
    assert not isinstance(pic, str), pic
    shifted = [(x + 30, y + 15) for x, y in closed]
    union = lambda x, y: (in_triangle_loop(tri)(x, y) | near_polyline(closed, 4)(x, y) |
                          in_triangle_loop(shifted)(x, y) | near_polyline(shifted, 4)(x, y))
    xs, ys, _ = sample_grid(SIZE)
    # Joins at the closing corner differ from a round stroke oracle: leave both corners out.
    exclude = np.zeros((SIZE, SIZE), dtype=bool)
    for cx, cy in [tri[0], shifted[0], tri[1], shifted[1], tri[2], shifted[2]]:
        exclude |= np.hypot(xs + 0.5 - cx, ys + 0.5 - cy) < 12
    compare(pic[..., 3], coverage(union), "fill under stroke", exclude)
    # The first instance's stroke lies under the second instance's fill: red wins there.
    inner = in_triangle_loop(shifted)(xs + 0.5, ys + 0.5) & near_polyline(closed, 2)(xs + 0.5, ys + 0.5)
    inner &= ~near_polyline(shifted, 6)(xs + 0.5, ys + 0.5)
    assert inner.sum() > 20
    px = pic[inner]
    assert np.all(px[:, 0] > px[:, 2])


def test_dashed_brush_draws_both_colours(tmp_path):
    red, green = [1, 0, 0, 1], [0, 1, 0, 1]
    items = [{"shape": "path", "path": [["M", 20, 128], ["L", 236, 128]],
              "brush": {"dashed": [red, green, 10, 5], "radius": 4}}]
    pic = render(items, tmp_path)
    assert not isinstance(pic, str), pic
    row = pic[128]
    d = np.arange(SIZE) + 0.5 - 20
    m = np.mod(d, 15)
    usable = (d > 1) & (d < 215) & (np.abs(m - 5) > 1) & (m > 1) & (m < 14)
    green_expected = m <= 5
    assert np.all((row[usable, 1] > row[usable, 0]) == green_expected[usable])


def test_solid_srgb_colour_and_broken_custom_fill(tmp_path):
    pic = render([{"shape": "rect", "center": [128, 128], "size": [100, 100], "fill": [0.2, 0.6, 0.9, 1]}], tmp_path)
    assert not isinstance(pic, str), pic
    # Premultiplied linear ACEScg back to sRGB with colour-science (von Kries adaptation
    # between the ACES and D65 white points, as the colour module adapts).
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import colour
        srgb = colour.RGB_to_RGB(pic[128, 128, :3].astype(np.float64) / pic[128, 128, 3], "ACEScg", "sRGB",
                                 apply_cctf_encoding=True, chromatic_adaptation_transform="Von Kries")
    assert np.allclose(srgb, [0.2, 0.6, 0.9], atol=1 / 255), srgb * 255
    assert pic[128, 128, 3] == 1.0
    text = render([{"shape": "rect", "center": [128, 128], "size": [10, 10], "custom_fill": "return vec4<f32>(1.0;"}],
                  tmp_path)
    assert isinstance(text, str) and text.startswith("error:") and "return vec4<f32>(1.0;" in text, text


# ---------------------------------------------------------------------------
# Flattening

def cardinal(p_before, p0, p1, p_after, t0, t1, n=4000):
    """A cardinal spline segment evaluated densely (Hermite form)."""
    p_before, p0, p1, p_after = (np.array(p, dtype=np.float64) for p in (p_before, p0, p1, p_after))
    m0 = (1 - t0) / 2 * (p1 - p_before)
    m1 = (1 - t1) / 2 * (p_after - p0)
    t = np.linspace(0, 1, n)[:, None]
    return ((2 * t**3 - 3 * t**2 + 1) * p0 + (t**3 - 2 * t**2 + t) * m0 + (-2 * t**3 + 3 * t**2) * p1
            + (t**3 - t**2) * m1)


def distances_to_chords(points, chords):
    a, b = chords[:, 0:2].astype(np.float64), chords[:, 2:4].astype(np.float64)
    d = b - a
    len2 = np.maximum((d * d).sum(1), 1e-18)
    best = np.full(len(points), np.inf)
    for k in range(len(a)):
        t = np.clip(((points - a[k]) * d[k]).sum(1) / len2[k], 0, 1)
        best = np.minimum(best, np.hypot(*(a[k] + t[:, None] * d[k] - points).T))
    return best


@pytest.mark.parametrize("scale", [1.0, 3.0, 20.0])
def test_flattened_chords_stay_within_tolerance(scale, tmp_path):
    out = str(tmp_path / "f.bin")
    pts = [(0, 0), (60, 80), (140, 10), (200, 90)]
    path = [["M", 0, 0], ["C", 60, 80, 0.3], ["C", 140, 10, 0.3], ["Q", 170, 150, 200, 90]]
    drive("flatten", {"path": path, "scale": scale, "out": out})
    chords = np.fromfile(out, dtype="<f4").reshape(-1, 5)
    tol = 0.2 / scale
    curves = [cardinal((-60, -80), pts[0], pts[1], pts[2], 0.3, 0.3),
              cardinal(pts[0], pts[1], pts[2], pts[3], 0.3, 0.3),
              quadratic(pts[2], (170, 150), pts[3], 4000)]
    for index, dense in enumerate(curves):
        own = chords[chords[:, 4] == index]
        assert len(own) >= 1
        # The curve lies within the tolerance of its chords, and every chord end on the curve.
        assert distances_to_chords(dense, own).max() <= tol * 1.01 + 1e-4, (scale, index)
        ends = own[:, 2:4].astype(np.float64)
        nearest = np.min(np.hypot(dense[:, None, 0] - ends[None, :, 0], dense[:, None, 1] - ends[None, :, 1]), axis=0)
        assert nearest.max() <= 0.05 + tol, (scale, index)


# ---------------------------------------------------------------------------
# Vertices and keys

VERTEX = np.dtype([("mode", "<u4"), ("position", "<f4", 2), ("unit_offset_from_line", "<f4", 2),
                   ("pressure", "<f4"), ("azimuth_angle", "<f4"), ("altitude_angle", "<f4"), ("time", "<f4"),
                   ("velocity", "<f4"), ("direction", "<f4", 2), ("segment_start_position", "<f4", 2),
                   ("segment_end_position", "<f4", 2), ("distance_along_path", "<f4")])


def test_vertex_bytes_through_a_structured_dtype(tmp_path):
    assert VERTEX.itemsize == 68
    out = str(tmp_path / "v.bin")
    count = int(drive("vertices", {"path": [["M", 0, 0], ["L", 3, 4], ["L", 3, 10]], "out": out}))
    v = np.fromfile(out, dtype=VERTEX)
    assert count == len(v) == (6 + 6 + 3) + (6 + 6)
    assert list(v["mode"][:15]) == [1] * 6 + [3] * 6 + [1] * 3
    assert list(v["mode"][15:]) == [1] * 6 + [4] * 6
    np.testing.assert_allclose(v["direction"][0], [0.6, 0.8], atol=1e-6)
    np.testing.assert_allclose(v["position"][[0, 1, 3]], [[0, 0]] * 3)
    np.testing.assert_allclose(v["position"][[2, 4, 5]], [[3, 4]] * 3)
    np.testing.assert_allclose(v["distance_along_path"][[0, 2, 15, 17]], [0, 5, 5, 11], atol=1e-6)
    assert np.all(v["pressure"] == 1.0)
    count = int(drive("vertices", {"path": [["M", 4, 4]], "out": out}))
    assert count == 18


def test_keys_recomputed_with_xxhash():
    instances = [[2, 0, 3, 0, 2, -1, 0, 0, 1], [1, 0, 0, 0, 1, 0, 0, 0, 1]]
    box = [1.5, -2.0, 4.0, 3.0, 0.25]
    keys = list(map(int, drive("keys", {"instances": instances, "box": box}).split()))
    inst = b"".join(struct.pack("<9f", *m) for m in instances)
    shape = struct.pack("<5f", *box)
    assert keys[0] == xxhash.xxh3_64_intdigest(inst)
    assert keys[1] == xxhash.xxh3_64_intdigest(shape + bytes([1, 0]))
    assert keys[2] == xxhash.xxh3_64_intdigest(shape + bytes([0, 1]))
    assert keys[3] == xxhash.xxh3_64_intdigest(shape)


# ---------------------------------------------------------------------------
# Tessellation

def star(rng, cx, cy, r0, r1, n):
    """A simple polygon: one radius per direction around (cx, cy)."""
    radii = [rng.uniform(r0, r1) for _ in range(n)]
    return [(cx + r * math.cos(2 * math.pi * k / n), cy + r * math.sin(2 * math.pi * k / n)) for k, r in enumerate(radii)]


def shoelace(points):
    p = np.asarray(points, dtype=np.float64)
    return abs(np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1])) / 2


def triangles(loops, tmp_path):
    out = str(tmp_path / "t.bin")
    n = int(drive("tessellate", {"loops": [[list(p) for p in loop] for loop in loops], "out": out}).split()[0])
    t = np.fromfile(out, dtype="<f4").reshape(-1, 3, 2)
    assert len(t) == n
    return t


def tri_areas(t):
    a, b, c = t[:, 0].astype(np.float64), t[:, 1].astype(np.float64), t[:, 2].astype(np.float64)
    return np.abs((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])) / 2


def test_random_polygons_with_holes(tmp_path):
    import shapely
    from shapely.geometry import Polygon
    rng = random.Random(1234)
    for round_ in range(12):
        outer = star(rng, 0, 0, 70, 100, 20 + 9 * round_)
        holes = [star(rng, -30, 0, 6, 14, 5 + round_ % 6), star(rng, 30, 5, 6, 14, 7 + round_ % 4)]
        expected = shoelace(outer) - sum(shoelace(h) for h in holes)
        t = triangles([outer] + holes, tmp_path)
        assert abs(tri_areas(t).sum() - expected) <= 1e-4 * expected, round_
        assert Polygon(outer, holes).is_valid
        polygon = Polygon(outer, holes).buffer(1e-3)
        for tri in t:
            assert polygon.contains(Polygon(tri)), (round_, tri)
        reversed_ = triangles([outer[::-1]] + [h[::-1] for h in holes], tmp_path)
        assert abs(tri_areas(reversed_).sum() - expected) <= 1e-4 * expected


def test_nested_and_duplicated_squares(tmp_path):
    sq = lambda a, b: [(a, a), (b, a), (b, b), (a, b)]
    assert tri_areas(triangles([sq(0, 10), sq(2, 8)], tmp_path)).sum() == pytest.approx(64)
    assert tri_areas(triangles([sq(0, 10), sq(2, 8), sq(4, 6)], tmp_path)).sum() == pytest.approx(68)
    assert tri_areas(triangles([sq(0, 2), sq(0, 2)], tmp_path)).sum() == pytest.approx(8)


def test_scribbles_never_hang(tmp_path):
    rng = random.Random(99)
    for _ in range(30):
        loop = [(float(rng.randint(0, 9)), float(rng.randint(0, 9))) for _ in range(rng.randint(3, 40))]
        triangles([loop], tmp_path)  # refused or triangulated, always returns
