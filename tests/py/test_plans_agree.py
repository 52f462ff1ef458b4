"""A result's pixels do not depend on the region asked of it: written in bands of rows
(to_image_bytes: about 8 MiB of the file's rows a band, three bands here) or cropped to
whole pixels at odd rows and columns, a result shows exactly the pixels of its whole
render there.

Shader derivatives (dpdx, dpdy, fwidth) are differences across 2 x 2 quads of the pixels
drawn: a colour step, a point effect, a spatial effect and a freeform shader returning
derivatives agree in every plan. So do the anti-aliased edges of a painter (turned
rectangles, ellipses and curved paths, filled and outlined, one with a custom fill that
takes derivatives), the ends of a dashed brush's dashes, painters far from the origin or
covering more than one texture can show (seen through a window) and freeform shaders
turned and placed between pixels, some covering more than one texture can show, cropped
at many rectangles.

A colour step over a blurred picture turned by 180 degrees or flipped top to bottom, then
scaled, shows the whole render's pixels in every one-row crop and at odd rectangles.

Each result is written in bands or cropped before it is rendered whole: the whole
render's results in the texture cache would serve the bands and crops."""
import io
import math

import numpy as np
import pytest
from PIL import Image

from composition_support import composition

WIDTH, HEIGHT = 1000, 2300  # about 1000 rows a band: three bands
# Crops (x, y, width, height) starting and ending on odd rows and columns, and one on even.
CROPS = [(0, 301, WIDTH, 400), (17, 33, 300, 301), (301, 1, 400, 199), (2, 1200, 604, 50)]


def f(dl, v):
    return dl.float_constant_internal(float(v))


def s(dl, text):
    return dl.string_constant_internal(text)


def picture(seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (HEIGHT, WIDTH, 4), dtype=np.uint8)
    a[..., 3] = 255
    return a


def decoded(data):
    return np.asarray(Image.open(io.BytesIO(data)))


def written(ctx, graph):
    return graph.execute(ctx).as_composition().to_image_bytes(ctx)


def whole_render(dl, ctx, graph, tmp_path):
    """The file of the result rendered whole, then written."""
    path = tmp_path / "whole.png"
    dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(graph)),
                                   s(dl, str(path))).execute(ctx)
    return path.read_bytes()


def crop(dl, graph, x, y, width, height):
    return dl.composition_crop_internal(
        graph, dl.bounds2f_from_x_y_width_height_internal(f(dl, x), f(dl, y), f(dl, width), f(dl, height)))


def whole_pixels(dl, ctx, graph):
    """The whole pixels of the result: x, y, width and height of its file."""
    b = dl.composition_bounds_internal(graph).execute(ctx).as_bounds2f()
    x, y = math.floor(b.x), math.floor(b.y)
    return x, y, math.ceil(b.x + b.width) - x, math.ceil(b.y + b.height) - y


def origin(dl, ctx, graph):
    """The result's first whole pixel: where row and column 0 of its file lie."""
    return whole_pixels(dl, ctx, graph)[:2]


def crops_differ(dl, ctx, graph, rects):
    """Each crop of `graph` written, then the whole render: the crops (with the number of
    their pixels that differ from the same pixels of the whole render) that differ."""
    cropped = [decoded(written(ctx, crop(dl, graph, *rect))) for rect in rects]
    whole = decoded(written(ctx, graph))
    x0, y0 = origin(dl, ctx, graph)
    differing = []
    for (x, y, width, height), got in zip(rects, cropped):
        expected = whole[y - y0:y - y0 + height, x - x0:x - x0 + width]
        assert got.shape == expected.shape
        count = int((got != expected).any(axis=-1).sum())
        if count:
            differing.append(((x, y, width, height), count))
    return differing


def colour_step(dl, comp, rep):
    return dl.composition_color_transformer_shader_internal(
        comp, s(dl, "return vec4<f32>(abs(dpdy(input.rgb)) * 4.0 + abs(dpdxFine(input.rgb)), 1.0);"), s(dl, ""),
        rep, rep, dl.dictionary_create_internal())


