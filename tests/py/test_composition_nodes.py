"""Composition nodes from Python on tiny pictures: orientation and crop against numpy
(exact), blends against the blend formulas in linear light, tone nodes, thresholds,
palette ties and the colour matrix, filters against scipy.ndimage (zero outside; the
median's edges take the nearest pixel), the
distortions by their properties, and the sources and remote kinds' refusals."""
import io
import re

import numpy as np
import pytest
from PIL import Image

from composition_support import composition, pixels, png


def picture(h=3, w=4, seed=3, opaque=True):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    if opaque:
        a[..., 3] = 255
    return a


# A PNG without colour chunks is read as PNG sRGB: sRGB primaries with a pure power law
# of exponent 1 / 0.45455.
GAMMA = 0.45455


def to_linear(c):
    return (np.asarray(c, np.float64) / 255.0) ** (1 / GAMMA)


def to_encoded(c):
    return np.round(np.clip(c, 0.0, 1.0) ** GAMMA * 255.0).astype(np.int32)


def f(dl, v):
    return dl.float_constant_internal(v)


def i(dl, v):
    return dl.int_constant_internal(v)


# ---------------------------------------------------------------------------------------
# Geometry: exact.

@pytest.mark.parametrize("kind, expected", [
    ("composition_flip_horizontal_internal", lambda a: a[:, ::-1]),
    ("composition_flip_vertical_internal", lambda a: a[::-1, :]),
    ("composition_rotate180_internal", lambda a: np.rot90(a, 2)),
    ("composition_rotate90_clockwise_internal", lambda a: np.rot90(a, -1)),
    ("composition_rotate90_counter_clockwise_internal", lambda a: np.rot90(a, 1)),
])
def test_orientation_against_numpy(dl, ctx, kind, expected):
    a = picture()
    got = pixels(ctx, getattr(dl, kind)(composition(dl, a)))
    np.testing.assert_array_equal(got, expected(a.astype(np.int32)))


def test_crop_against_slicing(dl, ctx):
    a = picture(5, 6)
    rect = dl.bounds2f_from_x_y_width_height_internal(f(dl, 1), f(dl, 2), f(dl, 3), f(dl, 2))
    got = pixels(ctx, dl.composition_crop_internal(composition(dl, a), rect))
    np.testing.assert_array_equal(got, a[2:4, 1:4].astype(np.int32))
    empty = dl.bounds2f_from_x_y_width_height_internal(f(dl, 1), f(dl, 2), f(dl, 0), f(dl, 2))
    with pytest.raises(RuntimeError, match="crop rect must have a positive area"):
        dl.composition_crop_internal(composition(dl, a), empty).execute(ctx)


# ---------------------------------------------------------------------------------------
# Blends: linear light, opaque inputs, 2/255.

def blend(dl, kind, fg, bg):
    return getattr(dl, kind)(composition(dl, fg), composition(dl, bg), dl.transform2_identity_internal())


@pytest.mark.parametrize("kind, rule", [
    ("composition_blend_add_internal", lambda a, b: a + b),
    ("composition_blend_subtract_internal", lambda a, b: a - b),
    ("composition_blend_max_internal", np.maximum),
    ("composition_blend_min_internal", np.minimum),
    ("composition_blend_multiply_internal", lambda a, b: a * b),
    ("composition_blend_alpha_internal", lambda a, b: a),
])
def test_blend_modes_of_opaque_pictures(dl, ctx, kind, rule):
    fg, bg = picture(seed=1), picture(seed=2)
    got = pixels(ctx, blend(dl, kind, fg, bg))
    expected = to_encoded(rule(to_linear(fg[..., :3]), to_linear(bg[..., :3])))
    assert np.abs(got[..., :3] - expected).max() <= 2
    assert (got[..., 3] == 255).all()


def test_alpha_blends_mix_linear_or_encoded_values(dl, ctx):
    fg, bg = picture(seed=1), picture(seed=2)
    fg[..., 3] = 128
    a = 128 / 255
    linear = pixels(ctx, blend(dl, "composition_blend_alpha_internal", fg, bg))
    expected = to_encoded(to_linear(fg[..., :3]) * a + to_linear(bg[..., :3]) * (1 - a))
    assert np.abs(linear[..., :3] - expected).max() <= 2
    encoded = pixels(ctx, blend(dl, "composition_nonlinear_r_g_b_blend_alpha_internal", fg, bg))
    expected = np.round(fg[..., :3] * a + bg[..., :3] * (1 - a)).astype(np.int32)
    assert np.abs(encoded[..., :3] - expected).max() <= 2


def test_stencil_keeps_the_background_colour_under_the_foreground_alpha(dl, ctx):
    fg, bg = picture(seed=1), picture(seed=2)
    fg[..., 3] = 0
    fg[1, 1, 3] = 255
    got = pixels(ctx, blend(dl, "composition_blend_stencil_internal", fg, bg))
    np.testing.assert_array_equal(got[1, 1], bg[1, 1].astype(np.int32))
    assert (np.delete(got[..., 3].ravel(), 1 * 4 + 1) == 0).all()


# ---------------------------------------------------------------------------------------
# Tone and colour.

def test_negative_inverts_encoded_and_colour_invert_linear(dl, ctx):
    a = picture()
    neg = pixels(ctx, dl.composition_negative_internal(composition(dl, a)))
    np.testing.assert_array_equal(neg[..., :3], 255 - a[..., :3].astype(np.int32))
    inv = pixels(ctx, dl.composition_color_invert_internal(composition(dl, a)))
    assert np.abs(inv[..., :3] - to_encoded(1 - to_linear(a[..., :3]))).max() <= 2


