#!/usr/bin/env python3
"""Computes the effects' expected pixels with numpy, the reference our renders follow.

    gen_effect_fixture.py [--check]

Writes tests/cpp/image/fixtures/effect_cases.json: for each case a small input image
(float32 RGBA rows, working-space origin (0, 0)), the effect's parameters, and the
expected pixels over an integer grid (origin and size) computed in float64 from the
effects' formulas: separable correlations with a transparent border for the blurs,
the blend rules for sharpen and bloom, and the distortions with the engine's bilinear
sampling (texel n centred at n + 0.5, transparent outside the image). With --check,
only compares the file with a fresh computation and exits 1 when they differ.
"""
import argparse
import json
import math
import os
import sys

import numpy as np
from scipy import ndimage

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "cpp", "image", "fixtures", "effect_cases.json")


def f32(x):
    return np.float32(x)


def image(h, w, seed, opaque=False, premultiplied=False):
    rng = np.random.default_rng(seed)
    img = rng.random((h, w, 4)).astype(np.float32)
    if opaque:
        img[..., 3] = 1.0
    else:
        img[..., 3] = (0.25 + 0.75 * img[..., 3]).astype(np.float32)
    if premultiplied:
        img[..., :3] = (img[..., :3] * img[..., 3:4]).astype(np.float32)
    return img


def gaussian(sigma):
    sigma = f32(sigma)
    r = max(int(math.ceil(f32(3) * sigma)), 1)
    d = (np.arange(2 * r + 1) - r).astype(np.float32)
    w = np.exp(-(d * d) / (f32(2) * (sigma * sigma))).astype(np.float32)
    total = f32(0)
    for v in w:
        total = f32(total + v)
    return (w / total).astype(np.float32)


def pad(img, r):
    return np.pad(img.astype(np.float64), ((r, r), (r, r), (0, 0)))


def correlate_separable(img, weights, r):
    """Full correlation (the image grown by r on every side), transparent border."""
    out = pad(img, r)
    out = ndimage.correlate1d(out, weights.astype(np.float64), axis=1, mode="constant")
    out = ndimage.correlate1d(out, weights.astype(np.float64), axis=0, mode="constant")
    return out


def correlate3(img, kernel, r=1):
    """3x3 correlation of the colour channels, alpha the centre sample (grown by r)."""
    p = pad(img, r)
    out = p.copy()
    for c in range(3):
        out[..., c] = ndimage.correlate(p[..., c], np.array(kernel, dtype=np.float64), mode="constant")
    return out


def blend(f, b, mode):
    """The blend pass at the identity, both images on one grid, values read as straight."""
    out = np.zeros_like(f)
    for idx in np.ndindex(f.shape[:2]):
        F, B = f[idx], b[idx]
        if mode == "stencil":
            out[idx] = (B[0], B[1], B[2], F[3] * B[3])
            continue
        if F[3] <= 0:
            out[idx] = B
            continue
        if B[3] <= 0:
            out[idx] = F
            continue
        C = {"add": F[:3] + B[:3], "subtract": F[:3] - B[:3]}[mode]
        A = F[3] + B[3] * (1 - F[3])
        if A <= 0:
            out[idx] = 0
            continue
        colour = (F[:3] * F[3] * (1 - B[3]) + B[:3] * B[3] * (1 - F[3]) + C * F[3] * B[3]) / A
        out[idx] = (*colour, A)
    return out


def unpremultiply(img):
    out = img.copy()
    for idx in np.ndindex(img.shape[:2]):
        a = img[idx][3]
        out[idx] = (*(img[idx][:3] / a), a) if a > 1e-6 else 0
    return out


def premultiply(img):
    out = img.copy()
    out[..., :3] *= out[..., 3:4]
    return out


def sample(img, p):
    h, w = img.shape[:2]
    r = np.asarray(p, dtype=np.float64) - 0.5
    i = np.floor(r).astype(int)
    f = r - np.floor(r)

    def load(x, y):
        if 0 <= x < w and 0 <= y < h:
            return img[y, x].astype(np.float64)
        return np.zeros(4)

    top = load(i[0], i[1]) * (1 - f[0]) + load(i[0] + 1, i[1]) * f[0]
    bottom = load(i[0], i[1] + 1) * (1 - f[0]) + load(i[0] + 1, i[1] + 1) * f[0]
    return top * (1 - f[1]) + bottom * f[1]


def grid(img, grow, per_pixel):
    h, w = img.shape[:2]
    out = np.zeros((h + 2 * grow, w + 2 * grow, 4))
    for y in range(-grow, h + grow):
        for x in range(-grow, w + grow):
            out[y + grow, x + grow] = per_pixel(np.array([x + 0.5, y + 0.5]))
    return out


