"""What the node reference's notes (catalogue/notes.toml) and the cookbook say, checked by
rendering: units, neutral values, directions, ranges and formulas, one row per claim,
against numpy, scipy.ndimage, Pillow and colour-science. Every note is either checked
by a row here or named in ELSEWHERE with the test that checks it or why no render can.

Pictures are tiny PNGs without colour chunks, read with the PNG sRGB profile (sRGB
primaries, a plain power curve of exponent 1 / 0.45455); results in that profile are
written with the same curve, results in the ICC sRGB profile (the linear sRGB of some
shader rows) with the sRGB curve. Tolerances are in 8-bit levels of those files unless
a row says otherwise."""
import io
import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image
from scipy import ndimage

from composition_support import composition, pixels, png, png_decode, png_encode, srgb_decode, srgb_encode
from conftest import ROOT

def oklab(rgb8):
    import colour
    return colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(png_decode(rgb8), apply_cctf_decoding=False))


def picture(h=6, w=8, seed=3):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    a[..., 3] = 255
    return a


def flat(rgb, h=1, w=1, alpha=255):
    a = np.zeros((h, w, 4), np.uint8)
    a[..., :3] = rgb
    a[..., 3] = alpha
    return a


class Dl:
    """Short spellings of the node functions the rows use."""

    def __init__(self, dl, ctx):
        self.dl, self.ctx = dl, ctx

    def f(self, v):
        return self.dl.float_constant_internal(v)

    def i(self, v):
        return self.dl.int_constant_internal(v)

    def s(self, text):
        return self.dl.string_constant_internal(text)

    def v2(self, x, y):
        return self.dl.vector2f_from_components_internal(self.f(x), self.f(y))

    def p2(self, x, y):
        return self.dl.point2f_from_components_internal(self.f(x), self.f(y))

    def rect(self, x, y, w, h):
        return self.dl.bounds2f_from_x_y_width_height_internal(self.f(x), self.f(y), self.f(w), self.f(h))

    def comp(self, a):
        return composition(self.dl, a)

    def px(self, graph):
        return pixels(self.ctx, graph).astype(np.float64)

    def bounds(self, graph):
        b = self.dl.composition_bounds_internal(graph).execute(self.ctx).as_bounds2f()
        return (b.x, b.y, b.width, b.height)

    def transform(self, *steps):
        t = self.dl.transform2_identity_internal()
        for kind, *args in steps:
            if kind == "translate":
                t = self.dl.transform2_translation_internal(t, self.v2(*args))
            elif kind == "scale":
                t = self.dl.transform2_scale_internal(t, self.v2(*args))
            else:
                t = self.dl.transform2_rotate_internal(t, self.f(args[0]))
        return t

    def colour(self, hex_text):
        return self.dl.profiled_color_from_srgb_hex_internal(self.s(hex_text))

    def oklaba(self, profiled):
        return np.array(profiled.execute(self.ctx).as_profiled_color().to_oklaba(self.ctx))

    def dictionary(self, **entries):
        d = self.dl.dictionary_create_internal()
        for key, value in entries.items():
            d = self.dl.dictionary_add_internal(d, self.s(key), value)
        return d

    def linear_srgb(self):
        return self.dl.color_representation_from_color_profile_and_pixel_encoding_internal(
            self.dl.color_profile_s_r_g_b_internal(), self.dl.pixel_encoding_linear_internal())

    def png_srgb(self):
        return self.dl.color_representation_from_color_profile_and_pixel_encoding_internal(
            self.dl.color_profile_p_n_g_s_r_g_b_internal(), self.dl.pixel_encoding_encoded_internal())


@pytest.fixture(scope="module")
def d(dl, ctx):
    return Dl(dl, ctx)


def note(target):
    """The text of the notes on a kind or port, joined, in one line."""
    notes = _notes(None)
    kind, _, port = target.partition(".")
    texts = notes["port"].get((kind, port), []) if port else notes["kind"].get(kind, [])
    return " ".join(" ".join(text.split()) for text in texts)


# ----------------------------------------------------------------------------- geometry

def transform_steps_apply_in_order_and_turn_clockwise(d):
    # A 4 x 2 picture moved by (10, 0) and then turned a quarter: +x goes to +y, so the
    # picture lies below the origin, at x from -2 to 0. Turned first, then moved, it
    # would lie at x 8 to 10.
    c = d.comp(picture(2, 4))
    moved_then_turned = d.dl.composition_transform_internal(c, d.transform(("translate", 10, 0),
                                                                              ("rotate", math.pi / 2)))
    x, y, w, h = d.bounds(moved_then_turned)
    assert (x, y, w, h) == pytest.approx((-2, 0, 2, 14), abs=1e-3)  # the bounds hold the origin


def transform_scale_is_about_the_origin(d):
    c = d.comp(picture(2, 4))
    placed = d.dl.composition_transform_internal(c, d.transform(("translate", 10, 1), ("scale", 2, 3)))
    assert d.bounds(placed) == pytest.approx((0, 0, 28, 9), abs=1e-3)
    a = picture(3, 5)
    same = d.px(d.dl.composition_transform_internal(d.comp(a), d.transform(("scale", 1, 1))))
    np.testing.assert_array_equal(same, a)


def transform_translation_in_pixels_keeps_the_origin(d):
    a = picture(3, 4)
    got = d.px(d.dl.composition_transform_internal(d.comp(a), d.transform(("translate", 3, 2))))
    assert got.shape == (5, 7, 4)
    np.testing.assert_array_equal(got[2:, 3:], a)  # exact for whole pixels
    assert got[:2, :, 3].max() == 0 and got[:, :3, 3].max() == 0  # transparent above and left


def blend_foreground_transform_places_the_foreground(d):
    fg, bg = flat((255, 0, 0), 2, 2), flat((0, 0, 255), 2, 2)
    for kind in ("composition_blend_alpha_internal", "composition_blend_add_internal"):
        graph = getattr(d.dl, kind)(d.comp(fg), d.comp(bg), d.transform(("translate", 5, 0)))
        assert d.bounds(graph) == pytest.approx((0, 0, 7, 2))
        got = d.px(graph)
        assert got[:, 5:, 0].min() == 255 and got[:, :2, 2].min() == 255
        same = getattr(d.dl, kind)(d.comp(fg), d.comp(bg), d.dl.transform2_identity_internal())
        assert d.bounds(same) == pytest.approx((0, 0, 2, 2))


def crop_keeps_its_place(d):
    a = picture(6, 8)
    cropped = d.dl.composition_crop_internal(d.comp(a), d.rect(2, 1, 4, 3))
    assert d.bounds(cropped) == pytest.approx((2, 1, 4, 3))
    np.testing.assert_array_equal(d.px(cropped), a[1:4, 2:6])


# Transform sampling (the reference's page text and the cookbook's "Make a thumbnail"):
# output pixel n reads the input at the inverse transform of n, input texel k lying at
# k; bilinear between the four texels around, in the picture's own representation;
# nothing averaged beyond them, edges not anti-aliased.

def transform_reads_one_point_per_pixel(d):
    assert "comes out all white" in note("CompositionTransform")
    stripes = flat((0, 0, 0), 4, 8)
    stripes[:, 0::2, :3] = 255  # one-pixel white and black columns
    half = d.px(d.dl.composition_transform_internal(d.comp(stripes), d.transform(("scale", 0.5, 0.5))))
    assert half.shape == (2, 4, 4)
    assert half[..., :3].min() == 255  # every second pixel: all white, no grey
    ramp = flat((0, 0, 0), 1, 4)
    ramp[0, :, 0] = [0, 100, 200, 250]
    double = d.px(d.dl.composition_transform_internal(d.comp(ramp), d.transform(("scale", 2, 2))))
    # Pixel 2k reads texel k; 2k + 1 halfway to k + 1, mixed in the encoded values of
    # the picture's PNG sRGB (in linear light 0 and 100 would mix to 73); the last
    # pixels repeat the edge texel at full alpha.
    np.testing.assert_allclose(double[0, :, 0], [0, 50, 100, 150, 200, 225, 250, 250], atol=1)


def transform_edges_are_hard(d):
    a = flat((200, 100, 50), 10, 10)
    turned = d.px(d.dl.composition_transform_internal(d.comp(a), d.transform(("rotate", math.radians(30)))))
    assert set(np.unique(turned[..., 3])) == {0, 255}  # no partial alpha along the slanted edges
    # Scaled to end at 26.64 pixels: pixel 26 is 64 % covered and fully opaque.
    scaled = d.px(d.dl.composition_transform_internal(d.comp(a), d.transform(("scale", 2.664, 2.664))))
    assert scaled[0, 26, 3] == 255
    assert scaled.shape[1] == 27