def test_opacity_exposure_and_grayscale(dl, ctx):
    import colour
    a = picture()
    half = pixels(ctx, dl.composition_opacity_scale_internal(composition(dl, a), f(dl, 0.5)))
    np.testing.assert_array_equal(half[..., :3], a[..., :3].astype(np.int32))
    assert (np.abs(half[..., 3] - 128) <= 1).all()
    brighter = pixels(ctx, dl.composition_exposure_adjust_internal(composition(dl, a), f(dl, 1.0)))
    assert np.abs(brighter[..., :3] - to_encoded(2 * to_linear(a[..., :3]))).max() <= 2
    grey = pixels(ctx, dl.composition_grayscale_internal(composition(dl, a)))
    assert np.abs(grey[..., :3] - grey[..., :1]).max() <= 1  # neutral
    oklab_l = lambda rgb: colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(to_linear(rgb), apply_cctf_decoding=False))[..., 0]
    light = oklab_l(a[..., :3]) > 0.4
    assert np.abs(oklab_l(grey[..., :3]) - oklab_l(a[..., :3]))[light].max() <= 0.01
    same = pixels(ctx, dl.composition_saturation_adjust_internal(composition(dl, a), f(dl, 0.0)))
    np.testing.assert_array_equal(grey, same)


def colour_chunks(array, chunks):
    """`png(array)` with extra chunks (name, data) right after its header."""
    import struct
    import zlib
    data = png(array)
    extra = b"".join(struct.pack(">I", len(d)) + n + d + struct.pack(">I", zlib.crc32(n + d)) for n, d in chunks)
    return data[:33] + extra + data[33:]


def srgb_icc():
    from PIL import ImageCms
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


OTHER_PRIMARIES = (31270, 32900, 68000, 32000, 26500, 69000, 15000, 6000)  # Display P3's
IDENTITY_FILES = {
    "untagged": lambda a: png(a),
    "sRGB chunk": lambda a: colour_chunks(a, [(b"sRGB", b"\0")]),
    "sRGB primaries, gamma 0.45455": lambda a: colour_chunks(a, [
        (b"gAMA", (45455).to_bytes(4, "big")),
        (b"cHRM", b"".join(v.to_bytes(4, "big") for v in (31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)))]),
    "other primaries, gamma 0.5": lambda a: colour_chunks(a, [
        (b"gAMA", (50000).to_bytes(4, "big")), (b"cHRM", b"".join(v.to_bytes(4, "big") for v in OTHER_PRIMARIES))]),
    "sRGB ICC profile": lambda a: colour_chunks(a, [(b"iCCP", b"sRGB\0\0" + __import__("zlib").compress(srgb_icc()))]),
}
IDENTITY_EFFECTS = {
    "saturation 1": lambda dl, c: dl.composition_saturation_adjust_internal(c, f(dl, 1.0)),
    "brightness 0": lambda dl, c: dl.composition_brightness_adjust_internal(c, f(dl, 0.0)),
    "chroma offset (0, 0)": lambda dl, c: dl.composition_chroma_offset_internal(
        c, dl.vector2f_from_components_internal(f(dl, 0.0), f(dl, 0.0))),
    "vibrance 1": lambda dl, c: dl.composition_vibrance_adjustment_internal(c, f(dl, 1.0)),
    "saturation 1, then a blur of radius 0": lambda dl, c: dl.composition_box_blur_internal(
        dl.composition_saturation_adjust_internal(c, f(dl, 1.0)), i(dl, 0)),
}


@pytest.mark.parametrize("effect", IDENTITY_EFFECTS)
@pytest.mark.parametrize("kind", IDENTITY_FILES)
def test_identity_effects_through_oklab_give_the_input_back(dl, ctx, kind, effect):
    # Dark colours are where a change of transfer curve shows most (grey 10 became 2
    # when a pure power law was written back through the piecewise sRGB curve).
    a = np.full((2, 4, 4), 255, np.uint8)
    a[0, :, :3] = [[10, 10, 10], [30, 30, 30], [60, 20, 5], [1, 2, 3]]
    a[1, :, :3] = [[128, 128, 128], [250, 240, 10], [0, 0, 0], [255, 255, 255]]
    data = IDENTITY_FILES[kind](a)
    source = dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(data)))
    out = IDENTITY_EFFECTS[effect](dl, source).execute(ctx).as_composition().to_image_bytes(ctx)
    written = Image.open(io.BytesIO(out))
    got = np.asarray(written.convert("RGBA"), dtype=np.int32)
    assert np.abs(got - a.astype(np.int32)).max() <= 1
    # The file says what it holds: the input's own colour chunks come back.
    original = Image.open(io.BytesIO(data)).info
    if "icc_profile" in original:
        assert written.info["icc_profile"] == original["icc_profile"]
    elif "chromaticity" in original and kind.startswith("other"):
        assert written.info["chromaticity"] == pytest.approx(original["chromaticity"])
        assert written.info["gamma"] == pytest.approx(original["gamma"])
    else:
        assert written.info.get("srgb") == 0 and "icc_profile" not in written.info


def test_colours_from_outside_the_image_keep_the_srgb_profile(dl, ctx):
    # A duotone's colours come from its sRGB colour arguments, not from the image: the
    # result is written in the built-in sRGB ICC profile, as the colours are.
    a = np.full((1, 2, 4), 255, np.uint8)
    a[0, 0, :3] = 0
    hexcolour = lambda text: dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal(text))
    node = dl.composition_duotone_internal(composition(dl, a), f(dl, 0.5), hexcolour("#0a0a0a"),
                                           hexcolour("#ff0000"))
    out = node.execute(ctx).as_composition().to_image_bytes(ctx)
    written = Image.open(io.BytesIO(out))
    assert "icc_profile" in written.info and "srgb" not in written.info
    got = np.asarray(written.convert("RGBA"), dtype=np.int32)
    assert np.abs(got[0, 0] - [10, 10, 10, 255]).max() <= 1
    assert np.abs(got[0, 1] - [255, 0, 0, 255]).max() <= 1