def point_effect(img, centre, radius, grow, body):
    grow = max(grow, int(math.ceil(radius)) + 1)
    c = np.asarray(centre, dtype=np.float64)

    def per_pixel(p):
        d = p - c
        if d @ d > radius * radius:
            return sample(img, p)
        return body(p, math.sqrt(d @ d), c)

    return grid(img, grow, per_pixel)


def swirl(img, centre, radius, amount):
    R = max(radius, 0.0001)

    def body(p, d, c):
        theta = math.atan2(p[1] - c[1], p[0] - c[0])
        t = min(max(d / R, 0), 1)
        falloff = (1 - t * t) ** 2
        a = theta - falloff * amount
        return sample(img, c + d * np.array([math.cos(a), math.sin(a)]))

    return point_effect(img, centre, R, 3, body)


def fisheye(img, centre, radius, strength):
    R = max(radius, 0.0001)
    theta_max = float(f32(1.55) * f32(min(max(strength, 0.0001), 1)))

    def body(p, d, c):
        r = min(max(d / R, 0), 1)
        r_src = math.tan(r * theta_max) / math.tan(theta_max)
        u = (p - c) / max(d, 0.0001)
        return sample(img, c + u * r_src * R)

    return point_effect(img, centre, R, 3, body)


def vignette(img, centre, rx, ry, softness, strength):
    h, w = img.shape[:2]
    c = np.asarray(centre, dtype=np.float64)
    R = max([0.0] + [math.hypot(x - c[0], y - c[1]) for x in (0, w) for y in (0, h)])

    def body(p, d, c):
        o = p - c
        e = np.array([o[0] / max(rx, 0.0001), o[1] / max(ry, 0.0001)])
        n = math.hypot(*e)
        past = (math.hypot(*o) / max(n, 0.0001)) * (n - 1)
        t = min(max(past / max(softness, 0.0001), 0), 1)
        eased = t * t * (3 - 2 * t)
        factor = 1 - eased * strength
        s = sample(img, p)
        return np.array([*(s[:3] * factor), s[3]])

    return point_effect(img, centre, R, 3, body)


def liquify(img, amplitude, frequency):
    def per_pixel(p):
        dx = math.sin(p[0] * frequency + math.sin(p[1] * frequency)) * amplitude
        dy = math.cos(p[1] * frequency + math.sin(p[0] * frequency)) * amplitude
        return sample(img, p + np.array([dx, dy]))

    return grid(img, 3, per_pixel)


def pixelate(img, size):
    h, w = img.shape[:2]
    s = float(size)

    def per_pixel(p):
        corner = np.floor(p / s) * s
        centre = np.floor(corner + s / 2)
        centre = np.clip(centre, [0.5, 0.5], [w - 0.5, h - 0.5])
        return sample(img, centre)

    return grid(img, max(size, 1) + 1, per_pixel)


def scanlines(img, size, beam_power, line_offset, intensity):
    def per_pixel(p):
        c = sample(img, p)
        wv = 0.5 + 0.5 * math.cos(3.14159265 * (p[1] / max(size, 0.001) + 2 * line_offset))
        f = (1 - intensity) + intensity * wv ** beam_power
        return np.array([*(c[:3] * f), c[3]])

    return grid(img, 1, per_pixel)


def fract(x):
    return x - math.floor(x)


def over_bounds(img, per_pixel):
    """The effect cropped to the image's bounds."""
    return grid(img, 0, per_pixel)


def kaleidoscope(img, segments, rotation, warp, warp_frequency):
    h, w = img.shape[:2]
    dims = np.array([w, h], dtype=np.float64)
    segments = max(segments, 1.0)
    tau = 6.28318530718
    seg = tau / segments

    def mirror01(x):
        return 1 - abs(2 * fract(x) - 1)

    def per_pixel(p):
        q = p / dims - 0.5
        c, s = math.cos(rotation), math.sin(rotation)
        q = np.array([c * q[0] - s * q[1], s * q[0] + c * q[1]])
        angle = math.atan2(q[1], q[0])
        r = math.hypot(*q) + warp * math.sin(math.hypot(*q) * warp_frequency)
        a = abs(fract((angle + tau) / seg) * seg - seg / 2)
        k = np.array([math.cos(a), math.sin(a)]) * (1.5 * r) + 0.5
        return sample(img, np.array([mirror01(k[0]), mirror01(k[1])]) * dims)

    return over_bounds(img, per_pixel)


def halftone(img, size, foreground, background):
    h, w = img.shape[:2]
    s = float(max(size, 1))
    lo, hi = np.array([0.0, 0.0]), np.array([float(w), float(h)])

    def per_pixel(p):
        cell = np.floor((p - lo) / s)
        m = lo + (cell + 0.5) * s
        light = sample(img, np.clip(m, lo + 0.5, hi - 0.5))[0]
        radius = (s / 2) * (1 - light)
        return np.array(foreground if math.hypot(*(p - m)) < radius else background, dtype=np.float64)

    return over_bounds(img, per_pixel)


