"""Effects whose bodies sample farther than they state they read: a zoom blur past its
strength's range, a user point effect reading below its circle's square, a displacement
reading ten times farther than its stated maximum. Their pixels do not depend on the
region of the result asked for: written in bands of rows (to_image_bytes: about 8 MiB
of the file's rows a band, two or three bands here) they are the file of the whole
render, and a crop of the result shows the whole render's pixels there, exactly. Each is
written in bands or cropped before it is rendered whole: the whole render's results in
the texture cache would serve the bands. A body can read the input only through its
template's `sample`: one that names the readers, the tile records or the screen transforms
of the template (through which a plan lays out its input, differently for every band) is refused as a name
the shader does not declare, and one that declares one of their bindings again under a
name of its own as a binding that conflicts with the template's. So is a freeform body
that reads where the tile it draws lies, which a crop moves.
The user shaders work in linear values, so that what they read is a colour step rendered
over the rows asked of it, not the decoded picture itself. A displacement sampling an
image input far away (rendered whole, wherever it is read from) is checked alike."""
import io

import numpy as np
import pytest
from PIL import Image

from composition_support import composition

WIDTH = 1000


def picture(height, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (height, WIDTH, 4), dtype=np.uint8)
    a[..., 3] = rng.integers(120, 256, (height, WIDTH), dtype=np.uint8)
    return a


def f(dl, v):
    return dl.float_constant_internal(v)


def s(dl, text):
    return dl.string_constant_internal(text)


def point(dl, x, y):
    return dl.point2f_from_components_internal(f(dl, x), f(dl, y))


def linear(dl):
    return dl.color_representation_from_color_profile_and_pixel_encoding_internal(
        dl.color_profile_s_r_g_b_internal(), dl.pixel_encoding_linear_internal())


def zoom_blur(dl, comp):
    """Strength 6 (the node's range ends at 2): the circle lies in the first band, its
    samples reach the second."""
    return dl.composition_zoom_blur_internal(comp, dl.vector2f_from_components_internal(f(dl, 500.0), f(dl, 1500.0)),
                                             f(dl, 6.0), f(dl, 0.02), f(dl, 300.0))


def point_effect_below(dl, comp, centre_y=700.0):
    """Radius 200; the body samples twice the radius below the pixel."""
    return dl.composition_point_effect_shader_internal(
        comp, s(dl, "return sample(position + vec2<f32>(0.0, 2.0 * effect_radius));"), s(dl, ""),
        point(dl, 500.0, centre_y), f(dl, 200.0), dl.dictionary_create_internal(), linear(dl))


def displacement_below(dl, comp):
    """States a displacement of 4, samples 40 pixels below."""
    return dl.composition_spacial_effect_shader_internal(
        comp, s(dl, "return sample(position + vec2<f32>(0.0, 40.0));"), s(dl, ""), f(dl, 4.0),
        dl.dictionary_create_internal(), linear(dl))


def image_input_far_below(dl, comp):
    """Samples its image input (the picture turned over) 400 pixels below, stating no
    displacement."""
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "other"),
                                        dl.composition_rotate180_internal(comp))
    return dl.composition_spacial_effect_shader_internal(
        comp, s(dl, "return 0.5 * (sample(position) + sampleOther(position + vec2<f32>(0.0, 400.0)));"), s(dl, ""),
        f(dl, 0.0), inputs, linear(dl))


def spatial(body, helpers=""):
    """A displacement stating a maximum of 4 whose body reads around `sample`."""
    return lambda dl, comp: dl.composition_spacial_effect_shader_internal(
        comp, s(dl, body), s(dl, helpers), f(dl, 4.0), dl.dictionary_create_internal(), linear(dl))


def point_body(body):
    """A point effect of radius 200 whose body reads around `sample`."""
    return lambda dl, comp: dl.composition_point_effect_shader_internal(
        comp, s(dl, body), s(dl, ""), point(dl, 500.0, 700.0), f(dl, 200.0), dl.dictionary_create_internal(),
        linear(dl))


def colour_over_displaced(body):
    """A colour step whose body reads around its pixel, over a displacement (a result
    rendered over the rows asked of it)."""
    def build(dl, comp):
        rep = linear(dl)
        displaced = spatial("return sample(position);")(dl, comp)
        return dl.composition_color_transformer_shader_internal(displaced, s(dl, body), s(dl, ""), rep, rep,
                                                                dl.dictionary_create_internal())
    return build