def point_effect(dl, comp, rep):
    return dl.composition_point_effect_shader_internal(
        comp, s(dl, "return vec4<f32>(slope(sample(position).rgb), 1.0);"),
        s(dl, "fn slope(c: vec3<f32>) -> vec3<f32> { return abs(dpdy(c)) + abs(dpdx(c)); }"),
        dl.point2f_from_components_internal(f(dl, 480), f(dl, 1100)), f(dl, 400), dl.dictionary_create_internal(), rep)


def spatial_effect(dl, comp, rep):
    return dl.composition_spacial_effect_shader_internal(
        comp, s(dl, "let c = sample(position + vec2<f32>(0.0, 1.0)); return vec4<f32>(fwidth(c.rgb) * 2.0, 1.0);"),
        s(dl, ""), f(dl, 1.0), dl.dictionary_create_internal(), rep)


def freeform(dl, comp, rep):
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 0), f(dl, 0), f(dl, WIDTH), f(dl, HEIGHT))
    return dl.composition_freeform_shader_internal(
        s(dl, "return vec4<f32>(dpdy(floor(canvas_position.y * 0.5)), dpdx(floor(canvas_position.x * 0.5)), "
              "0.5, 1.0);"), s(dl, ""), bounds, rep, dl.dictionary_create_internal())


DERIVATIVES = {
    "colour step": colour_step,
    "point effect": point_effect,
    "spatial effect": spatial_effect,
    "freeform shader": freeform,
}


@pytest.mark.parametrize("name", sorted(DERIVATIVES))
def test_derivatives_are_the_whole_renders_in_bands_and_crops(dl, ctx, name, tmp_path):
    comp = composition(dl, picture(sorted(DERIVATIVES).index(name)))
    graph = DERIVATIVES[name](dl, comp, dl.composition_color_representation_internal(comp))
    banded = written(ctx, graph)
    assert crops_differ(dl, ctx, graph, CROPS) == []
    assert banded == whole_render(dl, ctx, graph, tmp_path)


def painter_recipe(dl, seed, count=14, width=700, height=500):
    """`count` illustrations: turned rectangles, ellipses and curved paths, filled,
    outlined or both, in colours with alpha; the last one filled by code that takes
    derivatives."""
    rng = np.random.default_rng(seed)
    identity = dl.object_to_list_internal(dl.transform2_identity_internal())

    def colour(alpha=None):
        values = tuple(rng.integers(0, 256, 3)) + ((alpha,) if alpha is not None else (int(rng.integers(60, 256)),))
        return dl.profiled_color_from_srgb_hex_internal(s(dl, "#%02X%02X%02X%02X" % values))

    def point():
        return dl.point2f_from_components_internal(f(dl, rng.uniform(0, width)), f(dl, rng.uniform(0, height)))

    def size():
        return dl.vector2f_from_components_internal(f(dl, rng.uniform(5, 300)), f(dl, rng.uniform(2, 200)))

    painter = dl.painter_new_internal()
    for k in range(count):
        fill = dl.fill_solid_internal(colour())
        if k == count - 1:
            fill = dl.fill_custom_internal(
                s(dl, "let d = fwidth(canvas_position.x * 0.37) + abs(dpdy(canvas_position.y * 0.21));"
                      "return vec4<f32>(fract(d * 7.0), 0.5, 0.25, 1.0);"), s(dl, ""), dl.dictionary_create_internal())
        brush = dl.brush_solid_internal(colour(0xC0), f(dl, rng.uniform(0.3, 3)))
        style = [dl.render_style_fill_only_internal(fill), dl.render_style_brush_and_fill_internal(brush, fill),
                 dl.render_style_brush_only_internal(brush)][k % 3]
        if k % 3 == 0:
            painter = dl.painter_add_rectangle_with_render_style_internal(painter, point(), size(),
                                                                          f(dl, rng.uniform(0, 3)), style, identity)
        elif k % 3 == 1:
            painter = dl.painter_add_ellipse_with_render_style_internal(painter, point(), size(),
                                                                        f(dl, rng.uniform(0, 3)), style, identity)
        else:
            path = dl.path_move_to_point_internal(dl.path_new_internal(), point())
            for _ in range(4):
                path = dl.path_quadratic_bezier_to_point_internal(path, point(), point())
            painter = dl.painter_add_path_with_render_style_internal(painter, path, style, identity)
    return dl.composition_painter_internal(painter)


