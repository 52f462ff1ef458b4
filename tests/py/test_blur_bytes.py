"""The bytes of Gaussian blurs, pinned: generated pictures (opaque, and partly transparent
with half-transparent parts) blurred at sigma 1, 10 and 40 and written as 16-bit PNGs,
each file's scanlines (the IDAT stream inflated, so the pin does not depend on zlib's
compression) hashed. The blur is exact: the same taps in the same order, f32 sums stored
as half floats, so any change to how the passes run must leave these bytes alone. The
large picture is written in several bands and also rendered whole: both give the pinned
bytes. One-dimensional kernels of other lengths, over cut-out pictures too, give exactly
the bytes of the same kernel written as a two-dimensional one."""
import hashlib
import io

import numpy as np
import pytest
from PIL import Image

from composition_support import rgba16, scanlines


def picture(width, height, opaque):
    """Photo-like: smooth shapes and gradients with noise; alpha 255, or half 128 and half
    a ramp from 0 to 255 with a transparent square."""
    rng = np.random.default_rng(width * 7 + height)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    r = 128 + 100 * np.sin(x / 37.0) * np.cos(y / 23.0)
    g = 255 * (x + y) / (width + height)
    b = np.where((x - width / 2) ** 2 + (y - height / 3) ** 2 < (min(width, height) / 4) ** 2, 220, 40)
    rgb = np.dstack([r, g, b]) + rng.normal(0, 12, (height, width, 3))
    if opaque:
        alpha = np.full((height, width), 255.0)
    else:
        alpha = np.where(x < width / 2, 128.0, 255 * y / max(height - 1, 1))
        alpha[height // 4:height // 4 + height // 5, width // 8:width // 8 + height // 5] = 0
    a = np.dstack([rgb, alpha])
    return np.clip(np.round(a), 0, 255).astype(np.uint8)


def composition_png(array):
    buffer = io.BytesIO()
    Image.fromarray(array, "RGBA").save(buffer, format="PNG")
    return buffer.getvalue()


def digest(png):
    header, raw = scanlines(png)
    return header[:2], hashlib.sha256(raw).hexdigest()[:16]


# (width, height, opaque, sigma, written size, hash of the scanlines)
CASES = [
    (300, 200, True, 1.0, (306, 206), "9293f8ca1865c5f4"),
    (300, 200, True, 10.0, (360, 260), "2e446b29099f2ae0"),
    (300, 200, True, 40.0, (540, 440), "729dd1d72181b8e3"),
    (300, 200, False, 1.0, (306, 206), "fe2a2b950336283a"),
    (300, 200, False, 10.0, (360, 260), "108f0085aef8e911"),
    (300, 200, False, 40.0, (540, 440), "215adaae0e2dbc99"),
    (1100, 1400, True, 1.0, (1106, 1406), "53fe726f9a828af4"),
    (1100, 1400, True, 10.0, (1160, 1460), "ece624f02deae512"),
    (1100, 1400, True, 40.0, (1340, 1640), "4efa574d3ab44198"),
    (1100, 1400, False, 1.0, (1106, 1406), "e8f914789024c23b"),
    (1100, 1400, False, 10.0, (1160, 1460), "9b0882278b3b57b6"),
    (1100, 1400, False, 40.0, (1340, 1640), "d655987108bd55d1"),
]


@pytest.mark.parametrize("width, height, opaque, sigma, size, expected", CASES,
                         ids=[f"{w}x{h}-{'opaque' if o else 'alpha'}-sigma{s:g}" for w, h, o, s, _, _ in CASES])
def test_gaussian_blur_bytes_are_pinned(dl, ctx, tmp_path, width, height, opaque, sigma, size, expected):
    buffer = io.BytesIO()
    Image.fromarray(picture(width, height, opaque), "RGBA").save(buffer, format="PNG")
    image = dl.image_from_bytes_internal(dl.bytes_constant_internal(buffer.getvalue()))
    built = dl.composition_gaussian_blur_internal(dl.composition_from_image_internal(image),
                                                  dl.float_constant_internal(sigma))
    banded = built.execute(ctx).as_composition().to_image_bytes(ctx)
    assert digest(banded) == (size, expected)
    if width * height > 1_000_000:
        out = tmp_path / "whole.png"
        dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(built)),
                                       dl.string_constant_internal(str(out))).execute(ctx)
        assert digest(out.read_bytes()) == (size, expected)


def taps(n, seed):
    return [float(v) for v in np.random.default_rng(seed).uniform(-0.3, 1.0, n).astype(np.float32)]


# (name, weights, vertical, crop (x, y, width, height) of the picture first, or None):
# kernels of up to 25 taps and longer ones, which run as other passes.
LINE_CASES = [
    ("one tap", [1.5], False, None),
    ("nine taps, cropped", taps(9, 1), False, (3, 2, 29, 17)),
    ("27 taps", taps(27, 2), False, None),
    ("even width 30 leaves its last tap", taps(29, 3) + [9.0], False, None),
    ("vertical five", [0.1, 0.2, 0.4, 0.2, 0.1], True, None),
    ("vertical 41", taps(41, 4), True, None),
    ("vertical 34 even, cropped", taps(33, 5) + [7.0], True, (5, 1, 23, 19)),
]


@pytest.mark.parametrize("name, weights, vertical, crop", LINE_CASES, ids=[c[0] for c in LINE_CASES])
def test_one_dimensional_kernels_equal_their_two_dimensional_form(dl, ctx, name, weights, vertical, crop):
    # A kernel of one row (or column) and the same row between two rows of zeros: every
    # output sums the same products in the same order (a zero product leaves a sum that
    # starts from +0 unchanged), so the files agree exactly where both have pixels.
    rng = np.random.default_rng(len(weights))
    a = rng.integers(0, 256, (21, 34, 4), dtype=np.uint8)
    a[:7, :, 3] = 128
    a[7:12, :9, 3] = 0
    f = dl.float_constant_internal
    source = dl.composition_from_image_internal(
        dl.image_from_bytes_internal(dl.bytes_constant_internal(composition_png(a))))
    if crop:
        source = dl.composition_crop_internal(source, dl.bounds2f_from_x_y_width_height_internal(*map(f, crop)))
    n = len(weights)
    padded = [0.0] * n + list(weights) + [0.0] * n
    if vertical:
        # Column j of a 3 x n kernel, read row by row, is its j-th entry of every row.
        padded = [v for row in zip([0.0] * n, weights, [0.0] * n) for v in row]
    shapes = ((1, n), (3, n)) if vertical else ((n, 1), (n, 3))

    def render(kernel, width, height):
        lst = dl.float_list_empty_internal()
        for v in kernel:
            lst = dl.list_append_internal(lst, f(float(v)))
        built = dl.composition_convolution_internal(source, lst, dl.int_constant_internal(width),
                                                    dl.int_constant_internal(height))
        return rgba16(built.execute(ctx).as_composition().to_image_bytes(ctx))

    line = render(weights, *shapes[0])
    wide = render(padded, *shapes[1])
    inner = wide[:, 1:-1] if vertical else wide[1:-1, :]
    assert line.shape == inner.shape
    np.testing.assert_array_equal(line, inner)
