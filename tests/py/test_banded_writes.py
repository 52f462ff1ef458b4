"""Pictures large enough to be written in several bands of rows (to_image_bytes), against
the same recipe rendered whole and then written: the same file, for operations that read
around their pixels over a picture moved off the pixel grid, a point effect whose square
crosses a seam, medians (their edges clamped into the picture), a displacement as far as
it states, a freeform shader in linear values turned a quarter and cropped at a fractional
place, and turned rectangles painted over the picture, scaled, flipped and cropped at a
fractional place (the layer the rectangles are drawn in is drawn once for all bands, and
must be the whole render's, pixel for pixel)."""
import math

import numpy as np
import pytest

from composition_support import composition

WIDTH, HEIGHT = 1000, 2300  # about 1000 rows a band: three bands


def picture():
    rng = np.random.default_rng(67)
    a = rng.integers(0, 256, (HEIGHT, WIDTH, 4), dtype=np.uint8)
    a[..., 3] = rng.integers(120, 256, (HEIGHT, WIDTH), dtype=np.uint8)
    return a


def f(dl, v):
    return dl.float_constant_internal(v)


def s(dl, text):
    return dl.string_constant_internal(text)


def moved(dl, comp, transform):
    return dl.composition_transform_internal(comp, transform)


def half_pixel(dl):
    return dl.transform2_translation_internal(dl.transform2_identity_internal(),
                                              dl.vector2f_from_components_internal(f(dl, 0.5), f(dl, 0.5)))


def small_turn(dl):
    return dl.transform2_rotate_internal(dl.transform2_identity_internal(), f(dl, 0.02))


def freeform_turned(dl, comp):
    linear = dl.color_representation_from_color_profile_and_pixel_encoding_internal(
        dl.color_profile_s_r_g_b_internal(), dl.pixel_encoding_linear_internal())
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(dl, 0.0), f(dl, 0.0), f(dl, 1200.0), f(dl, 900.0))
    drawn = dl.composition_freeform_shader_internal(
        s(dl, "return vec4<f32>(fract(canvas_position.x * 0.013), fract(canvas_position.y * 0.021), 0.5, 0.9);"),
        s(dl, ""), bounds, linear, dl.dictionary_create_internal())
    turned = moved(dl, drawn, dl.transform2_rotate_internal(dl.transform2_identity_internal(), f(dl, math.pi / 2)))
    return dl.composition_crop_internal(
        turned, dl.bounds2f_from_x_y_width_height_internal(f(dl, -890.3), f(dl, 10.7), f(dl, 880.4), f(dl, 1180.6)))


def wide_picture(dl):
    """A 2000 x 1300 picture: the painted layer over it, scaled, is drawn in pieces of rows."""
    rng = np.random.default_rng(67)
    a = rng.integers(0, 256, (1300, 2000, 4), dtype=np.uint8)
    a[..., 3] = rng.integers(120, 256, (1300, 2000), dtype=np.uint8)
    return composition(dl, a)


def painted_scaled_flipped_cropped(dl, seed, count):
    """`count` turned rectangles (every other one outlined) painted over the wide picture,
    scaled by 1.5, flipped and cropped at a fractional place."""
    rng = np.random.default_rng(seed)
    painter = dl.painter_new_internal()
    for k in range(count):
        fill = dl.fill_solid_internal(dl.profiled_color_from_srgb_hex_internal(
            s(dl, "#%02X%02X%02X" % tuple(rng.integers(0, 256, 3)))))
        style = dl.render_style_fill_only_internal(fill)
        if k % 2:
            brush = dl.brush_solid_internal(dl.profiled_color_from_srgb_hex_internal(s(dl, "#102030")),
                                            f(dl, rng.uniform(1, 4)))
            style = dl.render_style_brush_and_fill_internal(brush, fill)
        x, y, width, height, turn = (rng.uniform(0, 2000), rng.uniform(0, 1300), rng.uniform(20, 600),
                                     rng.uniform(20, 400), rng.uniform(0, 3))
        painter = dl.painter_add_rectangle_with_render_style_internal(
            painter, dl.point2f_from_components_internal(f(dl, x), f(dl, y)),
            dl.vector2f_from_components_internal(f(dl, width), f(dl, height)), f(dl, turn), style,
            dl.object_to_list_internal(dl.transform2_identity_internal()))
    identity = dl.transform2_identity_internal()
    painted = dl.composition_blend_alpha_internal(dl.composition_painter_internal(painter), wide_picture(dl), identity)
    scaled = moved(dl, painted, dl.transform2_scale_internal(identity, dl.vector2f_from_components_internal(
        f(dl, 1.5), f(dl, 1.5))))
    return dl.composition_crop_internal(dl.composition_flip_vertical_internal(scaled),
                                        dl.bounds2f_from_x_y_width_height_internal(f(dl, 10.3), f(dl, 7.6),
                                                                                   f(dl, 2800.5), f(dl, 1900.4)))


