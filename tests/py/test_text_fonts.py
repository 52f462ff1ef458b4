"""Fonts against independent oracles: shaping against uharfbuzz (the binding's HarfBuzz
is the same release as the system's, 6.0.0), metrics and outlines against fontTools."""
import math

import numpy as np
import pytest

from text_support import (ASCENT, DEJAVU, DESCENT, LINE_GAP, LOHIT_DEVA, UPEM, build_font, driver, f32,
                          f32_bits, from_bits, one, patch_table_u16)

import uharfbuzz
import fontTools
from fontTools.ttLib import TTFont  # noqa: E402


@pytest.fixture(scope="module")
def fonts(tmp_path_factory):
    d = tmp_path_factory.mktemp("fonts")
    return {
        "tt": build_font(d / "synth.ttf"),
        "cff": build_font(d / "synth.otf", cff=True),
        "typo_off": build_font(d / "typo_off.ttf", typo=(700, -300, 50), use_typo=False),
        "typo_on": build_font(d / "typo_on.ttf", typo=(700, -300, 50), use_typo=True),
        "dir": d,
    }


def reference_shape(path, text):
    """uharfbuzz with the language the library fixes: "und", direction and script guessed."""
    blob = uharfbuzz.Blob.from_file_path(path)
    face = uharfbuzz.Face(blob)
    font = uharfbuzz.Font(face)
    buf = uharfbuzz.Buffer()
    buf.add_utf8(text.encode("utf-8"))
    buf.language = "und"
    buf.guess_segment_properties()
    uharfbuzz.shape(font, buf, {})
    scale = f32(1) / f32(face.upem)
    rows = []
    for info, pos in zip(buf.glyph_infos or [], buf.glyph_positions or []):
        rows.append([info.codepoint, info.cluster,
                     f32_bits(f32(pos.x_advance) * scale), f32_bits(f32(-pos.y_advance) * scale),
                     f32_bits(f32(pos.x_offset) * scale), f32_bits(f32(-pos.y_offset) * scale)])
    return rows


SHAPING_CASES = [
    ("latin kerning and ligature", DEJAVU, "AVATAR Wave office ffi"),
    ("decomposed combining mark", DEJAVU, "e\u0301a\u0308\u0323"),
    ("arabic", DEJAVU, "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"),
    ("devanagari", LOHIT_DEVA, "\u0928\u092e\u0938\u094d\u0924\u0947 \u0915\u094d\u0937\u093f"),
    ("empty", DEJAVU, ""),
    ("two-byte character", DEJAVU, "\u00e9x"),
    ("control characters and a missing glyph", DEJAVU, "a\nb\r\n\u4e00\t"),
]


@pytest.mark.parametrize("name,path,text", SHAPING_CASES, ids=[c[0] for c in SHAPING_CASES])
def test_shaping_equals_uharfbuzz_bit_for_bit(name, path, text):
    ours = one({"op": "shape", "font": path, "text": text})["glyphs"]
    assert ours == reference_shape(path, text)


def test_shaping_pinned_cases(fonts):
    answers = driver([
        {"op": "shape", "font": DEJAVU, "text": "\u00e9x"},
        {"op": "shape", "font": DEJAVU, "text": ""},
        {"op": "shape", "font": fonts["tt"], "text": "AB"},
        {"op": "shape", "font": fonts["cff"], "text": "AB"},
    ])
    assert answers[0]["glyphs"][1][1] == 2  # the next glyph's cluster is the byte offset 2
    assert answers[1]["glyphs"] == []
    for ans, path in ((answers[2], fonts["tt"]), (answers[3], fonts["cff"])):
        b = ans["glyphs"][1]
        assert from_bits(b[5]) == f32(-100) * (f32(1) / f32(1000))  # y placement +100 is y_offset -0.1
        assert abs(from_bits(b[5]) - -0.1) < 1e-7
        assert ans["glyphs"] == reference_shape(path, "AB")