def test_thresholds_at_equality(dl, ctx):
    a = np.zeros((1, 3, 4), np.uint8)
    a[0, 0] = (188, 188, 188, 255)   # linear ~0.5029: above 0.5 in every channel
    a[0, 1] = (250, 250, 100, 255)   # blue below
    a[0, 2] = (255, 255, 255, 255)
    got = pixels(ctx, dl.composition_color_threshold_internal(composition(dl, a), f(dl, 0.5)))
    assert got[0, 0].tolist() == [255, 255, 255, 255]
    assert got[0, 1][3] == 0
    # Lightness exactly at the threshold (white: L = 1) gives transparent black.
    got = pixels(ctx, dl.composition_lightness_threshold_internal(composition(dl, a), f(dl, 1.0)))
    assert got[0, 2][3] == 0


def test_linear_transform_grid_is_read_by_columns(dl, ctx):
    a = picture()
    def grid(changes):
        e = np.eye(4)
        for (r, c), v in changes.items():
            e[r, c] = v
        return [f(dl, float(v)) for v in e.ravel()]
    # E(0, 1) = 1, E(1, 1) = 0: green takes red.
    got = pixels(ctx, dl.composition_linear_transform_internal(composition(dl, a), *grid({(0, 1): 1, (1, 1): 0})))
    assert np.abs(got[..., 1] - a[..., 0]).max() <= 1
    np.testing.assert_array_equal(got[..., 0], a[..., 0].astype(np.int32))
    # E(0, 3) = 1, E(3, 3) = 0: alpha takes red (linear).
    got = pixels(ctx, dl.composition_linear_transform_internal(composition(dl, a), *grid({(0, 3): 1, (3, 3): 0})))
    assert np.abs(got[..., 3] - np.round(to_linear(a[..., 0]) * 255)).max() <= 1


# ---------------------------------------------------------------------------------------
# Filters against scipy.ndimage, zero outside.

def premultiplied_filter(fn, a):
    """`fn` over premultiplied linear RGB and alpha; straight encoded result."""
    lin = to_linear(a[..., :3])
    alpha = a[..., 3] / 255.0
    pre = np.stack([fn(lin[..., c] * alpha) for c in range(3)], axis=-1)
    out_a = fn(alpha)
    rgb = np.where(out_a[..., None] > 0, pre / np.maximum(out_a[..., None], 1e-12), 0)
    return to_encoded(rgb), np.round(out_a * 255).astype(np.int32)


def test_box_and_gaussian_blur_against_correlate(dl, ctx):
    from scipy import ndimage
    a = picture(6, 7)
    box = np.full((3, 3), 1 / 9)
    # The result covers the input grown by the kernel's radius.
    grown = lambda r: np.pad(a, ((r, r), (r, r), (0, 0)))
    rgb, alpha = premultiplied_filter(lambda x: ndimage.correlate(x, box, mode="constant", cval=0), grown(1))
    got = pixels(ctx, dl.composition_box_blur_internal(composition(dl, a), i(dl, 1)))
    assert np.abs(got[..., 3] - alpha).max() <= 1
    # Colours are compared where at least 5 % covers them (8-bit straight colour).
    assert np.abs(got[..., :3] - rgb)[alpha >= 13].max() <= 2
    sigma = 0.8
    r = max(int(np.ceil(3 * sigma)), 1)
    w = np.exp(-((np.arange(2 * r + 1) - r) ** 2) / (2 * sigma * sigma))
    w /= w.sum()
    k = np.outer(w, w)
    rgb, alpha = premultiplied_filter(lambda x: ndimage.correlate(x, k, mode="constant", cval=0), grown(r))
    got = pixels(ctx, dl.composition_gaussian_blur_internal(composition(dl, a), f(dl, sigma)))
    assert np.abs(got[..., 3] - alpha).max() <= 1
    assert np.abs(got[..., :3] - rgb)[alpha >= 13].max() <= 2