def turned_freeform(dl):
    """A freeform shader over a rectangle between pixels, turned a little: its edges are
    anti-aliased."""
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 40.3), f(dl, 20.7), f(dl, 500.2), f(dl, 380.45))
    drawn = dl.composition_freeform_shader_internal(
        s(dl, "return vec4<f32>(fract(canvas_position.x * 0.013), fract(canvas_position.y * 0.021), 0.5, 0.9);"),
        s(dl, ""), bounds, dl.color_representation_s_r_g_b_internal(), dl.dictionary_create_internal())
    return dl.composition_transform_internal(
        drawn, dl.transform2_rotate_internal(dl.transform2_identity_internal(), f(dl, 0.3)))


def window(dl, graph, x):
    """An 800 x 600 window of `graph` from (x - 100, -150): a painter's result reaches from
    the origin to the painter, too wide for one texture when the painter lies far out."""
    return crop(dl, graph, x - 100, -150, 800, 600)


def dashed_path(dl, x):
    """A curved path starting at (x, 30), stroked by a dashed brush, seen through a window:
    its dashes' ends cross the stroke at every angle."""
    rng = np.random.default_rng(3)

    def point():
        return dl.point2f_from_components_internal(f(dl, x + rng.uniform(0, 600)), f(dl, rng.uniform(0, 400)))

    path = dl.path_move_to_point_internal(dl.path_new_internal(), dl.point2f_from_components_internal(
        f(dl, x), f(dl, 30)))
    for _ in range(5):
        path = dl.path_quadratic_bezier_to_point_internal(path, point(), point())
    brush = dl.brush_dashed_internal(dl.profiled_color_from_srgb_hex_internal(s(dl, "#E03010FF")), f(dl, 7.3),
                                     dl.profiled_color_from_srgb_hex_internal(s(dl, "#10C0F0FF")), f(dl, 4.1),
                                     f(dl, 3.5))
    return window(dl, dl.composition_painter_internal(dl.painter_add_path_with_render_style_internal(
        dl.painter_new_internal(), path, dl.render_style_brush_only_internal(brush),
        dl.object_to_list_internal(dl.transform2_identity_internal()))), x)


def with_rectangle(dl, painter, x, y, width, height, angle, colour="#3366CCFF"):
    """`painter` with a solid rectangle about (x, y), turned by `angle`."""
    fill = dl.fill_solid_internal(dl.profiled_color_from_srgb_hex_internal(s(dl, colour)))
    return dl.painter_add_rectangle_with_render_style_internal(
        painter, dl.point2f_from_components_internal(f(dl, x), f(dl, y)),
        dl.vector2f_from_components_internal(f(dl, width), f(dl, height)), f(dl, angle),
        dl.render_style_fill_only_internal(fill), dl.object_to_list_internal(dl.transform2_identity_internal()))


def turned_rectangle(dl, x):
    """A solid rectangle at (x, 40), turned 0.3 rad, seen through a window: anti-aliased
    edges at every row."""
    return window(dl, dl.composition_painter_internal(with_rectangle(dl, dl.painter_new_internal(), x, 40, 500, 300,
                                                                     0.3)), x)


def turned_rectangle_and_dot(dl, x, y):
    """The turned rectangle near the origin, and a 2 x 2 dot at (x, y) in the same painter:
    the painter covers more than one texture can show, the window does not."""
    painter = with_rectangle(dl, dl.painter_new_internal(), 40, 40, 500, 300, 0.3)
    return window(dl, dl.composition_painter_internal(with_rectangle(dl, painter, x, y, 2, 2, 0.0, "#CC3300FF")),
                  40)


