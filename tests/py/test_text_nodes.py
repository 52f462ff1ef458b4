"""Styled text from Python, end to end: a font loaded by path, styled characters made by a
stream body, a string wrapped at a width, a painter and its composition rendered to PNG."""
import io
import shutil

import numpy as np
import pytest
from PIL import Image

from text_support import DEJAVU, build_font, f32_bits, from_bits, one, patch_table_u16


def styled_text_composition(dl, font_path, text, size, origin, max_width, rgba):
    f = dl.float_constant_internal
    font = dl.font_from_path_internal(dl.string_constant_internal(font_path))
    colour = dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(*map(f, rgba)))
    style = dl.render_style_fill_only_internal(dl.fill_solid_internal(colour))
    item = dl.input_internal(dl.TypeDefinition.from_name("Character"))
    body = dl.styled_character_new_internal(item, font, f(size), style)
    chars = dl.string_to_character_list_internal(dl.string_constant_internal(text))
    styled = dl.stream_collect_internal(dl.stream_map_internal(dl.list_to_stream_internal(chars), item, body))
    string = dl.styled_string_from_characters_max_width_internal(
        styled, dl.point2f_from_components_internal(f(origin[0]), f(origin[1])), f(max_width))
    painter = dl.painter_add_styled_text_internal(dl.painter_new_internal(), string)
    return dl.composition_painter_internal(painter)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Runs the test in its own folder (fonts load relative to the working root)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_styled_text_renders_to_png_like_the_paint_pass(dl, in_tmp, tmp_path):
    shutil.copy(DEJAVU, in_tmp / "font.ttf")
    ctx = dl.Context()
    comp = styled_text_composition(dl, "font.ttf", "Hello wrapped text", 40.0, (8.0, 6.0), 220.0,
                                   (1.0, 0.2, 0.1, 1.0))
    png = comp.execute(ctx).as_composition().to_image_bytes(ctx)
    im = np.asarray(Image.open(io.BytesIO(png)).convert("RGBA")).astype(np.float64) / 255.0
    h, w = im.shape[:2]
    # The same layout drawn white through the driver's paint pass.
    chars = [[c, 0, f32_bits(40.0)] for c in "Hello wrapped text"]
    lay = one({"op": "layout", "fonts": [DEJAVU], "chars": chars, "origin": [f32_bits(8.0), f32_bits(6.0)],
               "wrap_width": f32_bits(220.0), "line_spacing": f32_bits(1.0)})
    assert len(lay["lines"]) == 3  # "Hello ", "wrapped ", "text"
    ans = one({"op": "render", "fonts": [DEJAVU], "chars": chars, "origin": [f32_bits(8.0), f32_bits(6.0)],
               "canvas": [w, h], "out": str(tmp_path / "a.f32")})
    assert "error" not in ans, ans
    alpha = np.fromfile(tmp_path / "a.f32", dtype=np.float32).reshape(ans["height"], ans["width"])[:h, :w]
    # The driver's render does not wrap (Free layout): compare the first line's band only.
    first = slice(0, int(6 + 40 * 1.17))
    hello = slice(0, int(8 + sum(from_bits(lay["glyphs"][gi][3]) * 40 for gi in lay["lines"][0][0])))
    assert np.abs(im[first, hello, 3] - alpha[first, hello]).max() <= 1.0 / 255 + 1e-6
    solid = im[..., 3] == 1.0
    assert solid.sum() > 100
    assert np.allclose(im[solid][:, :3], [1.0, 0.2, 0.1], atol=1.0 / 255 + 1e-6)
    assert im[int(6 + 40 * 1.17):, :, 3].max() > 0  # the wrapped second line is drawn


def test_a_glyph_past_the_glyph_count_fails_the_layout(dl, in_tmp):
    path = build_font(in_tmp / "short.ttf")
    patch_table_u16(path, "maxp", 4, 4)  # C maps to glyph 4, past the end
    ctx = dl.Context()
    comp = styled_text_composition(dl, "short.ttf", "AC", 20.0, (0.0, 0.0), 100.0, (0, 0, 0, 1))
    with pytest.raises(RuntimeError, match="Font glyph not found: 4"):
        comp.execute(ctx)


def test_a_font_without_tables_is_refused_when_it_loads(dl, in_tmp):
    # A valid magic and an empty table directory: refused by the font node itself, not
    # later by the layout that would shape every character to glyph 0.
    (in_tmp / "empty.ttf").write_bytes(b"\x00\x01\x00\x00" + bytes(8))
    shutil.copy(DEJAVU, in_tmp / "font.ttf")
    ctx = dl.Context()
    with pytest.raises(RuntimeError, match="^Font parsing failed$"):
        dl.font_from_path_internal(dl.string_constant_internal("empty.ttf")).execute(ctx)
    dl.font_from_path_internal(dl.string_constant_internal("font.ttf")).execute(ctx)