def median(img, kernel_size):
    h, w = img.shape[:2]
    k = min(max(kernel_size, 1), 5)
    lo, hi = np.array([0.5, 0.5]), np.array([w - 0.5, h - 0.5])

    def per_pixel(p):
        # A sample outside the image takes its nearest edge pixel.
        samples = [sample(img, np.clip(p + np.array([dx, dy]), lo, hi))
                   for dy in range(-(k - 1), k) for dx in range(-(k - 1), k)]
        middle = len(samples) // 2
        channels = [sorted(s[c] for s in samples)[middle] for c in range(3)]
        return np.array([*channels, sample(img, p)[3]])

    return over_bounds(img, per_pixel)


def emboss(img, angle, distance, amount):
    h, w = img.shape[:2]
    d = max(distance, 0.0)
    offset = np.array([float(f32(d) * f32(math.cos(f32(angle)))), float(f32(d) * f32(math.sin(f32(angle))))])
    lo, hi = np.array([0.5, 0.5]), np.array([w - 0.5, h - 0.5])

    def per_pixel(p):
        toward = sample(img, np.clip(p + offset, lo, hi))
        away = sample(img, np.clip(p - offset, lo, hi))
        relief = np.clip(0.5 + (away[:3] - toward[:3]) * amount, 0, 1)
        return np.array([*relief, sample(img, p)[3]])

    return over_bounds(img, per_pixel)


