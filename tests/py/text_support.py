"""Helpers of the text tests: the test-only text driver (built with the C++ tests) and
fonts built at test time with fontTools."""
import json
import os
import struct
import subprocess

import numpy as np

from conftest import driver_program
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LOHIT_DEVA = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf"

f32 = np.float32


def f32_bits(x):
    return int(np.array([x], dtype=np.float32).view(np.uint32)[0])


def from_bits(b):
    return np.array([b], dtype=np.uint32).view(np.float32)[0]


def driver(requests):
    """Runs the text driver on a list of requests and returns its answers."""
    program = driver_program("text_driver", os.path.join("bin", "text_driver"))
    out = subprocess.run([program], input=json.dumps(requests).encode(), capture_output=True, check=True)
    return json.loads(out.stdout)


def one(request):
    return driver([request])[0]


# --- fonts built with fontTools ------------------------------------------------------

UPEM, ASCENT, DESCENT, LINE_GAP = 1000, 800, -200, 90
ADVANCES = {".notdef": 500, "space": 250, "A": 600, "B": 600, "C": 700}


def _draw_glyphs(pen_for, cubic):
    """Draws the glyphs with pens made by pen_for(name); returns {name: drawn glyph}."""
    out = {}
    for name in ADVANCES:
        pen = pen_for(name)
        if name == "A":  # a square with a point at (100, 0) on the baseline
            pen.moveTo((100, 0)); pen.lineTo((500, 0)); pen.lineTo((500, 700)); pen.lineTo((100, 700))
            pen.closePath()
        elif name == "B":  # a bowl of curves
            pen.moveTo((100, 0))
            if cubic:
                pen.curveTo((400, 0), (550, 150), (550, 350))
                pen.curveTo((550, 600), (350, 700), (100, 700))
            else:
                pen.qCurveTo((550, 0), (550, 350))
                pen.qCurveTo((550, 700), (100, 700))
            pen.closePath()
        elif name == "C":  # an outer and an inner contour
            pen.moveTo((50, 0)); pen.lineTo((650, 0)); pen.lineTo((650, 600)); pen.lineTo((50, 600))
            pen.closePath()
            pen.moveTo((200, 150)); pen.lineTo((200, 450)); pen.lineTo((500, 450)); pen.lineTo((500, 150))
            pen.closePath()
        elif name == ".notdef":
            pen.moveTo((50, 0)); pen.lineTo((450, 0)); pen.lineTo((450, 700)); pen.lineTo((50, 700))
            pen.closePath()
        out[name] = pen
    return out


def build_font(path, cff=False, typo=(ASCENT, DESCENT, LINE_GAP), use_typo=False, gpos=True):
    """A font of units per em 1000, hhea ascent 800, descent -200 and line gap 90, the
    OS/2 typographic values `typo`, USE_TYPO_METRICS when `use_typo`, and a GPOS y
    placement of +100 on B."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.boundsPen import BoundsPen
    from fontTools.pens.t2CharStringPen import T2CharStringPen
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    fb = FontBuilder(UPEM, isTTF=not cff)
    # The pinned uharfbuzz predates the repacker fontTools would hand GPOS to.
    fb.font.cfg["fontTools.ttLib.tables.otBase:USE_HARFBUZZ_REPACKER"] = False
    fb.setupGlyphOrder(list(ADVANCES))
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x42: "B", 0x43: "C"})
    if cff:
        pens = _draw_glyphs(lambda n: T2CharStringPen(ADVANCES[n], None), cubic=True)
        fb.setupCFF("Synth-Regular", {"FullName": "Synth Regular"},
                    {n: p.getCharString() for n, p in pens.items()}, {})
    else:
        pens = _draw_glyphs(lambda n: TTGlyphPen(None), cubic=False)
        fb.setupGlyf({n: p.glyph() for n, p in pens.items()})
    bounds = _draw_glyphs(lambda n: BoundsPen(None), cubic=cff)
    metrics = {n: (ADVANCES[n], bp.bounds[0] if bp.bounds else 0) for n, bp in bounds.items()}
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT, lineGap=LINE_GAP)
    fb.setupNameTable({"familyName": "Synth", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=typo[0], sTypoDescender=typo[1], sTypoLineGap=typo[2],
                usWinAscent=ASCENT, usWinDescent=-DESCENT, fsSelection=0x40 | (0x80 if use_typo else 0))
    fb.setupPost()
    if gpos:
        from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
        addOpenTypeFeaturesFromString(fb.font, "feature kern { pos B <0 100 0 0>; } kern;")
    fb.save(str(path))
    return str(path)


def patch_table_u16(path, tag, offset, value):
    """Overwrites one big-endian u16 inside a table of a font file."""
    data = bytearray(open(path, "rb").read())
    num_tables = struct.unpack(">H", data[4:6])[0]
    for i in range(num_tables):
        rec = 12 + 16 * i
        if data[rec:rec + 4] == tag.encode():
            table_offset = struct.unpack(">I", data[rec + 8:rec + 12])[0]
            data[table_offset + offset:table_offset + offset + 2] = struct.pack(">H", value)
            open(path, "wb").write(bytes(data))
            return
    raise KeyError(tag)