def effects_under_a_transform_are_computed_at_its_output_size(d):
    # A box blur under a 1/3 shrink averages the shrunk pixels, not the picture's: the
    # lone white pixel is missed. Rendered first, the blur keeps its ninth of the white.
    a = flat((0, 0, 0), 9, 9)
    a[4, 4, :3] = 255
    blurred = d.dl.composition_crop_internal(d.dl.composition_box_blur_internal(d.comp(a), d.i(1)),
                                             d.rect(0, 0, 9, 9))
    shrink = d.transform(("translate", -1, -1), ("scale", 1 / 3, 1 / 3))
    under = d.px(d.dl.composition_transform_internal(blurred, shrink))
    assert under[..., 0].max() == 0
    rendered = d.dl.composition_from_image_internal(d.dl.composition_render_to_image_internal(blurred))
    first = d.px(d.dl.composition_crop_internal(d.dl.composition_transform_internal(rendered, shrink),
                                                d.rect(0, 0, 3, 3)))
    assert abs(first[1, 1, 0] - png_encode(1 / 9)) <= 1
    # The rendered image starts at the origin, wherever the composition was.
    moved = d.dl.composition_crop_internal(d.comp(a), d.rect(2, 1, 4, 3))
    assert d.bounds(d.dl.composition_from_image_internal(d.dl.composition_render_to_image_internal(moved))) == \
        pytest.approx((0, 0, 4, 3))


def thumbnail_recipe_is_a_box_reduction(d):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import thumbnail
    finally:
        sys.path.pop(0)
    # Against Pillow's box reduction of the linear values of the whole blocks, on noise:
    # within 1 level (measured: at most 0.76), where the transform alone is off by 18 to
    # 65 on average. Sizes that are no multiple of the factor (nor, halved, of what is
    # left of it) keep their frames to whole pixels: every pixel opaque, no last row or
    # column that nothing paints.
    for factor in (2, 3, 4, 5, 6, 7):
        for h, w in ((4 * factor, 6 * factor), (4 * factor + factor - 1, 6 * factor + 1), (22, 31)):
            a = picture(h, w, seed=factor)
            rows, columns = h // factor, w // factor
            lin = png_decode(a[:rows * factor, :columns * factor, :3]).astype(np.float32)
            boxed = np.stack([np.asarray(Image.fromarray(lin[..., ch], "F").reduce(factor)) for ch in range(3)], -1)
            expected = png_encode(boxed)
            got = d.px(thumbnail.thumbnail(d.comp(a), factor, w, h))
            plain = d.px(thumbnail.shrink(d.comp(a), factor, w, h))
            assert got.shape == plain.shape == (rows, columns, 4), (factor, h, w)
            assert got[..., 3].min() == 255, (factor, h, w)
            error = np.abs(got[..., :3] - expected)
            assert error.max() <= 1.0, (factor, h, w, error.max())
            assert np.abs(plain[..., :3] - expected).mean() > 3 * error.mean(), (factor, h, w)


# ----------------------------------------------------------------------------- tone and colour

def contrast_curve(x, k):
    """The contrast curve on linear values: a tanh through 0, 0.5 and 1 for k > 0, its
    inverse for the curve of -k when k < 0."""
    x = np.asarray(x, np.float64)
    if k == 0:
        return x
    a = abs(k)
    if k > 0:
        return 0.5 + 0.5 * np.tanh(a * (x - 0.5)) / np.tanh(a / 2)
    z = np.clip((x - 0.5) * np.tanh(a / 2) / 0.5, -0.999999, 0.999999)
    return 0.5 + np.arctanh(z) / a


def contrast_slope(k):
    """The slope at 0.5: (k/2) / tanh(k/2), its inverse for negative k."""
    if k == 0:
        return 1.0
    s = (abs(k) / 2) / math.tanh(abs(k) / 2)
    return s if k > 0 else 1 / s


def contrast_is_the_tanh_curve(d):
    ramp = flat((0, 0, 0), 1, 256)
    ramp[0, :, :3] = np.arange(256)[:, None]
    for k in (0.1, 0.5, 1.0, 2.0, 5.0, -1.0, -5.0):
        got = d.px(d.dl.composition_contrast_adjustment_internal(d.comp(ramp), d.f(k)))
        expected = png_encode(contrast_curve(png_decode(np.arange(256)), k))
        assert np.abs(got[0, :, 0] - expected).max() <= 1, k


def contrast_slope_at_the_pivot(d):
    # The slope measured by rendering: a freeform writes linear 0.45 ... 0.55 across 256
    # pixels (in linear sRGB, written with the sRGB curve), the contrast maps them, and a
    # straight line fitted to the results in linear light has the slope of one fitted to
    # the formula's values, which is near the slope at 0.5 that the reference states.
    lin = d.linear_srgb()
    body = "return vec4<f32>(vec3<f32>(0.45 + 0.1 * canvas_position.x / 256.0), 1.0);"
    ramp = d.dl.composition_freeform_shader_internal(d.s(body), d.s(""), d.rect(0, 0, 256, 1), lin,
                                                     d.dl.dictionary_create_internal())
    x = 0.45 + 0.1 * (np.arange(256) + 0.5) / 256
    stated = note("CompositionContrastAdjustment.contrast")
    for text in ("(k / 2) / tanh(k / 2)", "1.0008 for 0.1", "1.08 for 1", "1.31 for 2", "2.53 for 5"):
        assert text in stated
    for k, figure in ((0.1, 1.0008), (1.0, 1.082), (2.0, 1.313), (5.0, 2.534), (-1.0, 0.924), (-5.0, 0.395)):
        assert contrast_slope(k) == pytest.approx(figure, abs=5e-4)
        got = srgb_decode(d.px(d.dl.composition_contrast_adjustment_internal(ramp, d.f(k)))[0, :, 0])
        slope = np.polyfit(x - 0.5, got, 1)[0]
        expected = np.polyfit(x - 0.5, contrast_curve(x, k), 1)[0]
        assert slope == pytest.approx(expected, rel=0.02), (k, slope, expected)
        assert expected == pytest.approx(figure, rel=0.05)


def contrast_visible_change(d):
    # The largest change of any 8-bit level: the reference's table, and 1 level first at
    # about 0.45.
    levels = np.arange(256)
    ramp = flat((0, 0, 0), 1, 256)
    ramp[0, :, :3] = levels[:, None]
    for k, largest in ((0.1, 0.05), (0.3, 0.44), (0.5, 1.2), (1.0, 4.7), (2.0, 17), (5.0, 63)):
        change = np.abs(png_encode(contrast_curve(png_decode(levels), k)) - levels).max()
        assert change == pytest.approx(largest, rel=0.05, abs=0.01), (k, change)
        got = d.px(d.dl.composition_contrast_adjustment_internal(d.comp(ramp), d.f(k)))
        assert abs(np.abs(got[0, :, 0] - levels).max() - change) <= 1, k
    assert np.abs(png_encode(contrast_curve(png_decode(levels), 0.44)) - levels).max() < 1
    assert np.abs(png_encode(contrast_curve(png_decode(levels), 0.46)) - levels).max() > 1


def oklab_offsets_and_factors(d):
    a = picture(2, 8, seed=7)
    a[..., :3] = a[..., :3] // 2 + 48  # room on both sides: nothing clips
    base = oklab(a[..., :3])
    got = oklab(d.px(d.dl.composition_brightness_adjust_internal(d.comp(a), d.f(0.1)))[..., :3])
    assert np.abs(got[..., 0] - base[..., 0] - 0.1).max() <= 0.01  # added to L
    got = oklab(d.px(d.dl.composition_saturation_adjust_internal(d.comp(a), d.f(0.5)))[..., :3])
    assert np.abs(got[..., 1:] - 0.5 * base[..., 1:]).max() <= 0.01  # a and b scaled
    np.testing.assert_allclose(got[..., 0], base[..., 0], atol=0.01)
    got = oklab(d.px(d.dl.composition_chroma_offset_internal(d.comp(flat((128, 128, 128))), d.v2(0.05, -0.03)))[..., :3])
    np.testing.assert_allclose(got[0, 0, 1:], [0.05, -0.03], atol=0.01)  # a (x) and b (y)
    for neutral in (d.dl.composition_brightness_adjust_internal(d.comp(a), d.f(0.0)),
                    d.dl.composition_saturation_adjust_internal(d.comp(a), d.f(1.0)),
                    d.dl.composition_vibrance_adjustment_internal(d.comp(a), d.f(1.0)),
                    d.dl.composition_chroma_offset_internal(d.comp(a), d.v2(0, 0))):
        assert np.abs(d.px(neutral) - a).max() <= 1


def profiled_colour_adjustments(d):
    colour = d.colour("#B04020")
    base = d.oklaba(colour)
    dl = d.dl
    np.testing.assert_allclose(d.oklaba(dl.profiled_color_brightness_adjust_internal(colour, d.f(0.1))),
                               base + [0.1, 0, 0, 0], atol=1e-4)
    np.testing.assert_allclose(d.oklaba(dl.profiled_color_saturation_adjust_internal(colour, d.f(2.0))),
                               base * [1, 2, 2, 1], atol=1e-4)
    np.testing.assert_allclose(d.oklaba(dl.profiled_color_saturation_adjust_internal(colour, d.f(0.0)))[1:3],
                               [0, 0], atol=1e-4)
    np.testing.assert_allclose(d.oklaba(dl.profiled_color_chroma_offset_internal(colour, d.v2(0.02, -0.01))),
                               base + [0, 0.02, -0.01, 0], atol=1e-4)
    xyz = np.array(colour.execute(d.ctx).as_profiled_color().to_xyza(d.ctx))
    for steps in (1.0, -1.0, 0.0):
        got = np.array(dl.profiled_color_exposure_adjust_internal(colour, d.f(steps)).execute(d.ctx)
                       .as_profiled_color().to_xyza(d.ctx))
        np.testing.assert_allclose(got[:3], xyz[:3] * 2 ** steps, rtol=1e-4)  # linear light


