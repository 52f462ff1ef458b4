"""Analysis benchmark: the region and colour analyses of a composition, and geometry nodes.

    .venv/bin/python bench/analysis_bench.py [--repeat N] [--palette-repeat N] [--only a|b|c|d|e]

Cases (one Context, each timed over fresh graphs so that no result comes from the cache; each
fixture is encoded as PNG, decoded by the engine and uploaded to the GPU before its clock
starts, as the peers' inputs are arrays in memory):
  (a) a 2048x2048 mask of random blobs: the connected-component boxes node and the opaque
      bounds node (each renders, reads back and scans), beside the PNG render of the same
      composition (render plus read-back plus encoding, no scan), the fixture's own encoding
      and decoding (which the timed cases leave out), OpenCV's
      connectedComponentsWithStats (8-connected) and scipy.ndimage.label with find_objects
      where installed, and numpy's opaque bounds, all on the same pixels;
  (b) a 512x512 picture: the min/max colour, OkLab histogram and 8-colour palette nodes,
      beside numpy's min/max, a histogram of one channel and the node's four OkLab
      histograms computed from the sRGB pixels, and OpenCV's kmeans where installed;
  (c) one single-colour conversion node per execution, beside colour-science converting
      one colour;
  (d) a chain of 10 000 Transform2Rotate nodes beside a chain of 10 000 FloatAdd nodes:
      the per-node cost of the engine on geometry values;
  (e) palettes of 8, 16, 32 and 64 colours of a 1200x800 photo-like picture (smooth
      gradients with noise) and of 256 colours of a 1000x1000 picture of noise, beside
      scipy's kmeans2 (k-means++ seeding, 20 iterations) on the same pixels' OkLab points
      (computed by numpy from the sRGB pixels), where installed; over --palette-repeat runs
      (1 by default: the peer takes minutes at 256 colours). The node runs k-means to
      convergence (up to 2000 iterations), the peer 20 iterations.

Figures are medians over the repeats; on the software GPU adapter only ratios mean much.
"""
import argparse
import io
import statistics
import time

import numpy as np
from PIL import Image

import daubline._py as dl


def oklab_points(rgba):
    """The OkLab (L, a, b) of every pixel of float sRGB pixels, one row per pixel."""
    c = rgba[..., :3].reshape(-1, 3)
    linear = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    lms = np.cbrt(linear @ np.array([[0.4122214708, 0.5363325363, 0.0514459929],
                                     [0.2119034982, 0.6806995451, 0.1073969566],
                                     [0.0883024619, 0.2817188376, 0.6299787005]], np.float32).T)
    return lms @ np.array([[0.2104542553, 0.7936177850, -0.0040720468],
                           [1.9779984951, -2.4285922050, 0.4505937099],
                           [0.0259040371, 0.7827717662, -0.8086757660]], np.float32).T


def oklab_histograms(rgba):
    """What the OkLab histogram node computes, in numpy: sRGB to OkLab, then the lightness
    histogram (100 bins), the a/b plane (150 x 150), and for pixels of lightness 0.05 to
    0.95 and chroma at least 0.02 the hue (360 bins) and hue by chroma (360 x 30)."""
    lab = oklab_points(rgba)
    l, a, b = lab[:, 0], lab[:, 1], lab[:, 2]
    chroma = np.hypot(a, b)
    hue = np.arctan2(b, a)
    keep = (l >= 0.05) & (l <= 0.95) & (chroma >= 0.02)
    return (np.histogram(l, 100, (0, 1)), np.histogram2d(a, b, 150, ((-0.5, 0.5), (-0.5, 0.5))),
            np.histogram(hue[keep], 360, (-np.pi, np.pi)),
            np.histogram2d(hue[keep], chroma[keep], (360, 30), ((-np.pi, np.pi), (0, 1))))


def median_time(fn, repeat, setup=None):
    """The median time of `fn()`, or of `fn(setup())` with `setup` run untimed before each call."""
    times = []
    for _ in range(repeat):
        args = () if setup is None else (setup(),)
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def png_bytes(array):
    buf = io.BytesIO()
    Image.fromarray(array, "RGBA").save(buf, "PNG", compress_level=1)
    return buf.getvalue()


def blobs(size, rng):
    mask = np.zeros((size, size), bool)
    yy, xx = np.mgrid[0:size, 0:size]
    for _ in range(60):
        cx, cy, r = rng.integers(0, size, 2).tolist() + [int(rng.integers(10, 80))]
        mask |= (xx - cx) ** 2 + (yy - cy) ** 2 < r * r
    pixels = np.zeros((size, size, 4), np.uint8)
    pixels[..., 0] = np.where(mask, 255, 0)
    pixels[..., 3] = 255
    return mask, pixels


