"""Text to pixels: a styled string drawn through the paint pass against skia filling the
same glyph outlines, taken from fontTools pens, with the nonzero winding rule."""
import os

import fontTools
import numpy as np
import skia
from fontTools.pens.basePen import BasePen
from fontTools.ttLib import TTFont

from text_support import DEJAVU, f32, f32_bits, from_bits, one

W, H = 320, 256


class SkiaPen(BasePen):
    """Draws a glyph into a skia path, mapped as the layout places it."""

    def __init__(self, glyphset, path, mapping):
        super().__init__(glyphset)
        self.path, self.m = path, mapping

    def _moveTo(self, p):
        self.path.moveTo(*self.m(p))

    def _lineTo(self, p):
        self.path.lineTo(*self.m(p))

    def _qCurveToOne(self, c, p):
        self.path.quadTo(*self.m(c), *self.m(p))

    def _curveToOne(self, c1, c2, p):
        self.path.cubicTo(*self.m(c1), *self.m(c2), *self.m(p))

    def _closePath(self):
        self.path.close()


def reference(font_path, chars, origin, stroke=None):
    """Skia's coverage of the outlines at the translations of our own layout."""
    lay = one({"op": "layout", "fonts": [font_path], "chars": [[t, 0, f32_bits(s)] for t, s in chars],
               "origin": [f32_bits(origin[0]), f32_bits(origin[1])], "wrap_width": None,
               "line_spacing": f32_bits(1.0)})
    tt = TTFont(font_path)
    gs, order, upem = tt.getGlyphSet(), tt.getGlyphOrder(), tt["head"].unitsPerEm
    asc = float(from_bits(one({"op": "metrics", "font": font_path})["metrics"][0])) * upem
    path = skia.Path()
    path.setFillType(skia.PathFillType.kWinding)
    for gi, tx, ty in lay["placed"]:
        ci, gid = lay["glyphs"][gi][0], lay["glyphs"][gi][1]
        s = chars[ci][1] / upem
        tx, ty = float(from_bits(tx)), float(from_bits(ty))
        gs[order[gid]].draw(SkiaPen(gs, path, lambda p, s=s, tx=tx, ty=ty: (tx + p[0] * s, ty + (asc - p[1]) * s)))
    surface = skia.Surface.MakeRaster(skia.ImageInfo.Make(W, H, skia.kRGBA_8888_ColorType, skia.kPremul_AlphaType))
    canvas = surface.getCanvas()
    canvas.clear(skia.ColorTRANSPARENT)
    paint = skia.Paint(AntiAlias=True, Color=skia.ColorWHITE)
    if stroke:
        paint.setStyle(skia.Paint.kStroke_Style)
        paint.setStrokeWidth(stroke)
    canvas.drawPath(path, paint)
    return surface.makeImageSnapshot().toarray()[:, :, 3].astype(np.float64) / 255.0, stroke


def test_text_renders_like_skia_filling_the_same_outlines(tmp_path):
    chars = [(c, 56.0) for c in "Quartz &"] + [(c, 48.0) for c in "fig@8%"]
    # Two lines: the second starts after a newline.
    chars.insert(8, ("\n", 48.0))
    origin = (6.25, 10.5)
    out = tmp_path / "alpha.f32"
    ans = one({"op": "render", "fonts": [DEJAVU], "chars": [[t, 0, f32_bits(s)] for t, s in chars],
               "origin": [f32_bits(origin[0]), f32_bits(origin[1])], "canvas": [W, H], "out": str(out)})
    assert "error" not in ans, ans
    assert (ans["width"], ans["height"]) == (W, H)
    ours = np.fromfile(out, dtype=np.float32).reshape(H, W).astype(np.float64)
    ref, _ = reference(DEJAVU, chars, origin)
    # Pixels at least 1.5 px from every edge: a stroke of width 3 along the outlines marks the rest.
    near, _ = reference(DEJAVU, chars, origin, stroke=3.0)
    interior = near == 0
    assert interior.sum() > 0.5 * W * H
    assert ref[interior].max() == 1.0  # some glyph interior is in the comparison
    assert np.array_equal(ours[interior], ref[interior])
    assert np.abs(ours - ref).mean() <= 0.03
