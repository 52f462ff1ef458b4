"""Text benchmark: laying a paragraph out into a painter, and shaping it beside uharfbuzz
shaping the same runs.

    .venv/bin/python bench/text_bench.py [--repeat N]

Text to pixels: two lines of text at 48 and 56 pixels per em on a 320 x 256 canvas,
laid out, drawn through the paint pass and read back (a new painter each time, so no
render result is reused), beside Pillow's ImageDraw.text at the same sizes (FreeType,
8-bit coverage). On the software adapter only the ratio of later runs means anything.

Layout: the paragraph at 16 units per em, wrapped at 600 units, into a painter: cold
(every glyph outline built) and warm (outlines from the cache).

The paragraph is 5 000 characters of Latin text in DejaVu Sans, cut into the runs a
layout shapes (one run per font: here the whole paragraph, and also one run per word to
show the per-call cost). Our shaping runs inside the test driver built with the C++ tests
(build/tests/bin/text_driver), so no process start is timed; uharfbuzz runs in this
process with the same HarfBuzz release. Each figure is the best of the repeats.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "build", "tests", "bin", "text_driver")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

WORDS = ("the quick brown fox jumps over a lazy dog while typesetting engines measure kerning "
         "ligatures office affine waffle AVATAR Tokyo").split()


def paragraph(n_chars):
    out, i = [], 0
    while sum(len(w) + 1 for w in out) < n_chars:
        out.append(WORDS[i % len(WORDS)])
        i += 1
    return " ".join(out)[:n_chars]


def ours(runs, repeat):
    req = [{"op": "bench_shape", "font": FONT, "runs": runs, "repeat": repeat}]
    out = subprocess.run([DRIVER], input=json.dumps(req).encode(), capture_output=True, check=True)
    ans = json.loads(out.stdout)[0]
    return ans["seconds"], ans["glyphs"]


def theirs(runs, repeat):
    import uharfbuzz as hb
    face = hb.Face(hb.Blob.from_file_path(FONT))
    font = hb.Font(face)
    best, glyphs = float("inf"), 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        glyphs = 0
        for run in runs:
            buf = hb.Buffer()
            buf.add_utf8(run.encode())
            buf.language = "und"
            buf.guess_segment_properties()
            hb.shape(font, buf, {})
            glyphs += len(buf.glyph_infos)
        best = min(best, time.perf_counter() - t0)
    return best, glyphs


def text_to_pixels(repeat):
    import tempfile

    from PIL import Image, ImageDraw, ImageFont

    lines = [("Quartz & jumpy", 56.0), ("fig@8% wave", 48.0)]
    chars = []
    for i, (text, size) in enumerate(lines):
        if i:
            chars.append(["\n", 0, int(np.float32(size).view(np.uint32))])
        chars += [[c, 0, int(np.float32(size).view(np.uint32))] for c in text]
    with tempfile.TemporaryDirectory() as d:
        req = [{"op": "render", "fonts": [FONT], "chars": chars, "origin": [0, 0], "canvas": [320, 256],
                "out": os.path.join(d, "a.f32"), "repeat": repeat}]
        out = subprocess.run([DRIVER], input=json.dumps(req).encode(), capture_output=True, check=True)
    ans = json.loads(out.stdout)[0]
    if "error" in ans:
        return None, None
    fonts = {size: ImageFont.truetype(FONT, int(size)) for _, size in lines}
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        img = Image.new("L", (320, 256))
        draw = ImageDraw.Draw(img)
        y = 0
        for text, size in lines:
            draw.text((0, y), text, fill=255, font=fonts[size])
            y += size * 1.17
        img.tobytes()
        best = min(best, time.perf_counter() - t0)
    return ans["seconds"], best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    if not os.path.exists(DRIVER):
        sys.exit(f"build the C++ tests first: {DRIVER} is missing")
    t_ours, t_pil = text_to_pixels(max(3, args.repeat // 2))
    if t_ours is None:
        print("text to pixels: the paint pass is not available in this build")
    else:
        print(f"text to pixels (320 x 256, two lines): daubline {t_ours * 1e3:.3f} ms, "
              f"Pillow ImageDraw.text {t_pil * 1e3:.3f} ms, ratio {t_ours / t_pil:.2f}")
    print()
    text = paragraph(5000)
    req = [{"op": "bench_layout", "font": FONT, "text": text, "size": 16.0, "max_width": 600.0,
            "repeat": max(3, args.repeat // 4)}]
    out = subprocess.run([DRIVER], input=json.dumps(req).encode(), capture_output=True, check=True)
    lay = json.loads(out.stdout)[0]
    print(f"layout of {len(text)} characters into a painter ({lay['glyphs']} glyphs, "
          f"{lay['illustrations']} illustrations):")
    print(f"  cold (outlines built)  {lay['cold'] * 1e3:9.3f} ms")
    print(f"  warm (outlines cached) {lay['warm'] * 1e3:9.3f} ms   ({lay['warm'] / lay['glyphs'] * 1e9:.0f} ns per glyph)")
    print()
    cases = [("paragraph as one run", [text]), ("one run per word", text.split(" "))]
    print(f"{'case':28} {'daubline':>12} {'uharfbuzz':>12} {'ratio':>7}")
    for name, runs in cases:
        t_ours, g_ours = ours(runs, args.repeat)
        t_hb, g_hb = theirs(runs, args.repeat)
        assert g_ours == g_hb, (g_ours, g_hb)
        print(f"{name:28} {t_ours * 1e3:9.3f} ms {t_hb * 1e3:9.3f} ms {t_ours / t_hb:7.2f}"
              f"   ({g_ours} glyphs, {t_ours / g_ours * 1e9:.0f} ns per glyph)")


if __name__ == "__main__":
    main()