def exposure_and_opacity(d):
    a = picture(2, 8, seed=9)
    for steps in (1.0, -1.0, 0.0):
        got = d.px(d.dl.composition_exposure_adjust_internal(d.comp(a), d.f(steps)))
        assert np.abs(got[..., :3] - png_encode(png_decode(a[..., :3]) * 2 ** steps)).max() <= 1, steps
    for scale, alpha in ((1.0, 255), (0.5, 127.5), (0.0, 0)):
        got = d.px(d.dl.composition_opacity_scale_internal(d.comp(a), d.f(scale)))
        assert np.abs(got[..., 3] - alpha).max() <= 1


def duotone_threshold_is_oklab_lightness(d):
    grey = flat((128, 128, 128))
    lightness = oklab(grey[..., :3])[0, 0, 0]
    red, blue = d.colour("#FF0000"), d.colour("#0000FF")
    below = d.px(d.dl.composition_duotone_internal(d.comp(grey), d.f(lightness + 0.01), red, blue))
    above = d.px(d.dl.composition_duotone_internal(d.comp(grey), d.f(lightness - 0.01), red, blue))
    assert below[0, 0, :3].tolist() == [255, 0, 0] and above[0, 0, :3].tolist() == [0, 0, 255]


def colour_convert_keeps_the_encoding_and_writes_the_profile(d):
    from PIL import ImageCms
    a = picture(2, 4)
    data = d.dl.composition_color_convert_internal(d.comp(a), d.dl.color_profile_p3_internal()).execute(
        d.ctx).as_composition().to_image_bytes(d.ctx)
    image = Image.open(io.BytesIO(data))
    profile = ImageCms.ImageCmsProfile(io.BytesIO(image.info["icc_profile"]))
    assert "P3" in ImageCms.getProfileDescription(profile)
    # Encoded in, encoded out: Display P3's own curve (the sRGB one) over P3 primaries.
    srgb_to_p3 = np.array([[0.8224621, 0.1775380, 0.0], [0.0331941, 0.9668058, 0.0], [0.0170827, 0.0723974, 0.9105199]])
    lin = np.clip(png_decode(a[..., :3]) @ srgb_to_p3.T, 0, 1)
    expected = srgb_encode(lin)
    assert np.abs(np.asarray(image.convert("RGB"), np.float64) - expected).max() <= 2


# ----------------------------------------------------------------------------- blends and analyses

def over(fg, bg, fa, ba):
    """Source over with straight alpha: the result's colour and alpha."""
    alpha = fa + ba * (1 - fa)
    return (fg * fa + bg * ba * (1 - fa)) / np.maximum(alpha, 1e-9), alpha


def alpha_blend_is_in_linear_light(d):
    assert "white at alpha 128 over black gives about 186 of 255" in note("CompositionBlendAlpha")
    assert "white at alpha 128 over black gives 128" in note("CompositionNonlinearRGBBlendAlpha")
    rng = np.random.default_rng(12)
    fg, bg = rng.integers(0, 256, (6, 8, 4), dtype=np.uint8), rng.integers(0, 256, (6, 8, 4), dtype=np.uint8)
    fg[..., 3] = rng.integers(0, 256, (6, 8))
    bg[..., 3] = 255
    bg[3:, :, 3] = rng.integers(96, 256, (3, 8))  # the lower half half-transparent too
    fa, ba = fg[..., 3:] / 255, bg[..., 3:] / 255
    identity = d.dl.transform2_identity_internal()
    linear = d.px(d.dl.composition_blend_alpha_internal(d.comp(fg), d.comp(bg), identity))
    colour, alpha = over(png_decode(fg[..., :3]), png_decode(bg[..., :3]), fa, ba)
    assert np.abs(linear[..., :3] - png_encode(colour)).max() <= 1
    assert np.abs(linear[..., 3] - 255 * alpha[..., 0]).max() <= 1
    encoded = d.px(d.dl.composition_nonlinear_r_g_b_blend_alpha_internal(d.comp(fg), d.comp(bg), identity))
    pillow = np.asarray(Image.alpha_composite(Image.fromarray(bg, "RGBA"), Image.fromarray(fg, "RGBA")), np.float64)
    assert np.abs(encoded - pillow).max() <= 1
    assert np.abs(linear[:3, :, :3] - pillow[:3, :, :3]).max() > 40  # the two blends differ
    white, black = flat((255, 255, 255), alpha=128), flat((0, 0, 0))
    half = d.px(d.dl.composition_blend_alpha_internal(d.comp(white), d.comp(black), identity))
    assert png_encode(128 / 255) == pytest.approx(186.4, abs=0.05)
    assert np.abs(half[0, 0, :3] - 186.4).max() <= 1
    half = d.px(d.dl.composition_nonlinear_r_g_b_blend_alpha_internal(d.comp(white), d.comp(black), identity))
    assert half[0, 0, :3].tolist() == [128] * 3


def min_and_max_colours_are_the_darkest_and_lightest_pixels(d):
    a = np.zeros((2, 4, 4), np.uint8)
    a[..., 3] = 255
    a[0, 0, :3] = (0, 0, 255)  # pure blue: the least b
    a[0, 1, :3] = (120, 60, 0)  # dark brown: the least L
    a[0, 2, :3] = (255, 255, 255)  # white: the most L
    a[0, 3, :3] = (250, 40, 60)  # the most a
    a[1, 0] = (0, 0, 0, 0)  # transparent black: not visible
    a[1, 1] = (255, 255, 255, 0)
    a[1, 2] = (90, 150, 230, 128)  # half-transparent
    a[1, 3, :3] = (40, 200, 90)
    lab = oklab(a[..., :3])
    visible = a[..., 3] > 0
    ys, xs = np.nonzero(visible)
    darkest = np.argmin(lab[visible][:, 0])
    lightest = np.argmax(lab[visible][:, 0])
    expected = [(ys[i], xs[i]) for i in (darkest, lightest)]
    assert expected == [(0, 1), (0, 2)]
    assert (lab[0, 0, 0], lab[0, 0, 2]) == pytest.approx((0.45, -0.31), abs=0.005)  # the note's figures
    assert (lab[0, 1, 0], lab[0, 1, 2]) == pytest.approx((0.42, 0.085), abs=0.005)
    assert lab[visible][:, 2].min() < lab[0, 1, 2] - 0.3  # separate minimums would differ
    c = d.comp(a)
    pair = [np.array(x.to_oklaba(d.ctx)) for x in
            d.dl.composition_min_max_colors_internal(c).execute(d.ctx).as_profiled_color_list()]
    single = [d.oklaba(d.dl.composition_min_color_internal(c)), d.oklaba(d.dl.composition_max_color_internal(c))]
    for (y, x), got, alone in zip(expected, pair, single):
        np.testing.assert_allclose(got, np.append(lab[y, x], a[y, x, 3] / 255), atol=1e-3)
        np.testing.assert_array_equal(got, alone)
    # The darkest pixel may be half-transparent: its alpha comes with it.
    a[1, 2] = (10, 10, 10, 128)
    got = d.oklaba(d.dl.composition_min_color_internal(d.comp(a)))
    np.testing.assert_allclose(got, np.append(oklab(a[1:2, 2:3, :3])[0, 0], 128 / 255), atol=1e-3)
    with pytest.raises(RuntimeError, match="at least one visible pixel"):
        d.dl.composition_min_color_internal(d.comp(flat((9, 9, 9), alpha=0))).execute(d.ctx)


# ----------------------------------------------------------------------------- filters

def gaussian_and_box_blur_sizes(d):
    a = picture(16, 16)
    for graph, kernel in ((d.dl.composition_gaussian_blur_internal(d.comp(a), d.f(1.0)), "gauss"),
                          (d.dl.composition_box_blur_internal(d.comp(a), d.i(2)), "box")):
        got = d.px(graph)
        r = (got.shape[0] - a.shape[0]) // 2
        assert r == (3 if kernel == "gauss" else 2)  # the kernel reaches 3 sigma; a (2n + 1) box
        lin = png_decode(np.pad(a, ((r, r), (r, r), (0, 0)))[..., :3])
        if kernel == "gauss":
            expected = np.stack([ndimage.gaussian_filter(lin[..., c], 1.0, truncate=3.0, mode="constant")
                                 for c in range(3)], -1)
        else:
            expected = np.stack([ndimage.uniform_filter(lin[..., c], 5, mode="constant") for c in range(3)], -1)
        inner = np.s_[2 * r:-2 * r, 2 * r:-2 * r]  # opaque there: straight and premultiplied agree
        assert np.abs(got[inner][..., :3] - png_encode(expected[inner])).max() <= 2, kernel
    for neutral in (d.dl.composition_gaussian_blur_internal(d.comp(a), d.f(0.0)),
                    d.dl.composition_box_blur_internal(d.comp(a), d.i(0)),
                    d.dl.composition_sharpen_internal(d.comp(a), d.f(1.0), d.f(0.0))):
        # (the sharpened picture's bounds still grow by the blur's reach)
        assert np.abs(d.px(d.dl.composition_crop_internal(neutral, d.rect(0, 0, 16, 16))) - a).max() <= 1