def case(name, effect, img, params, expected, origin, representation):
    h, w = img.shape[:2]
    return {
        "name": name,
        "effect": effect,
        "representation": representation,
        "width": w,
        "height": h,
        "input": [round(float(v), 9) for v in img.astype(np.float32).ravel()],
        "params": params,
        # Every grid grows the image by the same amount on each side.
        "origin": [-((expected.shape[1] - w) // 2), -((expected.shape[0] - h) // 2)],
        "expected_width": expected.shape[1],
        "expected_height": expected.shape[0],
        "expected": [round(float(v), 7) for v in expected.ravel()],
    }


def render_all():
    cases = []
    # Blurs work in premultiplied RGB: the input is already there.
    pre = image(7, 9, 1, premultiplied=True)
    for sigma in (1.0, 0.1, 2.0):
        w = gaussian(sigma)
        r = (len(w) - 1) // 2
        cases.append(case(f"gaussian_blur {sigma}", "gaussian_blur", pre, {"sigma": sigma},
                          correlate_separable(pre, w, r), [-r, -r], "premultiplied"))
    for dim in (1, 2):
        n = 2 * dim + 1
        w = np.full(n, f32(1) / f32(n), dtype=np.float32)
        cases.append(case(f"box_blur {dim}", "box_blur", pre, {"dimension": dim},
                          correlate_separable(pre, w, dim), [-dim, -dim], "premultiplied"))

    # Sharpen on an opaque linear image: base + amount (base - blurred) by the blend rules,
    # on the base made opaque inside the image; the base's alpha comes back by a stencil.
    lin = image(6, 8, 2, opaque=True)
    sigma, amount = 1.0, 0.8
    w = gaussian(sigma)
    r = (len(w) - 1) // 2
    base = pad(lin, r)
    opaque = base.copy()
    opaque[r:-r, r:-r, 3] = 1.0
    blurred = correlate_separable(premultiply(opaque[r:-r, r:-r]), w, r)
    detail = unpremultiply(blend(opaque, blurred, "subtract"))
    detail[..., :3] *= amount
    sharpened = blend(base, blend(detail, opaque, "add"), "stencil")
    cases.append(case("sharpen", "sharpen", lin, {"sigma": sigma, "amount": amount}, sharpened, [-r, -r], "linear"))

    # Bloom on an opaque linear image whose pixels are either bright (OkLab L near 1) or
    # dark (L below 0.45), so the threshold 0.7 splits them without colour arithmetic.
    rng = np.random.default_rng(3)
    bright = rng.random((6, 7)) < 0.3
    bl = np.where(bright[..., None], np.float32(0.9) + np.float32(0.1) * rng.random((6, 7, 4)),
                  np.float32(0.05) * rng.random((6, 7, 4))).astype(np.float32)
    bl[..., 3] = 1.0
    sigma, intensity = 1.0, 0.6
    w = gaussian(sigma)
    r = (len(w) - 1) // 2
    mask = np.zeros_like(pad(bl, r))
    mask[r:-r, r:-r][bright] = 1.0
    stencilled = blend(mask, pad(bl, r), "stencil")
    glow = unpremultiply(correlate_separable(premultiply(stencilled[r:-r, r:-r]), w, r))
    glow[..., :3] *= intensity
    cases.append(case("bloom", "bloom", bl, {"threshold": 0.7, "sigma": sigma, "intensity": intensity},
                      blend(glow, pad(bl, r), "add"), [-r, -r], "linear"))

    # Sobel on an XYZ image: the magnitude of X, Y and Z (before the grey step, which the
    # test takes through the CPU conversion to OkLab).
    xyz = image(6, 7, 4, opaque=True)
    gx = correlate3(xyz, [[1, 0, -1], [2, 0, -2], [1, 0, -1]])
    gy = correlate3(xyz, [[-1, -2, -1], [0, 0, 0], [1, 2, 1]])
    gx[..., :3] **= 2
    gy[..., :3] **= 2
    magnitude = blend(gx, gy, "add")
    magnitude[..., :3] = np.sqrt(magnitude[..., :3])
    cases.append(case("sobel_edge_detection", "sobel_edge_detection", xyz, {}, magnitude, [-1, -1], "xyz"))

    # Distortions, with bilinear sampling.
    img = image(10, 12, 5)
    cases.append(case("swirl", "swirl", img, {"cx": 6.0, "cy": 5.0, "radius": 4.0, "amount": 1.5},
                      swirl(img, (6.0, 5.0), 4.0, 1.5), [-3, -3], "encoded"))
    cases.append(case("swirl amount 0", "swirl", img, {"cx": 4.0, "cy": 4.0, "radius": 3.0, "amount": 0.0},
                      swirl(img, (4.0, 4.0), 3.0, 0.0), [-3, -3], "encoded"))
    cases.append(case("fisheye", "fisheye", img, {"cx": 5.0, "cy": 4.5, "radius": 5.0, "strength": 0.6},
                      fisheye(img, (5.0, 4.5), 5.0, 0.6), [-3, -3], "encoded"))
    lin2 = image(9, 11, 6)
    cases.append(case("vignette", "vignette", lin2,
                      {"cx": 6.0, "cy": 4.0, "radius_x": 4.0, "radius_y": 3.0, "softness": 2.0, "strength": 0.8},
                      vignette(lin2, (6.0, 4.0), 4.0, 3.0, 2.0, 0.8), [-3, -3], "linear"))
    cases.append(case("liquify", "liquify", img, {"amplitude": 1.5, "frequency": 0.7},
                      liquify(img, 1.5, 0.7), [-3, -3], "encoded"))
    for size in (3, 2, 0):
        g = max(size, 1) + 1
        cases.append(case(f"pixelate {size}", "pixelate", img, {"pixel_size": size},
                          pixelate(img, max(size, 1)), [-g, -g], "encoded"))
    cases.append(case("scanlines", "scanlines", img,
                      {"size": 2.0, "beam_power": 1.5, "line_offset": 0.25, "intensity": 0.6},
                      scanlines(img, 2.0, 1.5, 0.25, 0.6), [-1, -1], "encoded"))

    # Effects cropped back to the input's bounds.
    cases.append(case("kaleidoscope", "kaleidoscope", img,
                      {"segments": 5.0, "rotation": 0.3, "warp": 0.1, "warp_frequency": 3.0},
                      kaleidoscope(img, 5.0, 0.3, 0.1, 3.0), [0, 0], "encoded"))
    cases.append(case("kaleidoscope half a segment", "kaleidoscope", img,
                      {"segments": 0.5, "rotation": 0.0, "warp": 0.0, "warp_frequency": 0.0},
                      kaleidoscope(img, 0.5, 0.0, 0.0, 0.0), [0, 0], "encoded"))
    lab = image(9, 10, 7)
    lab[..., 1:3] = (lab[..., 1:3] - 0.5) * 0.2
    fg, bg = [0.1, 0.05, -0.05, 1.0], [0.95, 0.0, 0.02, 0.5]
    for size in (3, 0):
        cases.append(case(f"halftone {size}", "halftone", lab, {"pixel_size": size, "foreground": fg, "background": bg},
                          halftone(lab, size, fg, bg), [0, 0], "oklab"))
    for size in (2, 0, 9):
        cases.append(case(f"median {size}", "median", img, {"kernel_size": size}, median(img, size), [0, 0], "encoded"))
    for angle, distance, amount in ((0.7, 1.5, 2.0), (2.0, 0.0, 1.0), (-1.0, 2.0, -1.5)):
        cases.append(case(f"emboss {angle} {distance} {amount}", "emboss", img,
                          {"angle": angle, "distance": distance, "amount": amount},
                          emboss(img, angle, distance, amount), [0, 0], "encoded"))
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
