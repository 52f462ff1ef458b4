"""Custom shader nodes from Python: which pixels run the code, the extents of the
results, inputs read by name; and stylisations that round-trip through OkLab or linear
RGB at neutral settings. Tiny PNG fixtures read back as PNG against numpy."""
import numpy as np
import pytest

from composition_support import composition, pixels


def ramp(h=5, w=6):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, (h, w, 4))
    a[..., 3] = 255
    return a.astype(np.uint8)


def f(dl, v):
    return dl.float_constant_internal(v)


def s(dl, text):
    return dl.string_constant_internal(text)


def own(dl, comp):
    """The composition's own representation, so values are compared without a conversion."""
    return dl.composition_color_representation_internal(comp)


def dictionary(dl, **entries):
    d = dl.dictionary_create_internal()
    for key, value in entries.items():
        d = dl.dictionary_add_internal(d, s(dl, key), value)
    return d


def point(dl, x, y):
    return dl.point2f_from_components_internal(f(dl, x), f(dl, y))


def test_color_transformer_reads_its_inputs_by_name(dl, run, ctx):
    src = ramp()
    comp = composition(dl, src)
    # Entries added b then a; both reach the code under their names.
    d = dictionary(dl, b=f(dl, 0.0), a=f(dl, 1.0))
    body = "return vec4<f32>(vec3<f32>(a) - input.rgb + vec3<f32>(b), input.a);"
    out = pixels(ctx, dl.composition_color_transformer_shader_internal(comp, s(dl, body), s(dl, ""), own(dl, comp),
                                                                            own(dl, comp), d))
    expected = src.astype(int)
    expected[..., :3] = 255 - expected[..., :3]
    np.testing.assert_allclose(out, expected, atol=1)


def test_point_effect_runs_within_its_radius_inclusive(dl, run, ctx):
    src = ramp()
    comp = composition(dl, src)
    body = "return vec4<f32>(1.0, 0.0, 0.0, 1.0);"
    out = pixels(ctx, dl.composition_point_effect_shader_internal(
        comp, s(dl, body), s(dl, ""), point(dl, 2.5, 2.5), f(dl, 1.0), dictionary(dl), own(dl, comp)))
    assert out.shape == src.shape
    ys, xs = np.mgrid[0:src.shape[0], 0:src.shape[1]]
    inside = np.hypot(xs + 0.5 - 2.5, ys + 0.5 - 2.5) <= 1.0
    assert inside.sum() == 5  # the centre and its four neighbours at exactly the radius
    np.testing.assert_array_equal(out[inside], np.tile([255, 0, 0, 255], (5, 1)))
    np.testing.assert_allclose(out[~inside], src[~inside], atol=1)


def test_spatial_effect_grows_by_its_displacement(dl, run, ctx):
    src = ramp()
    comp = composition(dl, src)
    body = "return sample(position + vec2<f32>(1.0, 0.0));"
    node = dl.composition_spacial_effect_shader_internal(comp, s(dl, body), s(dl, ""), f(dl, 1.0), dictionary(dl),
                                                          own(dl, comp))
    b = run(dl.composition_bounds_internal(node)).as_bounds2f()
    assert (b.x, b.y, b.width, b.height) == (-1, -1, 8, 7)
    out = pixels(ctx, node)
    # Output row y + 1, column x + 1 shows input (x + 1, y).
    np.testing.assert_allclose(out[1:-1, 1:-2], src[:, 1:], atol=1)


def test_freeform_covers_exactly_its_bounds(dl, run, ctx):
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 2.0), f(dl, 3.0), f(dl, 4.0), f(dl, 2.0))
    body = "return vec4<f32>(canvas_position.x / 10.0, canvas_position.y / 10.0, 0.0, 1.0);"
    node = dl.composition_freeform_shader_internal(s(dl, body), s(dl, ""), bounds, dl.color_representation_s_r_g_b_internal(), dictionary(dl))
    b = run(dl.composition_bounds_internal(node)).as_bounds2f()
    assert (b.x, b.y, b.width, b.height) == (2, 3, 4, 2)
    out = pixels(ctx, node)
    assert out.shape == (2, 4, 4)
    xs = (np.arange(4) + 2.5) / 10 * 255
    np.testing.assert_allclose(out[0, :, 0], xs, atol=1)
    np.testing.assert_allclose(out[:, 0, 1], (np.arange(2) + 3.5) / 10 * 255, atol=1)


