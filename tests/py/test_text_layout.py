"""Styled text layout: glyph positions recomputed in numpy float32 from our own shaping
output and fontTools' metrics, following the placement rules step by step."""
import numpy as np
import pytest

from text_support import DEJAVU, LOHIT_DEVA, build_font, f32, f32_bits, from_bits, one

import fontTools
from fontTools.ttLib import TTFont  # noqa: E402

WORDS = "Typesetting AVATAR office, wave; naïve — कक्षा 12 % fin"


def metrics_em(path):
    tt = TTFont(path)
    os2, hhea = tt["OS/2"], tt["hhea"]
    if os2.fsSelection & 0x80:
        a, d, g = os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap
    else:
        a, d, g = hhea.ascent, hhea.descent, hhea.lineGap
    s = f32(1) / f32(tt["head"].unitsPerEm)
    return f32(a) * s, -(f32(d) * s), f32(g) * s


def layout(fonts, chars, origin, wrap, spacing):
    return one({"op": "layout", "fonts": fonts, "chars": [[t, fi, f32_bits(s)] for t, fi, s in chars],
                "origin": [f32_bits(origin[0]), f32_bits(origin[1])],
                "wrap_width": None if wrap is None else f32_bits(wrap), "line_spacing": f32_bits(spacing)})


def check_placement(fonts, chars, origin, spacing, ans):
    """Recomputes line metrics and every translation in float32 from the driver's glyphs."""
    metrics = [metrics_em(p) for p in fonts]
    glyphs = ans["glyphs"]
    placed = iter(ans["placed"])
    top = f32(origin[1])
    for line in ans["lines"]:
        idx, asc, desc, lead, line_top = line
        assert from_bits(line_top) == top
        # Maxima from 0 over the line's glyphs (a line ended by a newline also counts it).
        want = [f32(0)] * 3
        for gi in idx:
            _, fi, size = chars[glyphs[gi][0]]
            for k in range(3):
                want[k] = max(want[k], metrics[fi][k] * f32(size))
        got = [from_bits(asc), from_bits(desc), from_bits(lead)]
        assert all(g >= w for g, w in zip(got, want))
        if idx:
            baseline = top + got[0]
            pen = f32(origin[0])
            for gi in idx:
                ci, gid, cluster, xa, ya, xo, yo = glyphs[gi]
                _, fi, size = chars[ci]
                s = f32(size)
                tx = pen + s * from_bits(xo)
                ty = baseline - s * metrics[fi][0] + s * from_bits(yo)
                pen = pen + s * from_bits(xa)
                p = next(placed)
                assert p[0] == gi
                assert (from_bits(p[1]), from_bits(p[2])) == (tx, ty)
        top = top + f32(spacing) * (got[0] + got[1] + got[2])
    assert next(placed, None) is None


def test_mixed_fonts_and_sizes_wrapped(tmp_path):
    synth = build_font(tmp_path / "synth.ttf", typo=(700, -300, 50), use_typo=True)
    fonts = [DEJAVU, LOHIT_DEVA, synth]
    chars = []
    for i, ch in enumerate(WORDS):
        fi = 1 if "\u0900" <= ch <= "\u097f" else 0
        chars.append((ch, fi, [12.0, 17.5, 30.25][i % 3]))
    chars += [("\n", 2, 40.0), ("A", 2, 20.0), ("B", 2, 20.0), ("\r\n", 0, 8.0), ("\n", 0, 50.0), ("C", 2, 9.0)]
    origin, spacing = (3.5, -10.25), 1.25
    ans = layout(fonts, chars, origin, 180.0, spacing)
    assert len(ans["lines"]) > 4
    check_placement(fonts, chars, origin, spacing, ans)
    # Each line fits the width unless it is a single overflowing character, or it ends in whitespace.
    for idx, *_ in ans["lines"]:
        width = sum(from_bits(ans["glyphs"][gi][3]) * f32(chars[ans["glyphs"][gi][0]][2]) for gi in idx)
        last = chars[ans["glyphs"][idx[-1]][0]][0] if idx else " "
        assert width <= 180.0 or len({ans["glyphs"][gi][0] for gi in idx}) == 1 or last.isspace()


def test_newline_metrics_include_the_newline_and_empty_lines_advance(tmp_path):
    synth = build_font(tmp_path / "synth.ttf")
    chars = [("A", 0, 10.0), ("\n", 0, 40.0), ("\n", 0, 30.0), ("B", 0, 10.0)]
    ans = layout([synth], chars, (0.0, 0.0), None, 1.0)
    lines = ans["lines"]
    assert [len(l[0]) for l in lines] == [1, 0, 1]
    a, d, g = metrics_em(synth)
    assert [from_bits(v) for v in lines[0][1:4]] == [a * f32(40), d * f32(40), g * f32(40)]
    h40 = a * f32(40) + d * f32(40) + g * f32(40)
    h30 = a * f32(30) + d * f32(30) + g * f32(30)
    assert from_bits(lines[2][4]) == (f32(0) + h40) + h30
    # The B line's top is below the first by the first line's height, and B sits on its own baseline.
    check_placement([synth], chars, (0.0, 0.0), 1.0, ans)


def test_nan_sizes_are_ignored_by_the_metrics(tmp_path):
    synth = build_font(tmp_path / "synth.ttf")
    chars = [("A", 0, float("nan")), ("B", 0, 10.0)]
    ans = layout([synth], chars, (0.0, 0.0), None, 1.0)
    a, d, g = metrics_em(synth)
    assert [from_bits(v) for v in ans["lines"][0][1:4]] == [a * f32(10), d * f32(10), g * f32(10)]


@pytest.mark.parametrize("layout", [
    [0, 1.5, -2.0],
    [1, 0.0, 3.0, 250.0],
    [2, 1.0, 2.0, 300.0, -4.0],
])
def test_styled_text_hash_layouts_against_xxhash(tmp_path, layout):
    import struct

    import xxhash

    synth = build_font(tmp_path / "synth.ttf")
    body = "return vec4<f32>(1.0, 0.5, 0.25, 1.0);"
    chars = [("A", 0, 12.0), ("\u00e9", 1, -3.5), ("\r\n", 0, float("nan")), ("e\u0301", 1, 0.0)]
    ans = one({"op": "styled_hash", "fonts": [DEJAVU, synth], "chars": [[t, fi, f32_bits(s)] for t, fi, s in chars],
               "fill": body, "layout": [layout[0]] + [f32_bits(v) for v in layout[1:]],
               "line_spacing": f32_bits(1.0)})
    u64 = lambda v: struct.pack("<Q", v)  # noqa: E731
    bits = lambda v: struct.pack("<I", f32_bits(v))  # noqa: E731
    style = u64(0) + u64(1) + body.encode() + b"\xff" + b"" + b"\xff" + u64(0) + u64(0)  # no brush, the fill, mode 0

    def char_bytes(text, fi, size):
        import unicodedata
        return (unicodedata.normalize("NFC", text).encode() + b"\xff" + ans["font_ids"][fi].to_bytes(16, "little")
                + bits(size) + style)

    for (t, fi, s), h in zip(chars, ans["chars"]):
        assert h == xxhash.xxh3_64_intdigest(char_bytes(t, fi, s))
    data = u64(len(chars)) + b"".join(char_bytes(*c) for c in chars) + u64(layout[0])
    data += b"".join(bits(v) for v in layout[1:]) + bits(1.0)
    assert ans["string"] == xxhash.xxh3_64_intdigest(data)