def test_gaussian_blur_longer_than_a_thousand_taps(dl, ctx):
    # Sigma 175: 1051 taps, more than a kernel's uniforms hold, over a picture smaller
    # than the kernel (the taps beyond it read transparent black).
    sigma, (h, w) = 175.0, (200, 300)
    a = picture(h, w, seed=5)
    a[: h // 2, :, 3] = 150
    r = int(np.ceil(3 * sigma))
    wt = np.exp(-((np.arange(2 * r + 1) - r) ** 2) / (2 * sigma * sigma))
    wt /= wt.sum()

    def along(n):
        # Output o (the input grown by r on both sides) reads input i with weight
        # wt[i - o + 2 r].
        k = np.arange(n)[None, :] - np.arange(n + 2 * r)[:, None] + 2 * r
        return np.where((k >= 0) & (k <= 2 * r), wt[np.clip(k, 0, 2 * r)], 0.0)

    rows, columns = along(h), along(w)
    rgb, alpha = premultiplied_filter(lambda x: rows @ x @ columns.T, a)
    got = pixels(ctx, dl.composition_gaussian_blur_internal(composition(dl, a), f(dl, sigma)))
    assert got.shape == (h + 2 * r, w + 2 * r, 4)
    assert np.abs(got[..., 3] - alpha).max() <= 1
    assert alpha.max() >= 50
    assert np.abs(got[..., :3] - rgb)[alpha >= 13].max() <= 2


def test_convolution_is_a_correlation_with_alpha(dl, ctx):
    from scipy import ndimage
    # The result covers the input grown by the kernel's radius.
    a = np.pad(picture(5, 5), ((1, 1), (1, 1), (0, 0)))
    source = a[1:-1, 1:-1]
    kernel = np.array([[0, 0, 0], [0, 0.5, 0.5], [0, 0, 0]])
    lst = dl.float_list_empty_internal()
    for v in kernel.ravel():
        lst = dl.list_append_internal(lst, f(dl, float(v)))
    got = pixels(ctx, dl.composition_convolution_internal(composition(dl, source), lst, i(dl, 3), i(dl, 3)))
    lin = to_linear(a[..., :3])
    corr = lambda x: ndimage.correlate(x, kernel, mode="constant", cval=0)
    alpha = corr(a[..., 3] / 255.0)
    rgb = np.stack([corr(lin[..., c]) for c in range(3)], axis=-1)  # straight values, summed as they are
    assert np.abs(got[..., 3] - np.round(alpha * 255)).max() <= 1
    inside = alpha >= 0.05
    assert np.abs(got[..., :3] - to_encoded(rgb))[inside].max() <= 2


def float_list(dl, values):
    lst = dl.float_list_empty_internal()
    for v in values:
        lst = dl.list_append_internal(lst, f(dl, float(v)))
    return lst


def convolved(dl, a, kernel):
    kh, kw = kernel.shape
    return dl.composition_convolution_internal(composition(dl, a), float_list(dl, kernel.ravel()), i(dl, kw),
                                               i(dl, kh))


@pytest.mark.parametrize("kw, kh", [(2, 2), (4, 4), (4, 1), (1, 2), (3, 3), (5, 2)])
def test_convolution_of_any_size_uses_every_tap(dl, ctx, kw, kh):
    """scipy.ndimage.correlate centres a kernel of size n at n // 2, as ours: an even size
    reaches one pixel further left and up. 8-bit output: alpha within 1, colour within 2
    where alpha is at least 5 %."""
    from scipy import ndimage
    kernel = np.random.default_rng(10 * kw + kh).uniform(0.2, 1.0, (kh, kw))
    kernel /= kernel.sum()
    source = picture(5, 6, seed=kw + kh)
    # The result covers the input grown by (n - 1) // 2 before it and n // 2 after it.
    a = np.pad(source, (((kh - 1) // 2, kh // 2), ((kw - 1) // 2, kw // 2), (0, 0)))
    got = pixels(ctx, convolved(dl, source, kernel))
    assert got.shape == a.shape
    corr = lambda x: ndimage.correlate(x, kernel, mode="constant", cval=0, origin=0)
    lin = to_linear(a[..., :3])
    alpha = corr(a[..., 3] / 255.0)
    rgb = np.stack([corr(lin[..., c]) for c in range(3)], axis=-1)  # straight values, summed as they are
    assert np.abs(got[..., 3] - np.round(alpha * 255)).max() <= 1
    assert np.abs(got[..., :3] - to_encoded(rgb))[alpha >= 0.05].max() <= 2


# Odd kernels convolve as they always have: the 16-bit samples of each result, pinned.
@pytest.mark.parametrize("kw, kh, kernel, digest", [
    (3, 3, [0.1, 0.2, 0.0, -0.3, 1.0, 0.25, 0.05, 0.0, 0.4],
     "2c0595e3af2331e245935b9d53c27ccecb3afd4f21cb417198b17f7d70fb0ade"),
    (5, 3, [0.04 * k - 0.2 for k in range(15)], "3e752f8e381798f66835770c00542964a18bde90f36e76b222f54f78dea84112"),
    (1, 3, [0.25, 0.5, 0.25], "418f360c5f19a726bff8e460a00fee0cc640d3410b5c653b365a866dde62c3dd"),
])
def test_odd_convolutions_are_unchanged(dl, ctx, kw, kh, kernel, digest):
    import hashlib
    from test_image_files import rgba16
    a = np.random.default_rng(5).integers(0, 256, (6, 7, 4), dtype=np.uint8)
    graph = convolved(dl, a, np.array(kernel).reshape(kh, kw))
    out = rgba16(graph.execute(ctx).as_composition().to_image_bytes(ctx))
    assert out.shape == (6 + kh - 1, 7 + kw - 1, 4)
    assert hashlib.sha256(np.ascontiguousarray(out, dtype=">u2").tobytes()).hexdigest() == digest


def test_an_even_mean_keeps_a_flat_picture(dl, ctx):
    flat = np.zeros((4, 5, 4), np.uint8)
    flat[...] = (90, 140, 200, 255)
    for kw, kh in ((2, 2), (4, 4), (4, 1), (1, 2)):
        got = pixels(ctx, convolved(dl, flat, np.full((kh, kw), 1.0 / (kw * kh))))
        inside = got[kh - 1:4, kw - 1:5]  # where every tap reads the picture
        assert inside.size > 0 and np.all(inside == flat[0, 0]), (kw, kh)


def flat_half_transparent():
    a = np.zeros((8, 9, 4), np.uint8)
    a[...] = (90, 140, 200, 113)
    return a


def uneven_alpha():
    a = picture(7, 8, seed=5, opaque=False)
    a[0, 0, 3], a[3, 4, 3], a[6, 7, 3] = 0, 255, 1
    return a


@pytest.mark.parametrize("source", [flat_half_transparent, uneven_alpha])
@pytest.mark.parametrize("strength", [0.0, 1.0, 2.5])
def test_sharpen_keeps_alpha_and_adds_colour_detail(dl, ctx, source, strength):
    """Sharpening leaves alpha as it is and adds strength x (picture - blurred) to the
    colour in linear light, as for the picture made opaque: blurred is the blur of its
    colours (zero outside it) times the blur of its coverage, as the blend rules subtract
    it, so that a flat area, transparent or not, stays as it is. 8-bit output: alpha
    exact, colour within 2 where alpha is at least 5 %."""
    from scipy import ndimage
    sigma = 1.0
    r = max(int(np.ceil(3 * sigma)), 1)
    w = np.exp(-((np.arange(2 * r + 1) - r) ** 2) / (2 * sigma * sigma))
    w /= w.sum()
    blur = lambda x: ndimage.correlate1d(ndimage.correlate1d(x, w, axis=1, mode="constant"), w, axis=0,
                                         mode="constant")
    a = source()
    g = np.pad(a, ((r, r), (r, r), (0, 0)))  # the result covers the picture grown by r
    covered = np.pad(np.ones(a.shape[:2]), r)
    base = to_linear(g[..., :3]) * covered[..., None]
    blurred = np.stack([blur(base[..., c]) for c in range(3)], axis=-1) * blur(covered)[..., None]
    rgb = base + strength * (base - blurred)
    got = pixels(ctx, dl.composition_sharpen_internal(composition(dl, a), f(dl, sigma), f(dl, strength)))
    assert got.shape == g.shape
    np.testing.assert_array_equal(got[..., 3], g[..., 3])
    visible = g[..., 3] >= 13
    assert np.abs(got[..., :3] - to_encoded(rgb))[visible].max() <= 2
    if source is flat_half_transparent:  # away from the picture's edges, nothing changes
        np.testing.assert_array_equal(got[2 * r:-2 * r, 2 * r:-2 * r], g[2 * r:-2 * r, 2 * r:-2 * r])


# An opaque picture sharpens as it always has: its 16-bit samples, pinned.
SHARPENED_OPAQUE = {
    (1.0, 0.5): "e600aa84d9cf68fc065461e90a01144d3759cc2301a37edcae483f00dd4ee5e4",
    (1.5, 1.0): "946926caffb69b29f2e20ec3355f87fada0c790d620d45342207aaeeeda25e9a",
}


@pytest.mark.parametrize("radius, strength", list(SHARPENED_OPAQUE))
def test_sharpen_of_an_opaque_picture_is_unchanged(dl, ctx, radius, strength):
    import hashlib
    from test_image_files import rgba16
    a = np.random.default_rng(21).integers(70, 190, (9, 11, 4), dtype=np.uint8)
    a[..., 3] = 255
    graph = dl.composition_sharpen_internal(composition(dl, a), f(dl, radius), f(dl, strength))
    out = rgba16(graph.execute(ctx).as_composition().to_image_bytes(ctx))
    r = max(int(np.ceil(3 * radius)), 1)
    picture_part = np.ascontiguousarray(out[r:r + 9, r:r + 11], dtype=">u2")
    assert hashlib.sha256(picture_part.tobytes()).hexdigest() == SHARPENED_OPAQUE[(radius, strength)]
    # Around it, where the picture is not, the result is transparent.
    rest = out[..., 3].copy()
    rest[r:r + 9, r:r + 11] = 0
    assert not rest.any()


@pytest.mark.parametrize("kind, oracle", [("composition_morphological_min_internal", "grey_erosion"),
                                          ("composition_morphological_max_internal", "grey_dilation")])
def test_morphology_against_scipy(dl, ctx, kind, oracle):
    from scipy import ndimage
    a = picture(6, 7, opaque=False)
    a[..., 3] = np.maximum(a[..., 3], 1)
    padded = np.pad(a, ((1, 1), (1, 1), (0, 0)))  # the result grows by the dimension
    expected = np.stack([getattr(ndimage, oracle)(padded[..., c].astype(np.int32), size=(3, 3), mode="constant", cval=0)
                         for c in range(4)], axis=-1)
    got = pixels(ctx, getattr(dl, kind)(composition(dl, a), i(dl, 1)))
    visible = expected[..., 3] > 0
    np.testing.assert_array_equal(got[..., 3], expected[..., 3])
    assert np.abs(got[..., :3] - expected[..., :3])[visible].max() <= 1


@pytest.mark.parametrize("size", [1, 2, 3, 4, 5])
def test_median_against_scipy(dl, ctx, size):
    """The per-channel median of the (2k - 1)^2 window, a sample outside the picture taking
    the nearest edge pixel: scipy's median with mode 'nearest', exact on every pixel. A flat
    picture stays flat to its corners."""
    from scipy import ndimage
    a = picture(10, 13, seed=size)
    got = pixels(ctx, dl.composition_median_internal(composition(dl, a), i(dl, size)))
    expected = np.stack([ndimage.median_filter(a[..., c], size=2 * size - 1, mode="nearest") for c in range(3)],
                        axis=-1)
    assert got.shape == a.shape
    np.testing.assert_array_equal(got[..., :3], expected)
    np.testing.assert_array_equal(got[..., 3], a[..., 3].astype(np.int32))
    grey = np.full((48, 64, 4), 128, np.uint8)
    grey[..., 3] = 255
    np.testing.assert_array_equal(pixels(ctx, dl.composition_median_internal(composition(dl, grey), i(dl, size))),
                                  grey)


def test_filter_refusals_reach_python(dl, ctx):
    comp = composition(dl, picture())
    cases = [
        (dl.composition_box_blur_internal(comp, i(dl, -1)), "box_blur dimension must be non-negative, got -1"),
        (dl.composition_gaussian_blur_internal(comp, f(dl, float("nan"))), "gaussian_blur sigma must be non-negative, got NaN"),
        (dl.composition_morphological_max_internal(comp, i(dl, -1)), "Image recipe morphological dimension invalid"),
        (dl.composition_zoom_blur_internal(comp, dl.vector2f_from_components_internal(f(dl, 1), f(dl, 1)),
                                           f(dl, 1), f(dl, 1), f(dl, float("inf"))),
         "effect_radius must be finite and non-negative, got inf"),
    ]
    for graph, text in cases:
        with pytest.raises(RuntimeError, match=text.replace("(", r"\(")):
            graph.execute(ctx)


# ---------------------------------------------------------------------------------------
# Distortions by their properties.

def centre(dl, x, y):
    return dl.vector2f_from_components_internal(f(dl, x), f(dl, y))


def test_identity_parameters_leave_the_picture(dl, ctx):
    a = picture(8, 8)
    comp = composition(dl, a)
    same = [
        dl.composition_swirl_internal(comp, centre(dl, 4, 4), f(dl, 3), f(dl, 0)),
        dl.composition_liquify_internal(comp, f(dl, 0), f(dl, 0.3)),
        dl.composition_zoom_blur_internal(comp, centre(dl, 4, 4), f(dl, 0.5), f(dl, 1), f(dl, 0)),
        dl.composition_scanlines_internal(comp, f(dl, 2), f(dl, 1), f(dl, 0), f(dl, 0)),
    ]
    for graph in same:
        got = pixels(ctx, graph)
        assert np.abs(got - a.astype(np.int32)).max() <= 1


def test_swirl_keeps_distances_and_repeats_bytes(dl, ctx):
    a = np.zeros((9, 9, 4), np.uint8)
    a[..., 3] = 255
    a[4, 7] = (255, 255, 255, 255)  # one bright pixel 3 from the centre
    graph = dl.composition_swirl_internal(composition(dl, a), centre(dl, 4.5, 4.5), f(dl, 4), f(dl, 1.0))
    got = pixels(ctx, graph)
    ys, xs = np.nonzero(got[..., 0] > 64)
    d = np.hypot(xs + 0.5 - 4.5, ys + 0.5 - 4.5)
    assert len(d) and np.abs(d - 3).max() <= 1.0
    np.testing.assert_array_equal(pixels(ctx, graph), got)


def test_pixelate_blocks_and_size_zero(dl, ctx):
    a = picture(6, 6)
    got = pixels(ctx, dl.composition_pixelate_internal(composition(dl, a), i(dl, 3)))
    for by in (0, 3):
        for bx in (0, 3):
            block = got[by:by + 3, bx:bx + 3].reshape(-1, 4)
            assert (block == block[0]).all()
    zero = pixels(ctx, dl.composition_pixelate_internal(composition(dl, a), i(dl, 0)))
    one = pixels(ctx, dl.composition_pixelate_internal(composition(dl, a), i(dl, 1)))
    np.testing.assert_array_equal(zero, one)


# ---------------------------------------------------------------------------------------
# Sources and remote kinds.

def test_composition_from_path_sources(dl, tmp_path):
    import os
    from loopback import Loopback
    a, b = picture(seed=4), picture(seed=5)
    (tmp_path / "images").mkdir()
    (tmp_path / "images" / "p.png").write_bytes(png(a))
    before = os.getcwd()
    os.chdir(tmp_path)
    server = Loopback()
    try:
        ctx = dl.Context()
        load = lambda text: pixels(ctx, dl.composition_from_path_internal(dl.string_constant_internal(text)))
        np.testing.assert_array_equal(load("images/p.png"), a.astype(np.int32))      # under the root
        np.testing.assert_array_equal(load("./images/p.png"), a.astype(np.int32))
        np.testing.assert_array_equal(load((tmp_path / "images" / "p.png").as_uri()), a.astype(np.int32))
        server.route("/p.png", 200, png(b))
        np.testing.assert_array_equal(load(server.url("/p.png")), b.astype(np.int32))  # fetched
        for text, message in (("../images/p.png", "File path must be relative and cannot contain '..'"),
                              (str(tmp_path / "images" / "p.png"), "File path must be relative and cannot contain '..'"),
                              ("ftp://127.0.0.1/p.png", "Invalid URL")):
            with pytest.raises(RuntimeError, match=message.replace(".", r"\.")):
                load(text)
        # A changed file gives the cached picture while the result is held.
        (tmp_path / "images" / "p.png").write_bytes(png(b))
        np.testing.assert_array_equal(load("images/p.png"), a.astype(np.int32))
    finally:
        server.close()
        os.chdir(before)


def test_image_from_bytes_refusals(dl, ctx, tmp_path):
    with pytest.raises(RuntimeError, match="Image has less than 8 bytes"):
        dl.image_from_bytes_internal(dl.bytes_constant_internal(b"1234567")).execute(ctx)
    with pytest.raises(RuntimeError) as e:
        dl.image_from_bytes_internal(dl.bytes_constant_internal(b"12345678")).execute(ctx)
    assert "less than 8" not in str(e.value)
    # No bytes at all are no picture, as other bytes that are none: the decoder's error,
    # not an internal one, for empty bytes and an empty file alike.
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    uri = dl.string_constant_internal(empty.as_uri())
    for graph in (dl.image_from_bytes_internal(dl.bytes_constant_internal(b"")),
                  dl.image_from_bytes_internal(dl.bytes_from_u_r_l_internal(uri)),
                  dl.composition_from_path_internal(uri)):
        with pytest.raises(RuntimeError) as e:
            graph.execute(ctx)
        assert str(e.value) == "JPEG decode failed during read_info: Empty input buffer"


def test_remote_kinds_need_an_executor_after_the_render(dl, ctx):
    comp = composition(dl, picture())
    empty = dl.point2i_list_empty_internal()
    graphs = [dl.composition_foreground_mask_internal(comp), dl.composition_foreground_cutout_internal(comp),
              dl.composition_segment_internal(comp, dl.string_constant_internal(""), empty, empty)]
    for graph in graphs:
        with pytest.raises(RuntimeError, match="Remote execution required"):
            graph.execute(ctx)


def test_freeform_gradient_follows_the_canvas_position(dl, ctx):
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 0), f(dl, 0), f(dl, 8), f(dl, 2))
    graph = dl.composition_freeform_shader_internal(
        dl.string_constant_internal("return vec4<f32>(canvas_position.x / 8.0, canvas_position.y / 2.0, 0.0, 1.0);"),
        dl.string_constant_internal(""), bounds, dl.color_representation_s_r_g_b_internal(),
        dl.dictionary_create_internal())
    got = pixels(ctx, graph)
    assert got.shape == (2, 8, 4)
    # Pixel centres: x + 0.5 and y + 0.5, in encoded sRGB as the code wrote them.
    np.testing.assert_allclose(got[0, :, 0], np.round((np.arange(8) + 0.5) / 8 * 255), atol=1)
    np.testing.assert_allclose(got[:, 0, 1], np.round((np.arange(2) + 0.5) / 2 * 255), atol=1)


def test_fisheye_and_contrast_fixed_points(dl, ctx):
    a = picture(8, 8)
    comp = composition(dl, a)
    # Strength 0 runs with 0.0001: within 1/255 of the picture, not a refusal.
    got = pixels(ctx, dl.composition_fisheye_internal(comp, centre(dl, 4, 4), f(dl, 3), f(dl, 0)))
    assert np.abs(got - a.astype(np.int32)).max() <= 1
    # Contrast keeps black, white and linear 0.5; contrast 0 changes nothing.
    p = np.zeros((1, 3, 4), np.uint8)
    p[..., 3] = 255
    p[0, 0, :3] = 0
    p[0, 1, :3] = 255
    p[0, 2, :3] = to_encoded(0.5)
    for contrast in (0.0, 3.0, -2.0):
        got = pixels(ctx, dl.composition_contrast_adjustment_internal(composition(dl, p), f(dl, contrast)))
        assert np.abs(got - p.astype(np.int32)).max() <= 1, contrast


def test_duotone_at_the_threshold_takes_the_second_colour(dl, ctx):
    black = np.zeros((1, 1, 4), np.uint8)
    black[..., 3] = 255
    def colour(r, g, b):
        return dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(
            f(dl, r), f(dl, g), f(dl, b), f(dl, 1.0)))
    # Black has OkLab L 0: at a threshold of 0 it is not below, so colour 2.
    got = pixels(ctx, dl.composition_duotone_internal(composition(dl, black), f(dl, 0.0), colour(1, 0, 0), colour(0, 0, 1)))
    assert got[0, 0].tolist() == [0, 0, 255, 255]
    got = pixels(ctx, dl.composition_duotone_internal(composition(dl, black), f(dl, 0.01), colour(1, 0, 0), colour(0, 0, 1)))
    assert got[0, 0].tolist() == [255, 0, 0, 255]


# ---------------------------------------------------------------------------------------
# Non-finite settings: refused by name rather than drawn as a blank picture.

NAN, INF = float("nan"), float("inf")


def _v2(dl, x, y):
    return dl.vector2f_from_components_internal(f(dl, x), f(dl, y))


def _hex(dl, text):
    return dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal(text))


