"""ProfiledColor.to_xyza and to_oklaba: the colour converted on the CPU, as four floats."""
import numpy as np
import pytest


def colour_of(dl, ctx, hex_text):
    graph = dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal(hex_text))
    return graph.execute(ctx).as_profiled_color()


def test_white_in_oklab_and_xyz(dl, ctx):
    white = colour_of(dl, ctx, "#FFFFFF")
    lab = white.to_oklaba(ctx)
    assert isinstance(lab, tuple) and len(lab) == 4 and all(isinstance(v, float) for v in lab)
    np.testing.assert_allclose(lab, (1.0, 0.0, 0.0, 1.0), atol=1e-3)
    assert white.to_xyza(context=ctx)[1] == pytest.approx(1.0, abs=1e-3)


def test_oklab_against_colour_science(dl, ctx):
    import colour
    rgb = np.array([0x33, 0x80, 0xCC]) / 255.0
    expected = colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(rgb))
    got = colour_of(dl, ctx, "#3380CC").to_oklaba(ctx)
    np.testing.assert_allclose(got[:3], expected, atol=5e-3)
    assert got[3] == 1.0


def test_a_context_is_required(dl, ctx):
    with pytest.raises(TypeError):
        colour_of(dl, ctx, "#000000").to_xyza(3)
