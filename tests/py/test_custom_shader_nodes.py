"""Custom shader nodes from Python: user WGSL over compositions, rendered and compared
with numpy; the order of the checks (ports, dictionary, radius, forbidden calls)."""
import numpy as np
import pytest

from composition_support import composition, pixels


def s(dl, text):
    return dl.string_constant_internal(text)


def picture():
    rng = np.random.default_rng(3)
    a = rng.integers(0, 256, (3, 4, 4), dtype=np.uint8)
    a[..., 3] = 255
    return a


def test_colour_function_inverts_in_the_composition_representation(dl, ctx):
    comp = composition(dl, picture())
    rep = dl.composition_color_representation_internal(comp)
    graph = dl.composition_color_transformer_shader_internal(
        comp, s(dl, "return vec4<f32>(1.0 - input.rgb, input.a);"), s(dl, ""), rep, rep, dl.dictionary_create_internal())
    out = pixels(ctx, graph)
    expected = picture().astype(np.int32)
    expected[..., :3] = 255 - expected[..., :3]
    assert np.abs(out - expected).max() <= 1


def test_spatial_effect_with_a_dictionary_input(dl, ctx):
    comp = composition(dl, picture())
    rep = dl.composition_color_representation_internal(comp)
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "gain"), dl.float_constant_internal(0.5))
    graph = dl.composition_spacial_effect_shader_internal(
        comp, s(dl, "let c = sample(position);\nreturn vec4<f32>(c.rgb * gain, c.a);"), s(dl, ""),
        dl.float_constant_internal(0.0), inputs, rep)
    out = pixels(ctx, graph)
    expected = picture().astype(np.float64)
    expected[..., :3] *= 0.5
    assert np.abs(out - expected).max() <= 1


def test_freeform_fills_its_bounds(dl, ctx):
    bounds = dl.bounds2f_from_x_y_width_height_internal(*(dl.float_constant_internal(v) for v in (0.0, 0.0, 4.0, 3.0)))
    graph = dl.composition_freeform_shader_internal(
        s(dl, "return vec4<f32>(0.25, 0.5, 1.0, 1.0);"), s(dl, ""), bounds, dl.color_representation_s_r_g_b_internal(),
        dl.dictionary_create_internal())
    out = pixels(ctx, graph)
    assert out.shape == (3, 4, 4)
    assert np.abs(out - np.array([64, 128, 255, 255])).max() <= 1


def test_checks_come_in_order(dl, ctx):
    comp = composition(dl, picture())
    rep = dl.composition_color_representation_internal(comp)
    point = dl.point2f_from_components_internal(dl.float_constant_internal(1.0), dl.float_constant_internal(1.0))
    empty = dl.dictionary_create_internal()

    def point_effect(body, radius, inputs=empty):
        return dl.composition_point_effect_shader_internal(comp, s(dl, body), s(dl, ""), point,
                                                           dl.float_constant_internal(radius), inputs, rep)

    # The radius before the forbidden call.
    with pytest.raises(RuntimeError, match="^Invalid input: effect_radius must be finite and non-negative, got -1$"):
        point_effect("return textureLoad(t, p, 0);", -1.0).execute(ctx)
    with pytest.raises(RuntimeError, match="got NaN$"):
        point_effect("return sample(position);", float("nan")).execute(ctx)
    # The dictionary before the forbidden call.
    text_entry = dl.dictionary_add_internal(empty, s(dl, "name"), s(dl, "text"))
    with pytest.raises(RuntimeError, match="^Dictionary unexpected type: String$"):
        point_effect("textureLoad(", 1.0, text_entry).execute(ctx)
    with pytest.raises(RuntimeError, match=r"^Custom shader uses forbidden function: textureLoad\($"):
        point_effect("let d = textureDimensions(t); // textureLoad(", 1.0).execute(ctx)
    # A wrong port type.
    with pytest.raises(RuntimeError, match="^Invalid input: expected type Point2f$"):
        dl.composition_point_effect_shader_internal(comp, s(dl, ""), s(dl, ""), dl.float_constant_internal(1.0),
                                                    dl.float_constant_internal(1.0), empty, rep).execute(ctx)
    # Radius 0 and -0 pass; broken code fails when rendered, with the shader.
    assert point_effect("return sample(position);", -0.0).execute(ctx).type_name() == "Composition"
    broken = point_effect("return sample(position) +;", 0.0).execute(ctx).as_composition()
    with pytest.raises(RuntimeError, match="WGSL parse error"):
        broken.to_image_bytes(ctx)