# Each case: how it is built, and the start of the error its code is refused with (None:
# it renders).
CASES = {
    "zoom blur of strength 6": (zoom_blur, None),
    "point effect sampling twice its radius below": (point_effect_below, None),
    "displacement sampling ten times its maximum below": (displacement_below, None),
    "displacement sampling its image input far below": (image_input_far_below, None),
    "displacement loading the input's texels 40 below": (
        spatial("return textureLoadInput(vec2<i32>(floor(position)) + vec2<i32>(0, 40));"), "WGSL parse error"),
    "displacement loading a texel of the input's texture": (
        spatial("return loadInput(vec2<i32>(floor(position)) + vec2<i32>(0, 40), 0u);"), "WGSL parse error"),
    "displacement reading where its input's tile lies": (
        spatial("return vec4<f32>(f32(input_tiles.tiles[0].origin_y) / 2200.0, 0.5, 0.5, 1.0);"),
        "WGSL parse error"),
    "displacement reading its input's tiles under a binding of its own": (
        spatial("return vec4<f32>(f32(mine.tiles[0].origin_y) / 2200.0, 0.5, 0.5, 1.0);",
                "@group(0) @binding(1) var<uniform> mine: TilesUniform;"), "WGSL validation error"),
    "displacement reading where the screen of its band lies": (
        spatial("return vec4<f32>(fract(transform_from_working_space_to_screen[2].y / 997.0), 0.5, 0.5, 1.0);"),
        "WGSL parse error"),
    "point effect loading the input's texels 400 below": (
        point_body("return textureLoadInput(vec2<i32>(floor(position)) + vec2<i32>(0, 400));"),
        "WGSL parse error"),
    "colour step loading a texel of the second band": (
        colour_over_displaced("return textureLoadInput(vec2<i32>(7, 2000));"), "WGSL parse error"),
}
HEIGHT = 2200  # two bands


def whole_file(dl, ctx, graph, tmp_path):
    path = tmp_path / "whole.png"
    dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(graph)),
                                   s(dl, str(path))).execute(ctx)
    return path.read_bytes()


def rgba(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"), dtype=np.int32)


def assert_refused(refused, *renders):
    """Each render fails with an error starting with `refused`."""
    for render in renders:
        with pytest.raises(RuntimeError) as raised:
            render()
        assert str(raised.value).startswith(refused)


@pytest.mark.parametrize("name", sorted(CASES))
def test_written_in_bands_is_the_whole_renders_file(dl, ctx, name, tmp_path):
    # A picture of its own: one already rendered whole would be read from the texture cache.
    build, refused = CASES[name]
    graph = build(dl, composition(dl, picture(HEIGHT, 10 + sorted(CASES).index(name))))
    if refused is not None:
        assert_refused(refused, lambda: graph.execute(ctx).as_composition().to_image_bytes(ctx),
                       lambda: whole_file(dl, ctx, graph, tmp_path))
        return
    banded = graph.execute(ctx).as_composition().to_image_bytes(ctx)
    whole = whole_file(dl, ctx, graph, tmp_path)
    if banded != whole:
        difference = np.abs(rgba(banded) - rgba(whole))
        pytest.fail(f"{np.count_nonzero(difference.max(axis=2))} pixels differ, by up to {difference.max()}/255")


def freeform(body, helpers=""):
    """A freeform shader over the picture's bounds (the picture itself unused)."""
    return lambda dl, comp: dl.composition_freeform_shader_internal(
        s(dl, body), s(dl, helpers), dl.bounds2f_from_x_y_width_height_internal(f(dl, 0.0), f(dl, 0.0), f(dl, WIDTH),
                                                                               f(dl, 1500.0)),
        dl.color_representation_s_r_g_b_internal(), dl.dictionary_create_internal())


# As CASES, for a crop of rows 700 to 1000 of a result 1500 rows high.
CROPS = {
    "point effect sampling twice its radius below": (
        lambda dl, comp: point_effect_below(dl, comp, centre_y=1000.0), None),
    "freeform reading where its tile lies": (
        freeform("return vec4<f32>(fract(freeform_placement.screen_from_texel.y / 997.0), 0.5, 0.5, 1.0);"),
        "WGSL parse error"),
    "freeform reading its tile's clip transform under a binding of its own": (
        freeform("return vec4<f32>(fract(clip[3][1] * 7.0), 0.5, 0.5, 1.0);",
                 "@group(0) @binding(0) var<uniform> clip: mat4x4<f32>;"), "WGSL validation error"),
}


@pytest.mark.parametrize("name", sorted(CROPS))
def test_a_crop_shows_the_whole_renders_pixels(dl, ctx, name, tmp_path):
    build, refused = CROPS[name]
    graph = build(dl, composition(dl, picture(1500, 2)))
    cropped = dl.composition_crop_internal(
        graph, dl.bounds2f_from_x_y_width_height_internal(f(dl, 0.0), f(dl, 700.0), f(dl, WIDTH), f(dl, 300.0)))
    if refused is not None:
        assert_refused(refused, lambda: cropped.execute(ctx).as_composition().to_image_bytes(ctx),
                       lambda: whole_file(dl, ctx, graph, tmp_path))
        return
    shown = rgba(cropped.execute(ctx).as_composition().to_image_bytes(ctx))
    whole = rgba(whole_file(dl, ctx, graph, tmp_path))
    assert shown.shape == (300, WIDTH, 4)
    difference = np.abs(shown - whole[700:1000])
    differing = np.count_nonzero(difference.max(axis=2))
    assert differing == 0, f"{differing} pixels differ, by up to {difference.max()}/255"