def wide_path(dl, brush):
    """A curved path from (0, 300) to (30 000, 300), stroked by `brush`."""
    rng = np.random.default_rng(5)

    def point(x, y):
        return dl.point2f_from_components_internal(f(dl, x), f(dl, y))

    path = dl.path_move_to_point_internal(dl.path_new_internal(), point(0, 300))
    for k in range(10):
        path = dl.path_quadratic_bezier_to_point_internal(path, point(k * 3000 + 1500, rng.uniform(0, 600)),
                                                          point(k * 3000 + 3000, rng.uniform(0, 600)))
    return dl.composition_painter_internal(dl.painter_add_path_with_render_style_internal(
        dl.painter_new_internal(), path, dl.render_style_brush_only_internal(brush),
        dl.object_to_list_internal(dl.transform2_identity_internal())))


def solid_wide_path(dl):
    brush = dl.brush_solid_internal(dl.profiled_color_from_srgb_hex_internal(s(dl, "#E03010FF")), f(dl, 2.7))
    return wide_path(dl, brush)


def dashed_wide_path(dl):
    brush = dl.brush_dashed_internal(dl.profiled_color_from_srgb_hex_internal(s(dl, "#E03010FF")), f(dl, 7.3),
                                     dl.profiled_color_from_srgb_hex_internal(s(dl, "#10C0F0FF")), f(dl, 4.1),
                                     f(dl, 3.5))
    return wide_path(dl, brush)


def wide_rectangle(dl):
    """A rectangle 30 000 px long about (0, 100), turned 0.02 rad."""
    return dl.composition_painter_internal(with_rectangle(dl, dl.painter_new_internal(), 0, 100, 30000, 400, 0.02))


def wide_freeform(dl, angle, x, body=None):
    """A freeform shader over a rectangle 30 000 px long between pixels, turned by `angle`,
    seen through an 800 x 600 window from (x - 100) where the turn has taken it: the
    quad's edges cross the window, its far corners more than one texture away."""
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 40.3), f(dl, 20.7), f(dl, 30000), f(dl, 380.45))
    body = body or "return vec4<f32>(fract(canvas_position.x * 0.013), fract(canvas_position.y * 0.021), 0.5, 0.9);"
    drawn = dl.composition_transform_internal(
        dl.composition_freeform_shader_internal(s(dl, body), s(dl, ""), bounds,
                                                dl.color_representation_s_r_g_b_internal(),
                                                dl.dictionary_create_internal()),
        dl.transform2_rotate_internal(dl.transform2_identity_internal(), f(dl, angle)))
    return crop(dl, drawn, x - 100, x * math.sin(angle) - 150, 800, 600)


EDGES = {
    "painter 1": lambda dl: painter_recipe(dl, 1),
    "painter 2": lambda dl: painter_recipe(dl, 2),
    "turned freeform": turned_freeform,
    "dashed path at 9010": lambda dl: dashed_path(dl, 9010),
    "dashed path at 20010": lambda dl: dashed_path(dl, 20010),
    "turned rectangle at 70000": lambda dl: turned_rectangle(dl, 70000),
    "turned rectangle at -250000": lambda dl: turned_rectangle(dl, -250000),
}

# Painters covering more than one texture can show, seen through a window that one
# texture shows: a pixel's edge samples do not depend on the window or crop asked.
WIDE_PAINTERS = {
    "turned rectangle and a dot at x 30000": lambda dl: turned_rectangle_and_dot(dl, 30000, 100),
    "turned rectangle and a dot at y 17001": lambda dl: turned_rectangle_and_dot(dl, 100, 17001),
    "rectangle over 30000 px at 1300": lambda dl: window(dl, wide_rectangle(dl), 1300),
    "rectangle over 30000 px at 9000": lambda dl: window(dl, wide_rectangle(dl), 9000),
    "curved path over 30000 px at 16300": lambda dl: window(dl, solid_wide_path(dl), 16300),
    "dashed path over 30000 px at 16300": lambda dl: window(dl, dashed_wide_path(dl), 16300),
    "dashed path over 30000 px at 25000": lambda dl: window(dl, dashed_wide_path(dl), 25000),
}