def test_font_creation_refusals(fonts, tmp_path):
    from fontTools.ttLib import TTCollection

    tt = open(fonts["tt"], "rb").read()
    cases = {
        "eleven bytes": tt[:11],
        "bad magic": b"abcd" + tt[4:],
        "truncated table directory": tt[:12 + 16 * 2],
    }
    coll = TTCollection()
    coll.fonts = [TTFont(fonts["tt"]), TTFont(fonts["typo_on"])]
    coll.save(str(tmp_path / "c.ttc"))
    cases["collection"] = open(tmp_path / "c.ttc", "rb").read()
    woff = TTFont(fonts["tt"])
    woff.flavor = "woff"
    woff.save(str(tmp_path / "f.woff"))
    cases["woff"] = open(tmp_path / "f.woff", "rb").read()
    # A valid magic and an empty table directory; then real fonts each without one table
    # that shaping, metrics or outlines read.
    cases["no tables"] = b"\x00\x01\x00\x00" + bytes(8)
    for source, tags in (("tt", ["cmap", "head", "hhea", "hmtx", "maxp", "glyf", "loca"]), ("cff", ["CFF "])):
        for tag in tags:
            font = TTFont(fonts[source])
            del font[tag]
            font.save(str(tmp_path / "without.ttf"))
            assert tag not in TTFont(str(tmp_path / "without.ttf"))
            cases[f"{source} without {tag.strip()}"] = open(tmp_path / "without.ttf", "rb").read()
    requests = []
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
        requests.append({"op": "create", "font": str(tmp_path / name)})
    real = [fonts["cff"], fonts["tt"], fonts["typo_on"], DEJAVU, LOHIT_DEVA]
    requests += [{"op": "create", "font": path} for path in real]
    answers = driver(requests)
    for name, ans in zip(cases, answers):
        assert ans == {"error": "Font parsing failed"}, name
    assert answers[len(cases):] == [{"ok": True}] * len(real)
    assert open(fonts["cff"], "rb").read(4) == b"OTTO"


@pytest.mark.parametrize("key", ["tt", "cff", "typo_off", "typo_on"])
def test_line_metrics_against_fonttools(fonts, key):
    ours = [from_bits(b) for b in one({"op": "metrics", "font": fonts[key]})["metrics"]]
    tt = TTFont(fonts[key])
    use_typo = bool(tt["OS/2"].fsSelection & 0x80)
    if use_typo:
        a, d, g = tt["OS/2"].sTypoAscender, tt["OS/2"].sTypoDescender, tt["OS/2"].sTypoLineGap
    else:
        a, d, g = tt["hhea"].ascent, tt["hhea"].descent, tt["hhea"].lineGap
    s = f32(1) / f32(tt["head"].unitsPerEm)
    assert ours == [f32(a) * s, -(f32(d) * s), f32(g) * s]
    if key in ("tt", "cff", "typo_off"):
        assert np.allclose(ours, [0.8, 0.2, 0.09])
    else:
        assert np.allclose(ours, [0.7, 0.3, 0.05])


def outline_points(ops):
    return [(from_bits(op[i]), from_bits(op[i + 1])) for op in ops for i in range(1, len(op), 2)]


def test_outline_mapping_is_bit_exact(fonts):
    ans = one({"op": "outline", "font": fonts["tt"], "glyph": 2, "size": f32_bits(2000)})
    pts = outline_points(ans["ops"])
    assert (f32(200), f32(2) * f32(ASCENT)) in pts  # (100, 0) at size 2000
    glyf = TTFont(fonts["tt"])["glyf"]["A"]
    scale = f32(2000) / f32(UPEM)
    expected = {(f32(x) * scale, (f32(ASCENT) - f32(y)) * scale) for x, y in glyf.coordinates}
    assert set(pts) == expected
    assert ans["ops"][0][0] == "M" and ans["ops"][-1][0] == "L"  # closed explicitly back to the start
    assert outline_points(ans["ops"][-1:])[0] == outline_points(ans["ops"][:1])[0]


def test_outline_errors_and_empty_glyphs(fonts):
    tt = TTFont(fonts["tt"])
    n = tt["maxp"].numGlyphs
    answers = driver([
        {"op": "outline", "font": fonts["tt"], "glyph": n, "size": f32_bits(10)},
        {"op": "outline", "font": fonts["tt"], "glyph": 1, "size": f32_bits(10)},  # space
    ])
    assert answers[0] == {"error": f"Font glyph not found: {n}"}
    assert answers[1] == {"ops": []}


def flatten(ops, steps=64):
    """Our outline as closed polygons (quadratics sampled finely)."""
    polys, cur = [], None
    for op in ops:
        v = [float(from_bits(b)) for b in op[1:]]
        if op[0] == "M":
            cur = [(v[0], v[1])]
            polys.append(cur)
        elif op[0] == "L":
            cur.append((v[0], v[1]))
        else:
            p0 = np.array(cur[-1]); c = np.array(v[:2]); p2 = np.array(v[2:])
            for t in np.linspace(0, 1, steps + 1)[1:]:
                cur.append(tuple((1 - t) ** 2 * p0 + 2 * t * (1 - t) * c + t * t * p2))
    return [np.array(p) for p in polys]


def polygon_area(polys):
    total = 0.0
    for p in polys:
        x, y = p[:, 0], p[:, 1]
        total += 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))
    return total