def photo_like(height, width, rng):
    """Smooth colour gradients with noise, opaque."""
    y, x = np.mgrid[0:height, 0:width] / np.array([height, width]).reshape(2, 1, 1)
    r = 255 * (0.5 + 0.4 * np.sin(3.1 * x + 1.3 * y))
    g = 255 * (0.2 + 0.7 * y * y)
    b = 255 * (0.6 - 0.5 * x * y + 0.2 * np.cos(5 * x))
    noisy = np.stack([r, g, b], -1) + rng.normal(0, 9, (height, width, 3))
    pixels = np.empty((height, width, 4), np.uint8)
    pixels[..., :3] = np.clip(np.rint(noisy), 0, 255)
    pixels[..., 3] = 255
    return pixels


def row(name, ours, peers):
    text = f"  {name:<44} {ours * 1e3:10.2f} ms"
    for peer, t in peers:
        text += f"   {peer}: {t * 1e3:9.2f} ms ({ours / t:6.1f}x)" if t else f"   {peer}: n/a"
    print(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--palette-repeat", type=int, default=1)
    parser.add_argument("--only", choices="abcde", help="run one case only")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    ctx = dl.Context()

    try:
        import cv2
    except ImportError:
        cv2 = None
    try:
        from scipy import ndimage
    except ImportError:
        ndimage = None

    counter = [0]

    def settle():
        # The upload of decoded pixels is submitted to the GPU queue without waiting for
        # it; a render of a fresh 1x1 picture waits for the queue, so that no upload of a
        # fixture runs inside a timed case.
        counter[0] += 1
        dot = np.zeros((1, 1, 4), np.uint8)
        dot[0, 0] = (counter[0] % 256, counter[0] // 256 % 256, 0, 255)
        tiny = dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(
            png_bytes(dot))))
        dl.composition_opaque_bounds_internal(tiny, dl.float_constant_internal(0.5)).execute(ctx)

    def decoded(make):
        # The fixture encoded by Pillow and decoded by the engine, its pixels uploaded,
        # before the clock starts: the peers, too, start from pixels in memory.
        def setup():
            comp = make()
            comp.execute(ctx)
            settle()
            return comp
        return setup

    def fresh_of(picture):
        # A tag pixel differs per run, so every run renders anew.
        def fresh():
            counter[0] += 1
            p = picture.copy()
            p[0, 0, 0] = counter[0] % 256
            return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(
                png_bytes(p))))
        return fresh

    if args.only in (None, "a"):
        regions(args, rng, ctx, counter, decoded, cv2, ndimage)
    if args.only in (None, "b"):
        colours(args, rng, ctx, decoded, fresh_of, cv2)
    if args.only in (None, "c"):
        conversion(args, ctx, counter)
    if args.only in (None, "d"):
        chains(args, ctx)
    if args.only in (None, "e"):
        palettes(args, ctx, decoded, fresh_of)


def regions(args, rng, ctx, counter, decoded, cv2, ndimage):
    print("(a) regions of a 2048x2048 blob mask")
    mask, pixels = blobs(2048, rng)

    def fresh():
        counter[0] += 1
        # A tag pixel nobody scans differs per run, so every run renders anew.
        p = pixels.copy()
        p[0, 0, 1] = counter[0] % 256
        return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(
            png_bytes(p))))

    comps = median_time(lambda c: dl.composition_connected_component_boxes_internal(c).execute(ctx), args.repeat,
                        decoded(fresh))
    opaque = median_time(lambda c: dl.composition_opaque_bounds_internal(c, dl.float_constant_internal(0.5))
                         .execute(ctx), args.repeat, decoded(fresh))
    render = median_time(lambda c: c.execute(ctx).as_composition().to_image_bytes(ctx), args.repeat, decoded(fresh))
    encode_only = median_time(lambda: png_bytes(pixels), args.repeat)
    decode_only = median_time(lambda: fresh().execute(ctx), args.repeat)
    peers = []
    if cv2 is not None:
        m8 = mask.astype(np.uint8)
        peers.append(("OpenCV", median_time(lambda: cv2.connectedComponentsWithStats(m8, connectivity=8),
                                            args.repeat)))
    if ndimage is not None:
        peers.append(("scipy", median_time(lambda: ndimage.find_objects(ndimage.label(mask, np.ones((3, 3)))[0]),
                                           args.repeat)))
    row("component boxes (render + read-back + scan)", comps, peers)
    row("opaque bounds (render + read-back + scan)", opaque,
        [("numpy", median_time(lambda: np.argwhere(pixels[..., 3] > 127).min(0), args.repeat))])
    row("render + read-back + PNG encode, no scan", render, [])
    row("fixture PNG encoding by Pillow (untimed above)", encode_only, [])
    row("fixture encoding and decoding (untimed above)", decode_only, [])