def sharpen_adds_the_difference_from_the_blur(d):
    a = picture(12, 12, seed=5)
    a[..., :3] = a[..., :3] // 2 + 64  # room above and below: nothing clips
    got = d.px(d.dl.composition_sharpen_internal(d.comp(a), d.f(1.0), d.f(0.5)))
    lin = png_decode(a[..., :3])
    blurred = np.stack([ndimage.gaussian_filter(lin[..., c], 1.0, truncate=3.0, mode="constant") for c in range(3)], -1)
    expected = png_encode(lin + 0.5 * (lin - blurred))
    r = (got.shape[0] - a.shape[0]) // 2
    inner = np.s_[4:-4, 4:-4]
    assert np.abs(got[r:r + 12, r:r + 12][inner][..., :3] - expected[inner]).max() <= 2


def bloom_sigma_is_the_glow_blur(d):
    # One white pixel over black, threshold 0.5: the glow is the pixel blurred with sigma,
    # times the intensity, added in linear light.
    a = flat((0, 0, 0), 15, 15)
    a[7, 7, :3] = 255
    got = d.px(d.dl.composition_bloom_internal(d.comp(a), d.f(0.5), d.f(1.5), d.f(1.0)))
    r = (got.shape[0] - 15) // 2
    impulse = np.zeros((15, 15))
    impulse[7, 7] = 1
    glow = ndimage.gaussian_filter(impulse, 1.5, truncate=3.0, mode="constant")
    row = png_decode(got[r + 7, r:r + 15, 0])
    ring = [3, 4, 5, 6, 8, 9, 10, 11]
    np.testing.assert_allclose(row[ring], glow[7, ring], atol=0.004)


def median_and_pixelate_clamp(d):
    a = picture(9, 9)
    five = d.px(d.dl.composition_median_internal(d.comp(a), d.i(5)))
    np.testing.assert_array_equal(d.px(d.dl.composition_median_internal(d.comp(a), d.i(9))), five)
    one = d.px(d.dl.composition_median_internal(d.comp(a), d.i(1)))
    np.testing.assert_array_equal(d.px(d.dl.composition_median_internal(d.comp(a), d.i(0))), one)
    np.testing.assert_array_equal(d.px(d.dl.composition_pixelate_internal(d.comp(a), d.i(-3))),
                                  d.px(d.dl.composition_pixelate_internal(d.comp(a), d.i(1))))


def floats(d, values):
    out = d.dl.float_list_empty_internal()
    for v in values:
        out = d.dl.list_append_internal(out, d.f(v))
    return out


def convolution_uses_its_first_width_times_height_weights(d):
    a = picture(5, 6, seed=8)
    blur = [1 / 9] * 9
    used = d.px(d.dl.composition_convolution_internal(d.comp(a), floats(d, blur), d.i(3), d.i(3)))
    extra = d.px(d.dl.composition_convolution_internal(d.comp(a), floats(d, blur + [5.0, -7.0]), d.i(3), d.i(3)))
    np.testing.assert_array_equal(extra, used)
    assert '"convolution kernel of width 3 and height 3 needs 9 values, got 8"' in note("CompositionConvolution")
    with pytest.raises(RuntimeError, match="^Invalid input: convolution kernel of width 3 and height 3 needs 9 "
                                           "values, got 8$"):
        d.px(d.dl.composition_convolution_internal(d.comp(a), floats(d, blur[:8]), d.i(3), d.i(3)))


def pixelate_grows_by_one_cell_of_the_edge_colour(d):
    one = flat((200, 100, 50), 6, 8)
    for size in (1, 2, 3):
        got = d.dl.composition_pixelate_internal(d.comp(one), d.i(size))
        assert d.bounds(got) == (-size, -size, 8 + 2 * size, 6 + 2 * size), size
        np.testing.assert_array_equal(d.px(got), np.broadcast_to(one[0, 0], (6 + 2 * size, 8 + 2 * size, 4)))


def palette_reduction_holds_64_colours(d):
    a = picture(3, 4)

    def palette(n):
        colours = d.dl.object_to_list_internal(d.colour("#000000"))
        for k in range(1, n):
            colours = d.dl.list_append_internal(colours, d.colour("#%02X%02X00" % (k, 255 - k)))
        return colours

    assert d.px(d.dl.composition_palette_reduction_internal(d.comp(a), palette(64))).shape == a.shape
    reduced = d.dl.composition_palette_reduction_internal(d.comp(a), palette(65)).execute(d.ctx).as_composition()
    with pytest.raises(RuntimeError, match="^Internal error: Vector4fArray input has 65 values, but the maximum "
                                           "supported is 64$"):
        reduced.to_image_bytes(d.ctx)


def palette_of_any_size_gives_each_distinct_colour_once(d):
    # 300 distinct colours (every pixel distinct, 20×15) and three distinct colours:
    # a size at or above the count gives each once, a size of 10**9 as fast as the count.
    noisy = picture(15, 20, seed=11)
    assert len({tuple(p) for p in noisy[..., :3].reshape(-1, 3)}) == 300
    three = np.concatenate([flat((200, 30, 30), 5, 20), flat((30, 200, 30), 5, 20), flat((30, 30, 200), 5, 20)])

    def colours(a, size):
        return [c.to_oklaba(d.ctx) for c in d.dl.composition_palette_internal(
            d.comp(a), d.dl.int_constant_internal(size)).execute(d.ctx).as_profiled_color_list()]

    assert len(colours(noisy, 10**9)) == 300
    assert sorted(colours(noisy, 10**9)) == sorted(colours(noisy, 300))
    assert len(colours(three, 10**9)) == 3 and sorted(colours(three, 3)) == sorted(colours(three, 10**9))


# ----------------------------------------------------------------------------- distortions

def centres_are_vectors(d):
    c = d.comp(picture())
    with pytest.raises(RuntimeError, match="expected type Vector2f"):
        d.dl.composition_swirl_internal(c, d.p2(3, 3), d.f(2), d.f(1)).execute(d.ctx)


def vignette_scales_linear_rgb_in_pixels(d):
    a = flat((200, 150, 100), 9, 15, alpha=128)
    got = d.px(d.dl.composition_vignette_internal(d.comp(a), d.v2(7.5, 4.5), d.f(3), d.f(2), d.f(2), d.f(0.8)))
    assert got.shape == a.shape  # the composition's bounds
    assert np.abs(got[..., 3] - 128).max() <= 1  # alpha kept
    np.testing.assert_allclose(got[4, 6:9, :3], a[4, 6:9, :3], atol=1)  # inside the ellipse: unchanged
    corner = png_decode(got[0, 0, :3]) / png_decode(a[0, 0, :3])
    assert corner.max() - corner.min() <= 0.02 and corner[0] == pytest.approx(0.2, abs=0.02)  # 1 - strength


def smoothstep(t):
    return t * t * (3 - 2 * t)


def vignette_falls_off_by_smoothstep_past_the_ellipse(d):
    a = picture(24, 32, seed=13)
    cx, cy, rx, ry = 14.5, 11.0, 8.0, 5.0
    y, x = np.mgrid[0:24, 0:32]
    ox, oy = x + 0.5 - cx, y + 0.5 - cy
    n = np.hypot(ox / rx, oy / ry)
    past = np.hypot(ox, oy) / np.maximum(n, 1e-4) * (n - 1)  # along the ray from the centre
    for softness, strength in ((6.0, 0.7), (2.5, 1.0), (0.0, 0.5)):
        t = np.clip(past / max(softness, 1e-4), 0, 1)
        factor = 1 - strength * smoothstep(t)
        expected = png_encode(png_decode(a[..., :3]) * factor[..., None])
        got = d.px(d.dl.composition_vignette_internal(d.comp(a), d.v2(cx, cy), d.f(rx), d.f(ry), d.f(softness),
                                                      d.f(strength)))
        assert np.abs(got[..., :3] - expected).max() <= 1, softness
        np.testing.assert_array_equal(got[..., 3], a[..., 3])
        inside = n <= 1
        assert np.abs(got[inside] - a[inside]).max() <= 1