@pytest.mark.parametrize("path,text", [(DEJAVU, "a@&Q8g"), (LOHIT_DEVA, "\u0915\u094d\u0937")])
def test_outline_area_and_bounds_match_fonttools(fonts, path, text):
    from fontTools.pens.areaPen import AreaPen
    from fontTools.pens.boundsPen import BoundsPen

    tt = TTFont(path)
    gs = tt.getGlyphSet()
    order = tt.getGlyphOrder()
    upem = tt["head"].unitsPerEm
    size = 1000.0
    asc = from_bits(one({"op": "metrics", "font": path})["metrics"][0]) * upem
    glyph_ids = sorted({g[0] for g in one({"op": "shape", "font": path, "text": text})["glyphs"]})
    answers = driver([{"op": "outline", "font": path, "glyph": g, "size": f32_bits(size)} for g in glyph_ids])
    for gid, ans in zip(glyph_ids, answers):
        polys = flatten(ans["ops"])
        ap, bp = AreaPen(gs), BoundsPen(gs)
        gs[order[gid]].draw(ap)
        gs[order[gid]].draw(bp)
        if bp.bounds is None:
            assert polys == []
            continue
        k = size / upem
        # y is flipped, so the orientation and the sign of the area flip too.
        assert polygon_area(polys) == pytest.approx(-ap.value * k * k, rel=5e-3)
        xmin, ymin, xmax, ymax = bp.bounds
        allp = np.concatenate(polys)
        ours = [allp[:, 0].min(), allp[:, 1].min(), allp[:, 0].max(), allp[:, 1].max()]
        ref = [xmin * k, (asc - ymax) * k, xmax * k, (asc - ymin) * k]
        extent = max(xmax - xmin, ymax - ymin) * k
        assert np.allclose(ours, ref, atol=5e-3 * extent), order[gid]


def test_cff_cubics_stay_within_the_tolerance(fonts):
    from fontTools.pens.recordingPen import RecordingPen

    tt = TTFont(fonts["cff"])
    gs = tt.getGlyphSet()
    rec = RecordingPen()
    gs["B"].draw(rec)
    size = 1000.0
    k = size / UPEM

    def m(p):
        return np.array([p[0] * k, (ASCENT - p[1]) * k])

    # The reference curve, densely sampled.
    samples, cur = [], None
    for op, args in rec.value:
        if op == "moveTo":
            cur = m(args[0])
        elif op == "lineTo":
            p = m(args[0])
            samples.append(cur + np.linspace(0, 1, 2000)[:, None] * (p - cur))
            cur = p
        elif op == "curveTo":
            c1, c2, p3 = (m(a) for a in args)
            t = np.linspace(0, 1, 400000)[:, None]
            samples.append((1 - t) ** 3 * cur + 3 * t * (1 - t) ** 2 * c1 + 3 * t * t * (1 - t) * c2 + t ** 3 * p3)
            cur = p3
    ref = np.concatenate(samples)
    ans = one({"op": "outline", "font": fonts["cff"], "glyph": 3, "size": f32_bits(size)})
    quads = sum(1 for op in ans["ops"] if op[0] == "Q")
    assert quads > 2  # the cubics were split
    ours = np.concatenate(flatten(ans["ops"], steps=200))
    from scipy.spatial import cKDTree

    dist, _ = cKDTree(ref).query(ours)
    assert dist.max() <= 0.05 + 0.002  # the tolerance, plus the reference's own sampling step


def test_a_cmap_entry_beyond_the_glyph_count_is_not_found(fonts):
    path = str(fonts["dir"] / "short_maxp.ttf")
    build_font(path)
    patch_table_u16(path, "maxp", 4, 4)  # numGlyphs 5 -> 4: C (glyph 4) is past the end
    glyphs = one({"op": "shape", "font": path, "text": "C"})["glyphs"]
    assert glyphs[0][0] == 4
    assert one({"op": "outline", "font": path, "glyph": 4, "size": f32_bits(10)}) == {
        "error": "Font glyph not found: 4"}


def test_glyph_outline_key_layout_against_xxhash():
    import struct

    import xxhash

    cases = [(0, 1, 12.0), (4242, 2**63 + 5, -0.0), (2**32 - 1, 7, float("inf"))]
    answers = driver([{"op": "glyph_key", "glyph": g, "font_id": fid, "size": f32_bits(s)} for g, fid, s in cases])
    for (g, fid, s), ans in zip(cases, answers):
        data = struct.pack("<I", g) + fid.to_bytes(16, "little") + struct.pack("<I", f32_bits(s))
        assert len(data) == 24
        assert int(ans["key"]) == xxhash.xxh3_128_intdigest(data)