# (name in the message, node over (dl, composition, x) where x is the setting under test,
# a good x, the bad values refused). Each row's other settings are ordinary.
NON_FINITE_ROWS = [
    ("exposure_adjust steps", lambda dl, c, x: dl.composition_exposure_adjust_internal(c, f(dl, x)), 1, [NAN, INF]),
    ("brightness_adjust scale", lambda dl, c, x: dl.composition_brightness_adjust_internal(c, f(dl, x)), 0.1,
     [NAN, -INF]),
    ("saturation_adjust scale", lambda dl, c, x: dl.composition_saturation_adjust_internal(c, f(dl, x)), 2, [NAN]),
    ("chroma_offset offset", lambda dl, c, x: dl.composition_chroma_offset_internal(c, _v2(dl, x, 0)), 0.1,
     [NAN, INF]),
    ("vibrance_adjustment strength", lambda dl, c, x: dl.composition_vibrance_adjustment_internal(c, f(dl, x)), 2,
     [NAN]),
    ("duotone threshold", lambda dl, c, x: dl.composition_duotone_internal(c, f(dl, x), _hex(dl, "#000000"),
                                                                           _hex(dl, "#ffffff")), 0.5, [NAN]),
    ("lightness_threshold threshold", lambda dl, c, x: dl.composition_lightness_threshold_internal(c, f(dl, x)),
     0.5, [NAN]),
    # An infinite temperature is clamped to the hottest white; NaN has no white.
    ("target_white_kelvin kelvin", lambda dl, c, x: dl.composition_target_white_kelvin_internal(c, f(dl, x)), 6500,
     [NAN]),
    ("color_threshold threshold", lambda dl, c, x: dl.composition_color_threshold_internal(c, f(dl, x)), 0.5,
     [NAN, -INF]),
    ("linear_transform entry_1_2", lambda dl, c, x: dl.composition_linear_transform_internal(
        c, *[f(dl, x if (r, k) == (1, 2) else float(r == k)) for r in range(4) for k in range(4)]), 1, [NAN, INF]),
    ("sharpen strength", lambda dl, c, x: dl.composition_sharpen_internal(c, f(dl, 1), f(dl, x)), 1, [NAN, INF]),
    ("bloom threshold", lambda dl, c, x: dl.composition_bloom_internal(c, f(dl, x), f(dl, 1), f(dl, 1)), 0.5, [NAN]),
    ("bloom intensity", lambda dl, c, x: dl.composition_bloom_internal(c, f(dl, 0.5), f(dl, 1), f(dl, x)), 1,
     [INF]),
    # A NaN segment count means one segment.
    ("kaleidoscope segments", lambda dl, c, x: dl.composition_kaleidoscope_internal(
        c, f(dl, x), f(dl, 0), f(dl, 0), f(dl, 0)), 6, [INF]),
    ("kaleidoscope rotation", lambda dl, c, x: dl.composition_kaleidoscope_internal(
        c, f(dl, 6), f(dl, x), f(dl, 0), f(dl, 0)), 1, [NAN]),
    ("swirl center", lambda dl, c, x: dl.composition_swirl_internal(c, _v2(dl, x, 1), f(dl, 2), f(dl, 1)), 1,
     [NAN, INF]),
    ("swirl radius", lambda dl, c, x: dl.composition_swirl_internal(c, _v2(dl, 1, 1), f(dl, x), f(dl, 1)), 2, [INF]),
    ("swirl amount", lambda dl, c, x: dl.composition_swirl_internal(c, _v2(dl, 1, 1), f(dl, 2), f(dl, x)), 1, [NAN]),
    ("fisheye center", lambda dl, c, x: dl.composition_fisheye_internal(c, _v2(dl, 1, x), f(dl, 2), f(dl, 0.5)), 1,
     [NAN]),
    # An infinite strength is clamped to 1.
    ("fisheye strength", lambda dl, c, x: dl.composition_fisheye_internal(c, _v2(dl, 1, 1), f(dl, 2), f(dl, x)),
     INF, [NAN]),
    ("vignette center", lambda dl, c, x: dl.composition_vignette_internal(
        c, _v2(dl, x, 1), f(dl, 1), f(dl, 1), f(dl, 1), f(dl, 0.5)), 1, [NAN, INF]),
    ("vignette softness", lambda dl, c, x: dl.composition_vignette_internal(
        c, _v2(dl, 1, 1), f(dl, 1), f(dl, 1), f(dl, x), f(dl, 0.5)), 1, [NAN]),
    ("zoom_blur falloff", lambda dl, c, x: dl.composition_zoom_blur_internal(
        c, _v2(dl, 1, 1), f(dl, 0.5), f(dl, x), f(dl, 2)), 1, [NAN]),
    ("film_grain grain_strength", lambda dl, c, x: dl.composition_film_grain_internal(
        c, f(dl, x), *[f(dl, 1)] * 6), 0.5, [NAN, INF]),
    ("liquify frequency", lambda dl, c, x: dl.composition_liquify_internal(c, f(dl, 1), f(dl, x)), 1, [NAN]),
    ("scanlines line_offset", lambda dl, c, x: dl.composition_scanlines_internal(
        c, f(dl, 2), f(dl, 1), f(dl, x), f(dl, 0.5)), 0, [INF]),
    ("emboss angle", lambda dl, c, x: dl.composition_emboss_internal(c, f(dl, x), f(dl, 1), f(dl, 2)), 1, [NAN]),
    ("emboss distance", lambda dl, c, x: dl.composition_emboss_internal(c, f(dl, 1), f(dl, x), f(dl, 2)), 1, [INF]),
    ("crop rect", lambda dl, c, x: dl.composition_crop_internal(
        c, dl.bounds2f_from_x_y_width_height_internal(f(dl, x), f(dl, 0), f(dl, 2), f(dl, 2))), 1, [NAN]),
    ("transform", lambda dl, c, x: dl.composition_transform_internal(
        c, dl.transform2_rotate_internal(dl.transform2_identity_internal(), f(dl, x))), 0.5, [NAN, INF]),
    ("effect_center_point", lambda dl, c, x: dl.composition_point_effect_shader_internal(
        c, dl.string_constant_internal("return sample(position);"), dl.string_constant_internal(""),
        dl.point2f_from_components_internal(f(dl, x), f(dl, 1)), f(dl, 2), dl.dictionary_create_internal(),
        dl.color_representation_s_r_g_b_internal()), 1, [NAN, -INF]),
    ("bounds", lambda dl, c, x: dl.composition_freeform_shader_internal(
        dl.string_constant_internal("return vec4<f32>(1.0);"), dl.string_constant_internal(""),
        dl.bounds2f_from_x_y_width_height_internal(f(dl, x), f(dl, 0), f(dl, 4), f(dl, 4)),
        dl.color_representation_s_r_g_b_internal(), dl.dictionary_create_internal()), 0, [NAN, INF]),
    ("convolution kernel", lambda dl, c, x: dl.composition_convolution_internal(
        c, dl.list_append_internal(dl.list_append_internal(dl.float_list_empty_internal(), f(dl, 0.5)), f(dl, x)),
        i(dl, 2), i(dl, 1)), 0.5, [NAN]),
]


def _shown(v):
    return "NaN" if v != v else ("inf" if v > 0 else "-inf")


@pytest.mark.parametrize("name,node,good,bad", NON_FINITE_ROWS, ids=[r[0] for r in NON_FINITE_ROWS])
def test_non_finite_settings_are_refused_by_name(dl, ctx, name, node, good, bad):
    comp = composition(dl, picture())
    out = pixels(ctx, node(dl, comp, good))  # the same node with an ordinary setting draws
    assert out.shape[0] > 0 and out.shape[1] > 0
    for value in bad:
        with pytest.raises(RuntimeError, match=r"^Invalid input: " + re.escape(name + " must be finite, got ")) as info:
            node(dl, comp, value).execute(ctx)
        text = str(info.value)
        if name == "transform":
            assert "NaN" in text  # every entry is shown
        elif name == "convolution kernel":
            assert text.endswith(f"got {_shown(value)} at 1")
        else:
            shown = _shown(value)
            assert text.endswith(f"got {shown}") or f"got ({shown}, " in text or f", {shown})" in text, text