def swirl_and_fisheye_stay_within_their_radius(d):
    a = picture(15, 15, seed=11)
    for graph in (d.dl.composition_swirl_internal(d.comp(a), d.v2(7.5, 7.5), d.f(4), d.f(2.0)),
                  d.dl.composition_fisheye_internal(d.comp(a), d.v2(7.5, 7.5), d.f(4), d.f(0.8)),
                  d.dl.composition_zoom_blur_internal(d.comp(a), d.v2(7.5, 7.5), d.f(0.5), d.f(1.0), d.f(4))):
        got = d.px(graph)
        y, x = np.mgrid[0:15, 0:15]
        outside = np.hypot(x + 0.5 - 7.5, y + 0.5 - 7.5) > 4.5
        assert np.abs(got - a)[outside].max() <= 1
        assert np.abs(got - a)[~outside].max() > 10
    strong = d.px(d.dl.composition_fisheye_internal(d.comp(a), d.v2(7.5, 7.5), d.f(4), d.f(5.0)))
    np.testing.assert_array_equal(strong, d.px(d.dl.composition_fisheye_internal(d.comp(a), d.v2(7.5, 7.5), d.f(4),
                                                                                    d.f(1.0))))


def effect_radius_grows_the_picture(d):
    # A radius reaching past the picture grows it to the square whose half side is the
    # radius, about the centre, at a strength of 0 too; transparent where the picture was not,
    # and unchanged within the picture's own frame.
    a = picture(8, 10, seed=13)
    c, rep = d.comp(a), d.dl.composition_color_representation_internal(d.comp(a))
    empty = d.dl.dictionary_create_internal()

    def effects(radius, strength):
        return (d.dl.composition_swirl_internal(c, d.v2(5, 4), d.f(radius), d.f(strength)),
                d.dl.composition_fisheye_internal(c, d.v2(5, 4), d.f(radius), d.f(strength)),
                d.dl.composition_zoom_blur_internal(c, d.v2(5, 4), d.f(strength), d.f(1.0), d.f(radius)),
                d.dl.composition_point_effect_shader_internal(c, d.s("return sample(position);"), d.s(""),
                                                              d.p2(5, 4), d.f(radius), empty, rep))

    for graph in effects(7, 0.5):
        assert d.bounds(graph) == pytest.approx((-2, -3, 14, 14))
    for graph in effects(7, 0.0):
        assert d.bounds(graph) == pytest.approx((-2, -3, 14, 14))
        got = d.px(graph)
        assert got.shape == (14, 14, 4)
        assert got[:3, :, 3].max() == 0 and got[:, :2, 3].max() == 0 and got[11:, :, 3].max() == 0
        assert np.abs(got[3:11, 2:12] - a).max() <= 1
        kept = d.px(d.dl.composition_crop_internal(graph, d.rect(0, 0, 10, 8)))
        assert np.abs(kept - a).max() <= 1
    for graph in effects(3, 0.0):  # within the picture: its bounds
        assert d.bounds(graph) == pytest.approx((0, 0, 10, 8))
    spatial = d.dl.composition_spacial_effect_shader_internal(c, d.s("return sample(position);"), d.s(""), d.f(3),
                                                              empty, rep)
    assert d.bounds(spatial) == pytest.approx((-3, -3, 16, 14))
    # The square must fit in one texture, even under a crop to the picture's frame.
    limit = d.dl.composition_crop_internal(d.dl.composition_swirl_internal(c, d.v2(5, 4), d.f(9000), d.f(0.0)),
                                           d.rect(0, 0, 10, 8))
    with pytest.raises(RuntimeError, match="Texture too large"):
        d.px(limit)


def swirl_turns_clockwise(d):
    a = flat((0, 0, 0), 21, 21)
    a[10, 16, :3] = 255  # right of the centre
    got = d.px(d.dl.composition_swirl_internal(d.comp(a), d.v2(10.5, 10.5), d.f(10), d.f(1.5)))
    weight = png_decode(got[..., 0])
    y, x = np.mgrid[0:21, 0:21]
    angle = np.arctan2((weight * (y + 0.5 - 10.5)).sum(), (weight * (x + 0.5 - 10.5)).sum())
    assert angle > 0.2  # turned towards +y: clockwise on the screen


def zoom_blur_falloff_zero_changes_nothing(d):
    a = picture(9, 9)
    got = d.px(d.dl.composition_crop_internal(
        d.dl.composition_zoom_blur_internal(d.comp(a), d.v2(4.5, 4.5), d.f(0.5), d.f(0.0), d.f(20)), d.rect(0, 0, 9, 9)))
    assert np.abs(got - a).max() <= 1  # the length 1 - exp(-0 d) is 0


def zoom_blur_strength_is_the_fraction_towards_the_centre(d):
    # A dot at the centre and a pixel 8 from it: with the blur at full length (falloff
    # 10), strength 0.5 reads from 8 down to 4 pixels from the centre and misses the dot;
    # strength 1 reads all the way and catches it.
    a = flat((0, 0, 0), 21, 21)
    a[10, 10, :3] = 255
    frame = d.rect(0, 0, 21, 21)

    def red(strength):
        graph = d.dl.composition_zoom_blur_internal(d.comp(a), d.v2(10.5, 10.5), d.f(strength), d.f(10.0), d.f(15))
        return d.px(d.dl.composition_crop_internal(graph, frame))[10, 18, 0]

    assert red(0.5) == 0 and red(1.0) > 10


def kaleidoscope_rotation_in_radians(d):
    a = picture(16, 16, seed=2)
    c = d.comp(a)
    quarter = d.px(d.dl.composition_kaleidoscope_internal(c, d.f(4), d.f(math.pi / 2), d.f(0), d.f(0)))
    none = d.px(d.dl.composition_kaleidoscope_internal(c, d.f(4), d.f(0.0), d.f(0), d.f(0)))
    # Four wedges meeting at the centre: a turn by a quarter (radians) gives the same
    # picture, and the picture is the same turned about its centre.
    assert np.abs(quarter - none).max() <= 2
    assert np.abs(np.rot90(none) - none)[2:-2, 2:-2].mean() <= 2


def liquify_amplitude_in_pixels_frequency_in_radians(d):
    a = picture(12, 6, seed=4)
    # Frequency 0: every pixel reads the one `amplitude` pixels below it.
    frame = d.rect(0, 0, 6, 12)
    got = d.px(d.dl.composition_crop_internal(d.dl.composition_liquify_internal(d.comp(a), d.f(2.0), d.f(0.0)), frame))
    np.testing.assert_allclose(got[:10], a[2:], atol=1)
    # 2 pi radians a pixel: at every pixel centre the wave is at half a turn, so each
    # pixel reads the one `amplitude` pixels above it.
    got = d.px(d.dl.composition_crop_internal(d.dl.composition_liquify_internal(d.comp(a), d.f(2.0), d.f(2 * math.pi)),
                                              frame))
    np.testing.assert_allclose(got[2:], a[:10], atol=2)


# ----------------------------------------------------------------------------- user WGSL

def colour_transformer_representations(d):
    # The body reads `input` in the input representation, and what it returns is taken
    # as the output one without a conversion; a colour input arrives converted to the
    # input representation. #B04020 read in linear sRGB and returned as encoded sRGB
    # comes out as its linear values, 255 x (0.434, 0.051, 0.014).
    assert "255 × (0.434, 0.051, 0.014)" in note("CompositionColorTransformerShader")
    c = d.comp(flat((0, 0, 0)))
    inputs = d.dictionary(tint=d.colour("#B04020"))
    srgb = d.dl.color_representation_s_r_g_b_internal()
    same = d.px(d.dl.composition_color_transformer_shader_internal(c, d.s("return tint;"), d.s(""), srgb, srgb, inputs))
    assert np.abs(same[0, 0, :3] - [0xB0, 0x40, 0x20]).max() <= 1
    relabelled = d.px(d.dl.composition_color_transformer_shader_internal(c, d.s("return tint;"), d.s(""),
                                                                         d.linear_srgb(), srgb, inputs))
    linear = srgb_decode([0xB0, 0x40, 0x20])
    assert np.abs(relabelled[0, 0, :3] - 255 * linear).max() <= 1


def shader_inputs_by_type(d):
    # Int an i32, Float an f32, Vector2f a vec2<f32>, Vector2i a vec2<i32>, Bounds2f a
    # vec4<f32> of min x, min y, max x, max y.
    inputs = d.dictionary(n=d.i(3), x=d.f(0.25), v=d.v2(0.5, 0.125),
                          w=d.dl.vector2i_from_components_internal(d.i(2), d.i(4)), b=d.rect(0.1, 0.2, 0.3, 0.4))
    body = "return vec4<f32>(f32(n) / 12.0 + x, v.x + v.y + f32(w.y - w.x) / 16.0, b.z - b.x, b.w - b.y);"
    got = d.px(d.dl.composition_freeform_shader_internal(d.s(body), d.s(""), d.rect(0, 0, 1, 1), d.linear_srgb(),
                                                         inputs))
    # Linear sRGB: written with the sRGB curve.
    np.testing.assert_allclose(got[0, 0], srgb_encode(np.array([0.5, 0.75, 0.3])).tolist() + [0.4 * 255], atol=1)


