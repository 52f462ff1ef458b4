"""Pictures large enough to be written in several bands of rows (to_image_bytes), against
the same recipe rendered whole and then written: the same file, for operations that read
around their pixels over a picture moved off the pixel grid, a point effect whose square
crosses a seam, a displacement as far as it states, and a freeform shader in linear values
turned a quarter and cropped at a fractional place."""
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