CASES = {
    "maximum over a picture moved by half a pixel":
        lambda dl, comp, rep: dl.composition_morphological_max_internal(moved(dl, comp, half_pixel(dl)),
                                                                        dl.int_constant_internal(3)),
    "minimum over a picture turned a little":
        lambda dl, comp, rep: dl.composition_morphological_min_internal(moved(dl, comp, small_turn(dl)),
                                                                        dl.int_constant_internal(2)),
    "pixelate over a picture turned a little":
        lambda dl, comp, rep: dl.composition_pixelate_internal(moved(dl, comp, small_turn(dl)),
                                                               dl.int_constant_internal(7)),
    "median of 9 x 9 across the seams, its edges the nearest pixels":
        lambda dl, comp, rep: dl.composition_median_internal(comp, dl.int_constant_internal(5)),
    "median over a picture moved by half a pixel":
        lambda dl, comp, rep: dl.composition_median_internal(moved(dl, comp, half_pixel(dl)),
                                                             dl.int_constant_internal(3)),
    "median over a picture turned a little":
        lambda dl, comp, rep: dl.composition_median_internal(moved(dl, comp, small_turn(dl)),
                                                             dl.int_constant_internal(2)),
    "displacement 8 below, as far as it states":
        lambda dl, comp, rep: dl.composition_spacial_effect_shader_internal(
            moved(dl, comp, half_pixel(dl)), s(dl, "return sample(position + vec2<f32>(0.0, 8.0));"), s(dl, ""),
            f(dl, 8.0), dl.dictionary_create_internal(), rep),
    "point effect sampling 9 pixels away across a seam":
        lambda dl, comp, rep: dl.composition_point_effect_shader_internal(
            moved(dl, comp, half_pixel(dl)), s(dl, "return sample(position - vec2<f32>(0.0, 9.0));"), s(dl, ""),
            dl.point2f_from_components_internal(f(dl, 500.0), f(dl, 1000.0)), f(dl, 120.0),
            dl.dictionary_create_internal(), rep),
    "freeform in linear values turned a quarter and cropped": lambda dl, comp, rep: freeform_turned(dl, comp),
    "6 turned rectangles over a picture, scaled, flipped and cropped":
        lambda dl, comp, rep: painted_scaled_flipped_cropped(dl, 1, 6),
    "60 turned rectangles over a picture, scaled, flipped and cropped":
        lambda dl, comp, rep: painted_scaled_flipped_cropped(dl, 0, 60),
}


@pytest.fixture(scope="module")
def source(dl):
    comp = composition(dl, picture())
    return comp, dl.composition_color_representation_internal(comp)


@pytest.mark.parametrize("name", sorted(CASES))
def test_banded_write_is_the_whole_renders_file(dl, ctx, source, name, tmp_path):
    comp, rep = source
    graph = CASES[name](dl, comp, rep)
    banded = graph.execute(ctx).as_composition().to_image_bytes(ctx)
    whole = tmp_path / "whole.png"
    dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(graph)),
                                   s(dl, str(whole))).execute(ctx)
    assert banded == whole.read_bytes()