def image_inputs_are_read_through_sample_and_the_key(d):
    # The key "photo" gives samplePhoto(p) and _textureLoadPhoto(texel); the picture is
    # converted to the shader's representation (here its own, so nothing changes).
    b = flat((0, 0, 0), 3, 4)
    b[..., 0] = np.arange(12).reshape(3, 4) * 20
    inputs = d.dictionary(photo=d.comp(b))
    rep = d.png_srgb()
    assert "`samplePhoto(p)`" in note("CompositionFreeformShader.inputs")

    def run(body):
        return d.px(d.dl.composition_freeform_shader_internal(d.s(body), d.s(""), d.rect(0, 0, 4, 3), rep, inputs))

    np.testing.assert_allclose(run("return samplePhoto(canvas_position);"), b, atol=1)  # texel n at n + 0.5
    np.testing.assert_allclose(run("return _textureLoadPhoto(vec2<i32>(floor(canvas_position)));"), b, atol=1)
    # Half a pixel to the right: two texels mixed equally (bilinear, in the shader's
    # values); beyond the last column the picture is transparent.
    got = run("return samplePhoto(canvas_position + vec2<f32>(0.5, 0.0));")
    np.testing.assert_allclose(got[:, :3, 0], (b[:, :3, 0] + b[:, 1:, 0].astype(float)) / 2, atol=1)
    np.testing.assert_allclose(got[:, 3, 3], 127.5, atol=1)


def canvas_position_is_the_pixel_centre(d):
    assert "(x + 0.5, y + 0.5) for pixel (x, y)" in note("CompositionFreeformShader")
    bounds = d.rect(0, 0, 8, 2)
    body = "return vec4<f32>(canvas_position.x / 8.0, canvas_position.y / 2.0, 0.0, 1.0);"
    got = d.px(d.dl.composition_freeform_shader_internal(d.s(body), d.s(""), bounds, d.png_srgb(),
                                                         d.dl.dictionary_create_internal()))
    np.testing.assert_allclose(got[0, :, 0], (np.arange(8) + 0.5) / 8 * 255, atol=1)
    np.testing.assert_allclose(got[:, 0, 1], (np.arange(2) + 0.5) / 2 * 255, atol=1)


def point_and_spatial_positions(d):
    a = picture(9, 9, seed=6)
    c = d.comp(a)
    rep = d.png_srgb()
    # `position` is the pixel's centre in pixels too; within the radius (also in pixels)
    # the body runs, beyond it the picture stays.
    body = "return vec4<f32>(fract(position), distance_from_center / 8.0, 1.0);"
    got = d.px(d.dl.composition_point_effect_shader_internal(c, d.s(body), d.s(""), d.p2(4.5, 4.5), d.f(2.0),
                                                             d.dl.dictionary_create_internal(), rep))
    y, x = np.mgrid[0:9, 0:9]
    dist = np.hypot(x + 0.5 - 4.5, y + 0.5 - 4.5)
    inside = dist <= 2.0
    np.testing.assert_allclose(got[inside][:, :2], 127.5, atol=1)
    np.testing.assert_allclose(got[inside][:, 2], dist[inside] / 8 * 255, atol=1)
    np.testing.assert_array_equal(got[~inside], a[~inside])
    # A sample beyond the square (rows 2.5 to 6.5) is taken at its nearest point: row 6's centre.
    below = d.px(d.dl.composition_point_effect_shader_internal(
        c, d.s("return sample(position + vec2<f32>(0.0, 20.0));"), d.s(""), d.p2(4.5, 4.5), d.f(2.0),
        d.dl.dictionary_create_internal(), rep))
    np.testing.assert_allclose(below[inside], a[6][x[inside]], atol=1)
    for offset in (1.0, 3.0):  # 3 pixels away with a displacement of 1: held 1 away
        shifted = d.px(d.dl.composition_crop_internal(d.dl.composition_spacial_effect_shader_internal(
            c, d.s(f"return sample(position + vec2<f32>({offset}, 0.0));"), d.s(""), d.f(1.0),
            d.dl.dictionary_create_internal(), rep), d.rect(0, 0, 9, 9)))
        np.testing.assert_allclose(shifted[:, :8], a[:, 1:], atol=1)
    # The result covers the composition grown by `max_displacement`; the body runs there
    # too, and `sample` reads transparent outside the composition.
    grown = d.dl.composition_spacial_effect_shader_internal(
        c, d.s("return vec4<f32>(sample(position).rgb, 1.0);"), d.s(""), d.f(2.0), d.dl.dictionary_create_internal(),
        rep)
    assert d.bounds(grown) == (-2, -2, 13, 13)
    got = d.px(grown)
    np.testing.assert_allclose(got[2:11, 2:11, :3], a[..., :3], atol=1)
    assert (got[:2, :, :3] == 0).all() and (got[..., 3] == 255).all()


# ----------------------------------------------------------------------------- drawing

def painter_shapes_in_pixels(d):
    dl = d.dl
    fill = dl.render_style_fill_only_internal(dl.fill_solid_internal(d.colour("#FFFFFF")))
    once = dl.object_to_list_internal(dl.transform2_identity_internal())
    painter = dl.painter_add_rectangle_with_render_style_internal(dl.painter_new_internal(), d.p2(10, 8), d.v2(8, 4),
                                                                  d.f(0.0), fill, once)
    got = d.px(dl.composition_painter_internal(painter))
    # Centre (10, 8), full width 8 and height 4: x 6 to 14, y 6 to 10; bounds from the origin.
    assert got.shape[:2] == (10, 14)
    assert got[6:10, 6:14, 3].min() == 255 and got[:6, :, 3].max() == 0 and got[:, :6, 3].max() == 0
    # Two instances: the identity and a move by (20, 0) draw it twice.
    twice = dl.list_append_internal(once, d.transform(("translate", 20, 0)))
    painter = dl.painter_add_rectangle_with_render_style_internal(dl.painter_new_internal(), d.p2(10, 8), d.v2(8, 4),
                                                                  d.f(0.0), fill, twice)
    got = d.px(dl.composition_painter_internal(painter))
    assert got[6:10, 6:14, 3].min() == 255 and got[6:10, 26:34, 3].min() == 255 and got[:, 14:26, 3].max() == 0
    turned = dl.painter_add_rectangle_with_render_style_internal(dl.painter_new_internal(), d.p2(20, 20), d.v2(16, 2),
                                                                 d.f(math.pi / 4), fill, once)
    got = d.px(dl.composition_painter_internal(turned))
    # A quarter of a half turn clockwise about its centre: from top left to bottom right.
    assert got[24, 24, 3] == 255 and got[15, 24, 3] == 0
    brush = dl.render_style_brush_only_internal(dl.brush_solid_internal(d.colour("#FFFFFF"), d.f(2.0)))
    ring = dl.painter_add_ellipse_with_render_style_internal(dl.painter_new_internal(), d.p2(20, 20), d.v2(20, 20),
                                                             d.f(0.0), brush, once)
    got = d.px(dl.composition_painter_internal(ring))
    # Diameter 20: the ring at radius 10, the stroke 4 wide (radius 2); bounds grow by 2.
    assert got.shape[:2] == (32, 32)
    row = got[20, 20:, 3]  # pixel centres 0.5 to 11.5 from the centre
    assert row[8:].min() == 255 and row[:8].max() == 0


def text_sizes_and_origins(d, tmp_path):
    # DejaVu Sans's "H" drawn at em size 50 with its first line's top left at (10, 20):
    # ink from origin + (xMin, ascender - yMax) x 50 / unitsPerEm, as fontTools reads
    # them. The same through a fixed box of height 1 at (10, 20), and through a maximum
    # width, which the text does not reach.
    from fontTools.ttLib import TTFont
    from text_support import DEJAVU
    dl = d.dl
    font_file = TTFont(DEJAVU)
    upem, ascender, glyph = font_file["head"].unitsPerEm, font_file["hhea"].ascent, font_file["glyf"]["H"]
    scale = 50 / upem
    left, top = 10 + glyph.xMin * scale, 20 + (ascender - glyph.yMax) * scale
    right, bottom = 10 + glyph.xMax * scale, 20 + (ascender - glyph.yMin) * scale
    (tmp_path / "font.ttf").write_bytes(pathlib.Path(DEJAVU).read_bytes())
    font = dl.font_from_path_internal(d.s((tmp_path / "font.ttf").as_uri()))
    style = dl.render_style_fill_only_internal(dl.fill_solid_internal(d.colour("#FFFFFF")))
    item = dl.input_internal(dl.TypeDefinition.from_name("Character"))
    body = dl.styled_character_new_internal(item, font, d.f(50.0), style)
    chars = dl.string_to_character_list_internal(d.s("H"))
    styled = dl.stream_collect_internal(dl.stream_map_internal(dl.list_to_stream_internal(chars), item, body))
    for string in (dl.styled_string_from_characters_free_internal(styled, d.p2(10, 20)),
                   dl.styled_string_from_characters_fixed_internal(styled, d.rect(10, 20, 400, 1)),
                   dl.styled_string_from_characters_max_width_internal(styled, d.p2(10, 20), d.f(400))):
        got = d.px(dl.composition_painter_internal(dl.painter_add_styled_text_internal(dl.painter_new_internal(),
                                                                                         string)))
        ys, xs = np.nonzero(got[..., 3] > 127)
        assert abs(xs.min() - left) <= 1 and abs(xs.max() + 1 - right) <= 1
        assert abs(ys.min() - top) <= 1 and abs(ys.max() + 1 - bottom) <= 1