def colours(args, rng, ctx, decoded, fresh_of, cv2):
    print("(b) colours of a 512x512 picture")
    picture = rng.integers(0, 256, (512, 512, 4), dtype=np.uint8)
    picture[..., 3] = 255
    fresh_picture = fresh_of(picture)

    floats = picture.astype(np.float32) / 255
    row("min/max colours", median_time(lambda c: dl.composition_min_max_colors_internal(c).execute(ctx),
                                       args.repeat, decoded(fresh_picture)),
        [("numpy min/max", median_time(lambda: (floats.min((0, 1)), floats.max((0, 1))), args.repeat))])
    row("OkLab histogram", median_time(lambda c: dl.composition_to_ok_lab_hist_internal(c).execute(ctx),
                                       args.repeat, decoded(fresh_picture)),
        [("numpy histogram", median_time(lambda: np.histogram(floats[..., 0], 100), args.repeat)),
         ("numpy OkLab histograms", median_time(lambda: oklab_histograms(floats), args.repeat))])
    km = None
    if cv2 is not None:
        samples = floats[..., :3].reshape(-1, 3)
        crit = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 2000, 1e-6)
        km = median_time(lambda: cv2.kmeans(samples, 8, None, crit, 1, cv2.KMEANS_PP_CENTERS), args.repeat)
    row("8-colour palette", median_time(lambda c: dl.composition_palette_internal(
        c, dl.int_constant_internal(8)).execute(ctx), args.repeat, decoded(fresh_picture)), [("OpenCV kmeans", km)])



def conversion(args, ctx, counter):
    print("(c) one colour conversion")
    f = dl.float_constant_internal

    def convert_one():
        counter[0] += 1
        c = dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(
            f(0.2), f(0.4), f((counter[0] % 100) / 100), f(1)))
        dl.profiled_color_to_ok_lab_a_internal(c).execute(ctx)

    peers = []
    try:
        import colour
        peers.append(("colour-science", median_time(
            lambda: colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(np.array([0.2, 0.4, 0.6]))), args.repeat * 10)))
    except ImportError:
        pass
    row("ProfiledColorToOkLabA (one execution)", median_time(convert_one, args.repeat * 10), peers)



def chains(args, ctx):
    print("(d) per-node cost of 10 000-node chains")
    f = dl.float_constant_internal
    n = 10_000

    def rotate_chain():
        t = dl.transform2_identity_internal()
        for _ in range(n):
            t = dl.transform2_rotate_internal(t, f(0.001))
        return t

    def add_chain():
        x = f(0.0)
        for _ in range(n):
            x = dl.float_add_internal(x, f(1.0))
        return x

    rot, add = rotate_chain(), add_chain()
    row("Transform2Rotate chain, per node", median_time(lambda: rot.execute(ctx), args.repeat) / n,
        [("FloatAdd chain", median_time(lambda: add.execute(ctx), args.repeat) / n)])



def palettes(args, ctx, decoded, fresh_of):
    print("(e) palettes beside scipy's kmeans2 (k-means++ seeding, 20 iterations)")
    try:
        from scipy.cluster.vq import kmeans2
    except ImportError:
        kmeans2 = None
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, (1000, 1000, 4), dtype=np.uint8)
    noise[..., 3] = 255
    cases = [("1200x800 photo-like", photo_like(800, 1200, rng), (8, 16, 32, 64)),
             ("1000x1000 noise", noise, (256,))]
    for name, picture, sizes in cases:
        points = oklab_points(picture.astype(np.float32) / 255)
        fresh = fresh_of(picture)
        for k in sizes:
            ours = median_time(lambda c: dl.composition_palette_internal(c, dl.int_constant_internal(k)).execute(ctx),
                               args.palette_repeat, decoded(fresh))
            peer = None
            if kmeans2 is not None:
                peer = median_time(lambda: kmeans2(points, k, iter=20, minit="++", seed=0), args.palette_repeat)
            row(f"{k}-colour palette of {name}", ours, [("scipy kmeans2", peer)])


if __name__ == "__main__":
    main()