# Freeform shaders covering more than one texture can show, seen through a window that one
# texture shows: the same edge samples in every crop, and quads for derivatives that pair
# the same pixels.
WIDE_FREEFORMS = {
    "turned 0.01 at 300": lambda dl: wide_freeform(dl, 0.01, 300),
    "turned 0.05 at 5000": lambda dl: wide_freeform(dl, 0.05, 5000),
    "turned 0.2 at 14000": lambda dl: wide_freeform(dl, 0.2, 14000),
    "turned -0.03 at 21000": lambda dl: wide_freeform(dl, -0.03, 21000),
    "turned 0.05 at 16300, taking derivatives": lambda dl: wide_freeform(
        dl, 0.05, 16300, "return vec4<f32>(dpdy(floor(canvas_position.y * 0.5)), "
                         "dpdx(floor(canvas_position.x * 0.5)), 0.5, 1.0);"),
}


def random_crops_differ(dl, ctx, graph, seed):
    """40 random crops of the result's whole pixels, at least 3 x 3: those that differ."""
    x0, y0, width, height = whole_pixels(dl, ctx, graph)
    rng = np.random.default_rng(seed)
    rects = []
    for _ in range(40):
        x, y = int(rng.integers(0, width - 3)), int(rng.integers(0, height - 3))
        rects.append((x0 + x, y0 + y, int(rng.integers(3, width - x + 1)), int(rng.integers(3, height - y + 1))))
    return crops_differ(dl, ctx, graph, rects)


@pytest.mark.parametrize("name", sorted(EDGES))
def test_edges_are_the_whole_renders_in_crops(dl, ctx, name):
    assert random_crops_differ(dl, ctx, EDGES[name](dl), sorted(EDGES).index(name)) == []


@pytest.mark.parametrize("name", sorted(WIDE_PAINTERS))
def test_painters_wider_than_a_texture_are_the_whole_renders_in_crops(dl, ctx, name):
    assert random_crops_differ(dl, ctx, WIDE_PAINTERS[name](dl), sorted(WIDE_PAINTERS).index(name)) == []


@pytest.mark.parametrize("name", sorted(WIDE_FREEFORMS))
def test_freeform_shaders_wider_than_a_texture_are_the_whole_renders_in_crops(dl, ctx, name):
    assert random_crops_differ(dl, ctx, WIDE_FREEFORMS[name](dl), sorted(WIDE_FREEFORMS).index(name)) == []


@pytest.mark.parametrize("turn", ["composition_rotate180_internal", "composition_flip_vertical_internal"])
def test_colour_steps_over_turned_pictures_scaled_are_the_whole_renders_in_crops(dl, ctx, turn):
    """The step runs over the blurred picture's texels turned over; the scale places its
    pixels so that each reads the texel beyond the far end of its turned area, which a crop's
    step renders as the whole render's does."""
    blurred = dl.composition_gaussian_blur_internal(composition(dl, picture(7)[:60, :80]), f(dl, 1.0))
    exposed = dl.composition_exposure_adjust_internal(getattr(dl, turn)(blurred), f(dl, 0.3))
    scale = dl.transform2_scale_internal(dl.transform2_identity_internal(),
                                         dl.vector2f_from_components_internal(f(dl, 2.2), f(dl, 2.2)))
    graph = dl.composition_transform_internal(exposed, scale)
    x0, y0, width, height = whole_pixels(dl, ctx, graph)
    rects = [(x0, y0 + row, width, 1) for row in range(height)]
    rects += [(x0 + 17, y0 + 31, 101, 77), (x0 + 3, y0 + 1, width - 3, 3), (x0 + 40, y0 + 40, 1, 1)]
    assert crops_differ(dl, ctx, graph, rects) == []