# ----------------------------------------------------------------------------- files

def mp4_is_the_files_bytes(d, tmp_path):
    # 5 x 3: red but for a blue last column; 1 second at 4 frames a second, and 0.6 s.
    a = flat((220, 30, 30), 3, 5)
    a[:, 4, :3] = (30, 30, 220)
    for duration, frames in ((1.0, 4), (0.6, 3)):
        still = d.dl.sequence_from_composition_and_duration_internal(d.comp(a), d.f(duration))
        path = tmp_path / f"{frames}.mp4"
        d.dl.bytes_save_to_path_internal(d.dl.sequence_to_mp4_internal(still, d.i(4)), d.s(str(path))).execute(d.ctx)
        data = path.read_bytes()
        assert data[4:8] == b"ftyp"  # the file's first box
        info = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,pix_fmt,width,height,nb_read_frames", "-of", "json", str(path)],
            check=True, capture_output=True, text=True).stdout)["streams"][0]
        assert (info["codec_name"], info["pix_fmt"], info["width"], info["height"]) == ("h264", "yuv420p", 6, 4)
        assert info["nb_read_frames"] == str(frames)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
                         check=True, capture_output=True).stdout
    first = np.frombuffer(raw, np.uint8).reshape(-1, 4, 6, 3)[0].astype(np.float64)
    # The padding repeats the last column and row (the lossy coding within 12 levels).
    assert np.abs(first[:, 4:] - [30, 30, 220]).max() <= 12
    assert np.abs(first[:, :4] - [220, 30, 30]).max() <= 12
    assert np.abs(first[3] - first[2]).max() <= 12


def loaders_read_png_and_jpeg_only(d, tmp_path):
    a = picture(6, 8, seed=5)
    for fmt, start in (("WEBP", "0x52 0x49"), ("GIF", "0x47 0x49"), ("BMP", "0x42 0x4d"), ("TIFF", "0x49 0x49")):
        buffer = io.BytesIO()
        Image.fromarray(a[..., :3]).save(buffer, fmt, **({"lossless": True} if fmt == "WEBP" else {}))
        path = tmp_path / ("picture." + fmt.lower())
        path.write_bytes(buffer.getvalue())
        message = "JPEG decode failed during read_info: Not a JPEG file: starts with " + start
        data = d.dl.bytes_constant_internal(buffer.getvalue())
        for graph in (d.dl.composition_from_image_internal(d.dl.image_from_bytes_internal(data)),
                      d.dl.composition_from_path_internal(d.s(path.as_uri()))):
            with pytest.raises(RuntimeError, match=message):
                d.px(graph)
        converted = d.dl.image_from_bytes_internal(d.dl.file_convert_image_to_png_internal(data))
        got = d.px(d.dl.composition_from_image_internal(converted))
        assert got.shape == (6, 8, 4)
        if fmt != "GIF":  # a GIF holds a palette
            np.testing.assert_array_equal(got[..., :3], a[..., :3])
    # Wider than the largest texture: shrunk by one factor, each side rounded down.
    wide = np.zeros((3, 16385, 4), np.uint8)
    wide[..., 3] = 255
    assert d.bounds(d.comp(wide)) == (0, 0, 16384, 2)
    assert d.bounds(d.comp(wide.transpose(1, 0, 2))) == (0, 0, 2, 16384)


def png_bit_depth(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[25] == 6  # RGBA
    return data[24]


def png_writes_eight_bits_until_a_step_renders(d, tmp_path):
    a = picture(6, 8, seed=6)
    c = d.comp(a)

    def written(graph):
        return png_bit_depth(graph.execute(d.ctx).as_composition().to_image_bytes(d.ctx))

    for graph in (c, d.dl.composition_crop_internal(c, d.rect(1, 1, 4, 3)), d.dl.composition_flip_horizontal_internal(c),
                  d.dl.composition_rotate90_clockwise_internal(c)):
        assert written(graph) == 8
    for graph in (d.dl.composition_transform_internal(c, d.transform(("translate", 2, 0))),
                  d.dl.composition_exposure_adjust_internal(c, d.f(0.0)),
                  d.dl.composition_gaussian_blur_internal(c, d.f(1.0))):
        assert written(graph) == 16
    sixteen = io.BytesIO()
    Image.fromarray(np.full((4, 5), 40000, np.uint16)).save(sixteen, "PNG")  # 16-bit grey
    assert written(d.dl.composition_from_image_internal(
        d.dl.image_from_bytes_internal(d.dl.bytes_constant_internal(sixteen.getvalue()))))  == 16

    def saved(image, name):
        path = tmp_path / name
        d.dl.bytes_save_to_path_internal(d.dl.image_to_bytes_internal(image), d.s(str(path))).execute(d.ctx)
        return path.read_bytes()

    read = saved(d.dl.image_from_bytes_internal(d.dl.bytes_constant_internal(png(a))), "read.png")
    assert png_bit_depth(read) == 8
    np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(read)).convert("RGBA")), a)
    rendered = saved(d.dl.composition_render_to_image_internal(d.dl.composition_exposure_adjust_internal(c, d.f(0.0))),
                     "rendered.png")
    assert png_bit_depth(rendered) == 16


def movie_exports_print_progress_on_standard_output(d, tmp_path):
    still = d.dl.sequence_from_composition_and_duration_internal(d.comp(flat((200, 40, 40), 4, 6)), d.f(1.0))
    printed = tmp_path / "stdout.txt"
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(printed, "wb") as f:
            os.dup2(f.fileno(), 1)
            d.dl.sequence_to_mp4_internal(still, d.i(4)).execute(d.ctx)
            still.execute(d.ctx).as_sequence().export_gif(d.ctx, 4)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    frames = ["MP4 export frame %d: %.1f%% done" % (i, 25.0 * i) for i in range(4)]
    assert printed.read_text().splitlines() == frames + frames



def file_reads_are_kept_by_their_text(d, tmp_path):
    assert "read again by a new `Context()`" in note("CompositionFromPath.path")
    a, b = flat((10, 20, 30)), flat((200, 100, 50))
    (tmp_path / "p.png").write_bytes(png(a))
    before = os.getcwd()
    os.chdir(tmp_path)
    try:
        ctx = d.dl.Context()
    finally:
        os.chdir(before)
    load = lambda text, c=ctx: pixels(c, d.dl.composition_from_path_internal(d.s(text)))[0, 0, :3].tolist()
    read = lambda text: pixels(ctx, d.dl.composition_from_image_internal(d.dl.image_from_bytes_internal(
        d.dl.bytes_from_u_r_l_internal(d.s(text)))))[0, 0, :3].tolist()
    assert load("p.png") == [10, 20, 30] and read("p.png") == [10, 20, 30]
    (tmp_path / "p.png").write_bytes(png(b))
    assert load("p.png") == [10, 20, 30]  # the same text: the bytes read before
    assert read("p.png") == [10, 20, 30]
    assert load("./p.png") == [200, 100, 50]  # another text for the same file: read again
    assert load((tmp_path / "p.png").as_uri()) == [200, 100, 50]
    os.chdir(tmp_path)
    try:
        assert load("p.png", d.dl.Context()) == [200, 100, 50]  # a new Context
    finally:
        os.chdir(before)
    (tmp_path / "p.png").write_bytes(png(a))
    assert load("./p.png") == [200, 100, 50]
    one = d.f(1.0)
    for _ in range(101):  # entries unused for 100 executions of the Context are dropped
        one.execute(ctx)
    assert load("./p.png") == [10, 20, 30]