def test_neutral_colour_stylisations_keep_the_pixels(dl, run, ctx):
    src = ramp(6, 6)
    comp = composition(dl, src)
    v = lambda x, y: dl.vector2f_from_components_internal(f(dl, x), f(dl, y))
    cases = [
        dl.composition_chroma_offset_internal(comp, v(0, 0)),
        dl.composition_vignette_internal(comp, v(3, 3), f(dl, 1.0), f(dl, 1.0), f(dl, 1.0), f(dl, 0.0)),
    ]
    # Each result is in OkLab or linear RGB: converted back to the input's profile to compare.
    back = lambda node: dl.composition_color_convert_internal(
        node, dl.color_representation_profile_internal(own(dl, comp)))
    # The vignette keeps the picture's extent although its circle reaches past it.
    b = run(dl.composition_bounds_internal(cases[1])).as_bounds2f()
    assert (b.x, b.y, b.width, b.height) == (0, 0, 6, 6)
    for node in cases:
        np.testing.assert_allclose(pixels(ctx, back(node)), src, atol=1)


def test_scanlines_against_numpy(dl, run, ctx):
    src = np.full((8, 3, 4), 200, np.uint8)
    src[..., 3] = 255
    comp = composition(dl, src)
    size, power, offset, intensity = 3.0, 2.0, 0.25, 0.6
    out = pixels(ctx, dl.composition_scanlines_internal(comp, f(dl, size), f(dl, power), f(dl, offset),
                                                        f(dl, intensity)))
    y = np.arange(8) + 0.5  # pixel centres
    w = 0.5 + 0.5 * np.cos(np.pi * (y / size + 2 * offset))
    factor = (1 - intensity) + intensity * w ** power
    # The factor scales the values of the input's own (encoded) representation.
    expected = np.round(200 * factor)
    np.testing.assert_allclose(out[:, 0, 0], expected, atol=1)
    np.testing.assert_array_equal(out[..., 3], 255)


def test_remote_kinds_render_before_asking_for_the_executor(dl, ctx):
    # Code that does not compile fails at the render, which comes first.
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 0.0), f(dl, 0.0), f(dl, 2.0), f(dl, 2.0))
    broken = dl.composition_freeform_shader_internal(s(dl, "return vec4<f32>(1.0) +;"), s(dl, ""), bounds,
                                                     dl.color_representation_s_r_g_b_internal(), dictionary(dl))
    empty = dl.point2i_list_empty_internal()
    for node in (dl.composition_segment_internal(broken, s(dl, ""), empty, empty),
                 dl.composition_foreground_mask_internal(broken),
                 dl.composition_foreground_cutout_internal(broken)):
        with pytest.raises(RuntimeError, match="WGSL parse error"):
            node.execute(ctx)


def test_halftone_dots_against_their_cells(dl, run, ctx):
    # Black cells hold dots of radius p / 2 (lightness 0), white cells none (lightness 1).
    p = 4
    src = np.full((4, 8, 4), 255, np.uint8)
    src[:, :4, :3] = 0
    hexcolour = lambda text: dl.profiled_color_from_srgb_hex_internal(s(dl, text))
    node = dl.composition_halftone_internal(composition(dl, src), dl.int_constant_internal(p),
                                            hexcolour("#ff0000"), hexcolour("#0000ff"))
    b = run(dl.composition_bounds_internal(node)).as_bounds2f()
    assert (b.x, b.y, b.width, b.height) == (0, 0, 8, 4)
    out = pixels(ctx, node)
    ys, xs = np.mgrid[0:4, 0:4]
    dot = np.hypot(xs + 0.5 - 2, ys + 0.5 - 2) < p / 2
    red, blue = np.array([255, 0, 0, 255]), np.array([0, 0, 255, 255])
    expected = np.where(dot[..., None], red, blue)
    np.testing.assert_allclose(out[:, :4], expected, atol=1)
    np.testing.assert_allclose(out[:, 4:], np.broadcast_to(blue, (4, 4, 4)), atol=1)
