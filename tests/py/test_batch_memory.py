"""A batch runs in bounded memory: one graph that halves, sharpens and saves many photos
as PNG holds about what saving them one at a time does, however many it holds. Each run is
a fresh process, so that its peak resident set is its own."""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

PICTURES = 12
# The batch's peak against the peak of the same pictures saved one at a time. One graph
# of all of them decodes every picture at once unless the engine holds decodes back: at
# 2000 x 1500 that is some 24 MiB a picture in flight; an engine that holds none back
# peaks at about one and a half times the peak one at a time with twelve.
FACTOR = 1.25

RUN = r"""
import os, resource, sys
import daubline._py as dl
folder, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = dl.Context()
f = dl.float_constant_internal
def save(k):
    picture = dl.composition_from_path_internal(
        dl.string_constant_internal("file://" + os.path.join(folder, "p%d.jpg" % k)))
    half = dl.transform2_scale_internal(dl.transform2_identity_internal(),
                                        dl.vector2f_from_components_internal(f(0.5), f(0.5)))
    sharp = dl.composition_sharpen_internal(dl.composition_transform_internal(picture, half), f(2.0), f(1.0))
    png = dl.image_to_bytes_internal(dl.composition_render_to_image_internal(sharp))
    return dl.bytes_save_to_path_internal(png, dl.string_constant_internal(os.path.join(folder, "o%d.png" % k)))
if mode == "batch":
    saved = dl.string_list_empty_internal()
    for k in range(count):
        saved = dl.list_append_internal(saved, save(k))
    saved.execute(ctx)
else:
    for k in range(count):
        save(k).execute(ctx)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def _photos(folder, count):
    """Photo-like 2000 x 1500 JPEGs: smooth gradients, a few soft discs, grain."""
    y, x = np.mgrid[0:1500, 0:2000].astype(np.float32) / 2000
    for k in range(count):
        rng = np.random.default_rng(k)
        picture = np.stack([120 + 80 * y, 160 + 60 * np.sin(4 * x + k), 230 - 90 * x], -1).astype(np.float64)
        for _ in range(4):
            cx, cy, r = rng.uniform(0.1, 0.9), rng.uniform(0.1, 0.7), rng.uniform(0.03, 0.1)
            # Only the disc's box: outside it (1.5 r from its centre) the picture is kept.
            rows = slice(max(0, int((cy - 1.5 * r) * 2000)), int((cy + 1.5 * r) * 2000) + 2)
            cols = slice(max(0, int((cx - 1.5 * r) * 2000)), int((cx + 1.5 * r) * 2000) + 2)
            inside = np.clip(1.5 - np.hypot(x[rows, cols] - cx, y[rows, cols] - cy) / r, 0, 1)[..., None]
            picture[rows, cols] = picture[rows, cols] * (1 - inside) + inside * rng.uniform(30, 240, 3)
        picture += rng.normal(0, 4, picture.shape).astype(np.float32)
        Image.fromarray(np.clip(picture, 0, 255).astype(np.uint8)).save(os.path.join(folder, "p%d.jpg" % k),
                                                                       quality=90)


def _peak(folder, mode):
    done = subprocess.run([sys.executable, "-c", RUN, str(folder), str(PICTURES), mode], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1])


def test_a_batch_holds_about_what_one_picture_at_a_time_does(tmp_path):
    _photos(tmp_path, PICTURES)
    one_at_a_time = _peak(tmp_path, "one")
    expected = {k: Image.open(tmp_path / ("o%d.png" % k)).tobytes() for k in (0, PICTURES - 1)}
    batch = _peak(tmp_path, "batch")
    # The batch writes the same files.
    for k, pixels in expected.items():
        assert Image.open(tmp_path / ("o%d.png" % k)).tobytes() == pixels
    assert batch <= FACTOR * one_at_a_time, (
        f"batch of {PICTURES}: {batch / 2**20:.0f} MiB, one at a time {one_at_a_time / 2**20:.0f} MiB")