ROWS = [
    (["Transform2Identity", "Transform2Rotate", "CompositionTransform"], transform_steps_apply_in_order_and_turn_clockwise),
    (["Transform2Scale", "Transform2Scale.scale"], transform_scale_is_about_the_origin),
    (["Transform2Translation", "Transform2Translation.translation", "CompositionTransform"],
     transform_translation_in_pixels_keeps_the_origin),
    (["CompositionBlendAlpha.foreground_transform", "CompositionBlendAdd.foreground_transform"],
     blend_foreground_transform_places_the_foreground),
    (["CompositionBlendAlpha", "CompositionNonlinearRGBBlendAlpha"], alpha_blend_is_in_linear_light),
    (["CompositionMinColor", "CompositionMaxColor", "CompositionMinMaxColors"],
     min_and_max_colours_are_the_darkest_and_lightest_pixels),
    (["CompositionCrop.rect"], crop_keeps_its_place),
    (["CompositionTransform"], transform_reads_one_point_per_pixel),
    (["CompositionTransform"], transform_edges_are_hard),
    (["CompositionTransform", "CompositionRenderToImage"], effects_under_a_transform_are_computed_at_its_output_size),
    (["CompositionTransform", "CompositionBoxBlur.dimension"], thumbnail_recipe_is_a_box_reduction),
    (["CompositionContrastAdjustment.contrast"], contrast_is_the_tanh_curve),
    (["CompositionContrastAdjustment.contrast"], contrast_slope_at_the_pivot),
    (["CompositionContrastAdjustment.contrast"], contrast_visible_change),
    (["CompositionBrightnessAdjust.scale", "CompositionSaturationAdjust.scale", "CompositionChromaOffset.offset",
      "CompositionVibranceAdjustment.strength"], oklab_offsets_and_factors),
    (["ProfiledColorBrightnessAdjust.offset", "ProfiledColorSaturationAdjust.scale", "ProfiledColorChromaOffset.offset",
      "ProfiledColorExposureAdjust.steps"], profiled_colour_adjustments),
    (["CompositionExposureAdjust.steps", "CompositionOpacityScale.scale"], exposure_and_opacity),
    (["CompositionDuotone.threshold"], duotone_threshold_is_oklab_lightness),
    (["CompositionColorConvert"], colour_convert_keeps_the_encoding_and_writes_the_profile),
    (["CompositionGaussianBlur.sigma", "CompositionBoxBlur.dimension", "CompositionSharpen.strength"],
     gaussian_and_box_blur_sizes),
    (["CompositionSharpen.radius", "CompositionSharpen.strength"], sharpen_adds_the_difference_from_the_blur),
    (["CompositionBloom.sigma"], bloom_sigma_is_the_glow_blur),
    (["CompositionMedian.kernel_size", "CompositionPixelate.pixel_size"], median_and_pixelate_clamp),
    (["CompositionConvolution"], convolution_uses_its_first_width_times_height_weights),
    (["CompositionPixelate"], pixelate_grows_by_one_cell_of_the_edge_colour),
    (["CompositionPaletteReduction.palette"], palette_reduction_holds_64_colours),
    (["CompositionPalette.size"], palette_of_any_size_gives_each_distinct_colour_once),
    (["CompositionVignette.center", "CompositionSwirl.center", "CompositionFisheye.center",
      "CompositionZoomBlur.center"], centres_are_vectors),
    (["CompositionVignette", "CompositionVignette.radius_x", "CompositionVignette.radius_y",
      "CompositionVignette.softness"], vignette_scales_linear_rgb_in_pixels),
    (["CompositionVignette", "CompositionVignette.softness"], vignette_falls_off_by_smoothstep_past_the_ellipse),
    (["CompositionSwirl.radius", "CompositionFisheye.radius", "CompositionFisheye.strength",
      "CompositionZoomBlur.effect_radius"], swirl_and_fisheye_stay_within_their_radius),
    (["CompositionSwirl", "CompositionFisheye", "CompositionZoomBlur", "CompositionPointEffectShader",
      "CompositionSpacialEffectShader.max_displacement"], effect_radius_grows_the_picture),
    (["CompositionSwirl.amount"], swirl_turns_clockwise),
    (["CompositionZoomBlur.falloff"], zoom_blur_falloff_zero_changes_nothing),
    (["CompositionZoomBlur.strength"], zoom_blur_strength_is_the_fraction_towards_the_centre),
    (["CompositionKaleidoscope.rotation"], kaleidoscope_rotation_in_radians),
    (["CompositionLiquify.amplitude", "CompositionLiquify.frequency"], liquify_amplitude_in_pixels_frequency_in_radians),
    (["CompositionColorTransformerShader", "CompositionColorTransformerShader.inputs"],
     colour_transformer_representations),
    (["CompositionFreeformShader.inputs", "CompositionPointEffectShader.inputs",
      "CompositionSpacialEffectShader.inputs"], shader_inputs_by_type),
    (["CompositionFreeformShader.inputs", "CompositionPointEffectShader.inputs"],
     image_inputs_are_read_through_sample_and_the_key),
    (["CompositionFreeformShader"], canvas_position_is_the_pixel_centre),
    (["CompositionPointEffectShader", "CompositionPointEffectShader.effect_center_point",
      "CompositionPointEffectShader.effect_radius", "CompositionSpacialEffectShader",
      "CompositionSpacialEffectShader.max_displacement"], point_and_spatial_positions),
    (["PainterAddRectangleWithRenderStyle.center", "PainterAddRectangleWithRenderStyle.dimensions",
      "PainterAddRectangleWithRenderStyle.rotation", "PainterAddEllipseWithRenderStyle.dimensions",
      "PainterAddRectangleWithRenderStyle.instances", "CompositionPainter", "BrushSolid.radius"],
     painter_shapes_in_pixels),
    (["StyledCharacterNew.size", "StyledStringFromCharactersFree.origin", "StyledStringFromCharactersMaxWidth.origin",
      "StyledStringFromCharactersFixed.bounds", "FontFromPath.path"], text_sizes_and_origins),
    (["CompositionFromPath.path", "BytesFromURL.url"], file_reads_are_kept_by_their_text),
    (["SequenceToMp4"], mp4_is_the_files_bytes),
    (["SequenceToMp4"], movie_exports_print_progress_on_standard_output),
    (["CompositionFromPath", "ImageFromBytes"], loaders_read_png_and_jpeg_only),
    (["ImageToBytes"], png_writes_eight_bits_until_a_step_renders),
]


# Notes a render here does not check, and where they are checked.
ELSEWHERE = {
    "CompositionMedian": "test_composition_nodes.py: every size against scipy's median_filter with mode 'nearest', "
                         "exact on every pixel, and a flat picture kept to its corners",
    "CompositionConvolution": "test_composition_nodes.py: every tap and the grown bounds against scipy's correlate",
    "Input": "no picture: test_graph_api.py and test_scalar_nodes_streams.py bind body inputs",
    "CompositionBlendMax.foreground_transform": "one placement rule for every blend: rows above take alpha and add",
    "CompositionBlendMin.foreground_transform": "as above",
    "CompositionBlendMultiply.foreground_transform": "as above",
    "CompositionBlendStencil.foreground_transform": "as above",
    "CompositionBlendSubtract.foreground_transform": "as above",
    "CompositionNonlinearRGBBlendAlpha.foreground_transform": "as above",
    "PainterAddEllipseWithRenderStyle.center": "shares the rectangle's row: centres in pixels",
    "PainterAddEllipseWithRenderStyle.rotation": "test_draw_painters.py turns ellipses",
    "PainterAddEllipseWithRenderStyle.instances": "the rectangle's row: the same instances rule",
    "PainterAddPathWithRenderStyle.instances": "the rectangle's row: the same instances rule",
    "BrushDashed.radius": "the solid brush's row: the same radius port",
    "BrushCustom.radius": "the solid brush's row: the same radius port",
    "StyledStringFromCharactersMaxWidth.max_width": "test_text_nodes.py wraps at a width against the layout driver",
    "CompositionFromPath": "test_image_files.py and test_examples.py (exif_upright)",
    "ColorProfilePNGSRGB": "every row here reads its pictures with it (png_decode) and agrees within 1 level",
    "SequenceFromURL.url": "no picture: test_movies.py",
    "BytesSaveToPath.path": "no picture: test_bytes_nodes.py and test_examples.py (paths_and_urls)",
    "SequenceCompositionAtTime.time": "test_movies.py",
    "SequenceFromCompositionAndDuration.duration": "test_movies.py",
    "SequenceGraph.duration": "test_movies.py",
    "SequenceGraph.time": "test_movies.py",
    "SequenceTrimBack.amount": "test_movies.py",
    "SequenceTrimFront.amount": "test_movies.py",
    "SequenceAdjustSpeed.factor": "test_movies.py",
    "SequenceToMp4.frame_rate": "test_movies.py",
    "CompositionTalvoWomenWithParasol": "needs the network (nothing here fetches from it); "
                                        "tests/cpp/graph/nodes_composition_test.cpp serves it on the loopback interface",
}


def _notes(cat=None):
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    try:
        import catalogue as loader
        import gen_reference
    finally:
        sys.path.pop(0)
    cat = cat or loader.load(os.path.join(ROOT, "catalogue", "catalogue.toml"))
    return gen_reference.load_notes(cat, gen_reference.notes_path(cat.source))


@pytest.mark.parametrize("targets, check", ROWS, ids=[check.__name__ for _, check in ROWS])
def test_note_claim(d, tmp_path, targets, check):
    if "tmp_path" in check.__code__.co_varnames[:check.__code__.co_argcount]:
        check(d, tmp_path)
    else:
        check(d)


def test_every_note_is_checked(catalogue):
    notes = _notes(catalogue)
    targets = set(notes["kind"]) | {"%s.%s" % key for key in notes["port"]}
    checked = {t for row_targets, _ in ROWS for t in row_targets}
    assert sorted((checked | set(ELSEWHERE)) - targets) == [], "rows name notes that do not exist"
    assert sorted(targets - checked - set(ELSEWHERE)) == [], "notes that no row checks"
