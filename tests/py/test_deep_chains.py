"""Long chains of composition, painter and sequence nodes, as an animation or an editing
history builds them: each family a few thousand nodes deep, executed and rendered, its
result checked against what the chain means (an identity step repeated, a picture drawn
over itself, a known duration). Their cost per node is bench/deep_chain_bench.py's."""
import io

import numpy as np
import pytest
from PIL import Image

from composition_support import composition, pixels, png

DEPTH = 3000


def picture():
    a = np.random.default_rng(5).integers(0, 256, (6, 7, 4), dtype=np.uint8)
    a[..., 3] = 255
    return a


def repeated(step, g, n=DEPTH):
    for _ in range(n):
        g = step(g)
    return g


# (kind, one step over g, largest difference from the picture per channel). The colour
# steps are fused into passes that each store their result in a half-float texture: the
# rounding of every pass adds up along the chain.
CHAINS = [
    ("flip", lambda dl, src, g: dl.composition_flip_horizontal_internal(g), 0),
    ("brightness 0", lambda dl, src, g: dl.composition_brightness_adjust_internal(g, dl.float_constant_internal(0.0)),
     10),
    ("opacity 1", lambda dl, src, g: dl.composition_opacity_scale_internal(g, dl.float_constant_internal(1.0)), 0),
    ("transform by (0, 0)", lambda dl, src, g: dl.composition_transform_internal(
        g, dl.transform2_translation_internal(dl.transform2_identity_internal(), dl.vector2f_from_components_internal(
            dl.float_constant_internal(0.0), dl.float_constant_internal(0.0)))), 0),
    ("opaque picture over", lambda dl, src, g: dl.composition_blend_alpha_internal(
        src, g, dl.transform2_identity_internal()), 2),
]


@pytest.mark.parametrize("kind, step, tolerance", CHAINS, ids=[c[0] for c in CHAINS])
def test_a_long_chain_of_identity_steps_renders_the_picture(dl, ctx, kind, step, tolerance):
    a = picture()
    src = composition(dl, a)
    got = pixels(ctx, repeated(lambda g: step(dl, src, g), src))
    assert got.shape == a.shape
    assert np.abs(got - a.astype(np.int32)).max() <= tolerance


def test_the_bounds_of_a_deep_transform_chain(dl, run):
    f = dl.float_constant_internal
    step = dl.transform2_translation_internal(dl.transform2_identity_internal(),
                                              dl.vector2f_from_components_internal(f(1.0), f(0.0)))
    g = repeated(lambda g: dl.composition_transform_internal(g, step), composition(dl, picture()), 20_000)
    b = run(dl.composition_bounds_internal(g)).as_bounds2f()
    assert (b.x, b.y, b.width, b.height) == (0, 0, 20_007, 6)  # a transform's bounds hold the origin


def test_a_painter_with_thousands_of_rectangles(dl, ctx):
    f = dl.float_constant_internal
    fill = dl.render_style_fill_only_internal(dl.fill_solid_internal(
        dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal("#FFFFFF"))))
    once = dl.object_to_list_internal(dl.transform2_identity_internal())
    unit = dl.vector2f_from_components_internal(f(1.0), f(1.0))
    p = dl.painter_new_internal()
    # Every other cell of a 60 x 50 grid: a checkerboard of 1 500 squares, each placed by
    # its centre.
    for y in range(50):
        for x in range(y % 2, 60, 2):
            centre = dl.point2f_from_components_internal(f(x + 0.5), f(y + 0.5))
            p = dl.painter_add_rectangle_with_render_style_internal(p, centre, unit, f(0.0), fill, once)
    data = dl.composition_painter_internal(p).execute(ctx).as_composition().to_image_bytes(ctx)
    alpha = np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))[..., 3].astype(np.int32)
    expected = np.zeros(alpha.shape, np.int32)
    expected[:50, :60] = ((np.arange(60)[None, :] + np.arange(50)[:, None]) % 2 == 0) * 255
    assert alpha.shape >= (50, 60)
    assert np.abs(alpha - expected).max() <= 2


def test_a_long_chain_of_joined_stills(dl, run):
    f = dl.float_constant_internal
    still = dl.sequence_from_composition_and_duration_internal(composition(dl, picture()), f(0.25))
    joined = repeated(lambda g: dl.sequence_concatenate_internal(g, still), still, 20_000)
    assert run(dl.sequence_duration_internal(joined)).as_float() == 0.25 * 20_001  # exact in f32
