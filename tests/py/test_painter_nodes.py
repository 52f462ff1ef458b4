"""Painters built with the drawing nodes, read back through the composition nodes: their
bounds, and their pixels against Pillow (2/255)."""
import io
import math

import numpy as np
import pytest
from PIL import Image


@pytest.fixture
def n(dl):
    class Nodes:
        f = staticmethod(dl.float_constant_internal)

        def point(self, x, y):
            return dl.point2f_from_components_internal(self.f(x), self.f(y))

        def vector(self, x, y):
            return dl.vector2f_from_components_internal(self.f(x), self.f(y))

        def srgb(self, text):
            return dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal(text))

        def instances(self, *transforms):
            items = dl.object_to_list_internal(transforms[0])
            for t in transforms[1:]:
                items = dl.list_append_internal(items, t)
            return items

        def moved(self, x, y):
            return dl.transform2_translation_internal(dl.transform2_identity_internal(), self.vector(x, y))

    return Nodes()


def xywh(b):
    return (b.x, b.y, b.width, b.height)


def rectangle(dl, n, style, rotation=0.0, instances=None):
    return dl.painter_add_rectangle_with_render_style_internal(
        dl.painter_new_internal(), n.point(10, 10), n.vector(4, 2), n.f(rotation), style,
        instances or n.instances(dl.transform2_identity_internal()))


def bounds(dl, run, painter):
    return xywh(run(dl.composition_bounds_internal(dl.composition_painter_internal(painter))).as_bounds2f())


def test_bounds_always_hold_the_origin(dl, run, n):
    fill = dl.render_style_fill_only_internal(dl.fill_solid_internal(n.srgb("#3366CC")))
    assert bounds(dl, run, rectangle(dl, n, fill)) == (0, 0, 12, 11)
    brush = dl.brush_solid_internal(n.srgb("#000000"), n.f(1))
    both = dl.render_style_brush_and_fill_internal(brush, dl.fill_solid_internal(n.srgb("#3366CC")))
    assert bounds(dl, run, rectangle(dl, n, both)) == (0, 0, 13, 12)
    turned = bounds(dl, run, rectangle(dl, n, fill, rotation=math.pi / 2))
    assert turned[2] == pytest.approx(11, abs=1e-5) and turned[3] == pytest.approx(12, abs=1e-5)
    assert bounds(dl, run, rectangle(dl, n, dl.render_style_set_eraser_internal(fill))) == (0, 0, 0, 0)
    twice = rectangle(dl, n, fill, instances=n.instances(n.moved(0, 0), n.moved(100, 0)))
    assert bounds(dl, run, twice) == (0, 0, 112, 11)


def test_the_first_wrong_port_is_reported(dl, ctx, n):
    fill = dl.render_style_fill_only_internal(dl.fill_solid_internal(n.srgb("#3366CC")))
    bad = dl.painter_add_rectangle_with_render_style_internal(
        dl.painter_new_internal(), n.point(1, 1), n.vector(1, 1), dl.int_constant_internal(0), fill,
        n.instances(dl.transform2_identity_internal()))
    with pytest.raises(RuntimeError, match="expected type Float"):
        bad.execute(ctx)


def pixels(dl, ctx, painter):
    data = dl.composition_painter_internal(painter).execute(ctx).as_composition().to_image_bytes(ctx)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA")).astype(int)


def test_solid_fill_and_dashed_brush_pixels(dl, ctx, n):
    fill = dl.render_style_fill_only_internal(dl.fill_solid_internal(n.srgb("#3366CC")))
    img = pixels(dl, ctx, rectangle(dl, n, fill))
    assert np.abs(img[10, 10] - [0x33, 0x66, 0xCC, 255]).max() <= 2
    assert img[2, 2][3] == 0

    # Colour 2 for the first 5 units of every 15, colour 1 for the next 10.
    dashed = dl.brush_dashed_internal(n.srgb("#FF0000"), n.f(10), n.srgb("#00FF00"), n.f(5), n.f(3))
    path = dl.path_line_to_point_internal(dl.path_move_to_point_internal(dl.path_new_internal(), n.point(0, 10)),
                                          n.point(60, 10))
    painter = dl.painter_add_path_with_render_style_internal(
        dl.painter_new_internal(), path, dl.render_style_brush_only_internal(dashed),
        n.instances(dl.transform2_identity_internal()))
    img = pixels(dl, ctx, painter)
    green, red = [0, 255, 0, 255], [255, 0, 0, 255]
    # The brush widens the bounds by its radius: pixel column 0 is x = -3.
    for x, want in ((2, green), (10, red), (17, green), (25, red), (32, green)):
        assert np.abs(img[10, x + 3] - want).max() <= 2, (x, img[10, x + 3])
