"""Region and colour analyses of compositions made from tiny PNGs, and single-colour
adjustments, against numpy, scipy.ndimage and colour-science."""
import numpy as np
import pytest

from composition_support import composition


def xywh(b):
    return (b.x, b.y, b.width, b.height)


def test_opaque_bounds_with_thresholds(dl, run, ctx):
    pixels = np.zeros((8, 10, 4), np.uint8)
    pixels[5, 3] = (255, 0, 0, 255)
    pixels[2, 7] = (0, 255, 0, 100)
    comp = composition(dl, pixels)
    f = dl.float_constant_internal
    assert xywh(run(dl.composition_opaque_bounds_internal(comp, f(0.0))).as_bounds2f()) == (3, 2, 5, 4)
    assert xywh(run(dl.composition_opaque_bounds_internal(comp, f(0.5))).as_bounds2f()) == (3, 5, 1, 1)
    assert xywh(run(dl.composition_opaque_bounds_internal(comp, f(-1.0))).as_bounds2f()) == (0, 0, 10, 8)
    with pytest.raises(RuntimeError, match="composition has no pixels above the alpha threshold"):
        dl.composition_opaque_bounds_internal(comp, f(1.0)).execute(ctx)


def test_component_boxes_against_scipy(dl, run):
    from scipy import ndimage
    rng = np.random.default_rng(5)
    mask = rng.random((24, 30)) > 0.8
    mask[10, 10] = mask[11, 11] = True  # corner neighbours join
    pixels = np.zeros((24, 30, 4), np.uint8)
    pixels[..., 0] = np.where(mask, 255, 0)
    pixels[..., 3] = 255
    boxes = run(dl.composition_connected_component_boxes_internal(composition(dl, pixels))).as_bounds2i_list()
    labels, _ = ndimage.label(mask, structure=np.ones((3, 3)))
    expected = []
    for sl in ndimage.find_objects(labels):
        expected.append((sl[1].start, sl[0].start, sl[1].stop - 1 - sl[1].start, sl[0].stop - 1 - sl[0].start))
    # Listed by the first pixel of each component in row order.
    first = [np.argwhere(labels == i + 1)[0] for i in range(len(expected))]
    order = sorted(range(len(expected)), key=lambda i: (first[i][0], first[i][1]))
    assert [xywh(b) for b in boxes] == [expected[i] for i in order]


def test_composition_bounds_do_no_rendering(dl, run):
    bounds = run(dl.composition_bounds_internal(composition(dl, np.zeros((3, 5, 4))))).as_bounds2f()
    assert xywh(bounds) == (0, 0, 5, 3)


def test_min_max_and_palette(dl, run, ctx):
    import colour
    pixels = np.zeros((2, 3, 4), np.uint8)
    pixels[0, 0] = (10, 10, 10, 255)
    pixels[0, 1] = (10, 10, 10, 128)   # ties keep the first
    pixels[1, 2] = (250, 250, 250, 64)
    comp = composition(dl, pixels)
    darkest, lightest = run(dl.composition_min_max_colors_internal(comp)).as_profiled_color_list()
    oklab = lambda c: c.to_oklaba(ctx)
    assert oklab(darkest)[3] == 1.0 and oklab(lightest)[3] == pytest.approx(64 / 255, abs=1e-3)
    expected = colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(np.array([250, 250, 250]) / 255))
    np.testing.assert_allclose(oklab(lightest)[0], expected[0], atol=3e-3)
    low = run(dl.composition_min_color_internal(comp)).as_profiled_color()
    assert oklab(low) == oklab(darkest)
    i = dl.int_constant_internal
    palette = run(dl.composition_palette_internal(comp, i(2))).as_profiled_color_list()
    assert len(palette) == 2 and all(oklab(c)[3] == 1.0 for c in palette)
    assert run(dl.composition_palette_internal(comp, i(4))).as_profiled_color_list() == []
    for bad in (0, -3):
        with pytest.raises(RuntimeError, match="palette size must be greater than zero"):
            dl.composition_palette_internal(comp, i(bad)).execute(ctx)
    clear = composition(dl, np.zeros((2, 2, 4)))
    with pytest.raises(RuntimeError, match="Expected composition to contain at least one visible pixel"):
        dl.composition_max_color_internal(clear).execute(ctx)
    assert run(dl.composition_palette_internal(clear, i(1))).as_profiled_color_list() == []


def srgb_colour(dl, r, g, b):
    f = dl.float_constant_internal
    return dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(f(r), f(g), f(b), f(1)))


def test_colour_adjustments(dl, run, ctx):
    import colour
    f = dl.float_constant_internal
    c = srgb_colour(dl, 0.8, 0.3, 0.2)
    grey = run(dl.profiled_color_grayscale_internal(c)).as_profiled_color().to_oklaba(ctx)
    desaturated = run(dl.profiled_color_saturation_adjust_internal(c, f(0.0))).as_profiled_color().to_oklaba(ctx)
    np.testing.assert_allclose(grey, desaturated, atol=1e-6)
    assert grey[1] == 0 and grey[2] == 0
    lab = colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(np.array([0.8, 0.3, 0.2])))
    np.testing.assert_allclose(grey[0], lab[0], atol=3e-3)
    brighter = run(dl.profiled_color_brightness_adjust_internal(c, f(-2.0))).as_profiled_color().to_oklaba(ctx)
    assert brighter[0] == pytest.approx(lab[0] - 2.0, abs=3e-3)
    same = run(dl.profiled_color_exposure_adjust_internal(c, f(0.0))).as_profiled_color()
    doubled = run(dl.profiled_color_exposure_adjust_internal(c, f(1.0))).as_profiled_color()
    np.testing.assert_allclose(np.array(doubled.to_xyza(ctx)[:3]), 2 * np.array(same.to_xyza(ctx)[:3]), rtol=1e-5)
    with pytest.raises(RuntimeError, match="expected type ProfiledColor"):
        dl.profiled_color_saturation_adjust_internal(f(1), dl.int_constant_internal(1)).execute(ctx)


def test_histogram_lightness_quantiles(dl, run):
    import colour
    pixels = np.zeros((4, 4, 4), np.uint8)
    pixels[..., :3] = 40
    pixels[:, 3, :3] = 220  # a quarter of the pixels are light
    pixels[..., 3] = 255
    pixels[0, 0, 3] = 0     # a transparent pixel weighs nothing
    hist = dl.composition_to_ok_lab_hist_internal(composition(dl, pixels))
    # A PNG without colour chunks is PNG sRGB: a pure 2.199978 gamma over the sRGB primaries.
    lightness = [colour.XYZ_to_Oklab(colour.RGB_to_XYZ((np.array([v] * 3) / 255) ** 2.199978, "sRGB"))[0]
                 for v in (40, 220)]
    f = dl.float_constant_internal
    low = run(dl.ok_lab_hist_lightness_quantile_internal(hist, f(0.5))).as_float()
    high = run(dl.ok_lab_hist_lightness_quantile_internal(hist, f(0.95))).as_float()
    assert abs(low - lightness[0]) <= 0.011 and abs(high - lightness[1]) <= 0.011
