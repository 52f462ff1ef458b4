"""Many read-backs, uploads and PNG writes at once in one graph, on eight workers.

Every mapping of a staging buffer is waited for until it is answered, whichever worker's
poll delivers the answer, and no buffer is kept for reuse while a mapping of it is pending:
no execution fails, and one that fails on a damaged file leaves the Context as usable as
before. Each case runs 20 executions (each with inputs of its own, so that nothing comes
from the result cache) in each of three processes in a row, none of which may end by a
signal.
"""
import subprocess
import sys

import pytest

# argv: case, folder for written files. Prints one line per execution: "ok" or what failed.
CHILD = r"""
import io, struct, sys, zlib
import numpy as np
from PIL import Image
import daubline._py as dl

case, folder = sys.argv[1], sys.argv[2]
ctx = dl._context_with_workers(8)
f = dl.float_constant_internal
rng = np.random.default_rng(3)
pictures = []
for i in range(24):
    # Opaque gradients with some noise, quick to deflate.
    y, x = np.mgrid[0:140 + 4 * i, 0:150 + 8 * i]
    noise = rng.integers(0, 4, x.shape)
    pictures.append(np.dstack([(x + 3 * i) % 256, (2 * y + noise) % 256, (x ^ y) % 256,
                               np.full(x.shape, 255)]).astype(np.uint8))
files = []
for p in pictures[:24 if case != "decodes" else 10]:
    out = io.BytesIO()
    Image.fromarray(p, "RGBA").save(out, "PNG", compress_level=1)
    files.append(out.getvalue())


def with_text(png, text):
    # The same picture in other bytes: a tEXt chunk after IHDR.
    data = b"tEXt" + b"run\0" + text.encode()
    return png[:33] + struct.pack(">I", len(data) - 4) + data + struct.pack(">I", zlib.crc32(data)) + png[33:]


def composition(i, damaged=False):
    data = files[i][:len(files[i]) // 2] if damaged else files[i]
    return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(data)))


def crop_rect(i, run):
    h, w = pictures[i].shape[:2]
    return run + i % 5, run % 3 + i % 7, w - 40, h - 30


for run in range(20):
    if case == "renders":
        graph = dl.string_list_empty_internal()
        for i in range(24):
            x, y, w, h = crop_rect(i, run)
            rect = dl.bounds2f_from_x_y_width_height_internal(f(x), f(y), f(w), f(h))
            # A brightness change of 0 keeps the pixels, rendered by a float pass.
            # Execution 10 fails on a damaged file among the renders; the next ones succeed.
            cropped = dl.composition_crop_internal(composition(i, damaged=run == 10 and i == 23), rect)
            adjusted = dl.composition_brightness_adjust_internal(cropped, f(0.0))
            image = dl.composition_render_to_image_internal(adjusted)
            path = dl.string_constant_internal(f"{folder}/{i}.png")
            graph = dl.list_append_internal(graph, dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(image), path))
    elif case == "decodes":
        graph, expected = f(0.0), 0.0
        for i in range(10):
            image = dl.image_from_bytes_internal(dl.bytes_constant_internal(with_text(files[i], str(run))))
            bounds = dl.composition_bounds_internal(dl.composition_from_image_internal(image))
            graph = dl.float_add_internal(graph, dl.bounds2f_width_internal(bounds))
            expected += pictures[i].shape[1]
    else:  # analyses: each composition rendered and read back into a CPU texture
        graph, expected = f(0.0), 0.0
        for i in range(24):
            x, y, w, h = crop_rect(i, run)
            rect = dl.bounds2f_from_x_y_width_height_internal(f(x), f(y), f(w), f(h))
            bounds = dl.composition_opaque_bounds_internal(dl.composition_crop_internal(composition(i), rect), f(0.5))
            graph = dl.float_add_internal(graph, dl.bounds2f_width_internal(bounds))
            expected += w
    try:
        result = graph.execute(ctx)
    except RuntimeError as e:
        print(str(e).replace("\n", " "), flush=True)
        continue
    if case == "renders":
        i = run % 24
        x, y, w, h = crop_rect(i, run)
        # 16-bit rows, read by Pillow as their high bytes: within 1 of the picture.
        written = np.array(Image.open(f"{folder}/{i}.png")).astype(int)
        differs = np.abs(written - pictures[i][y:y + h, x:x + w]).max() > 1
        print(f"render {i} differs" if differs else "ok", flush=True)
    else:
        print("ok" if result.as_float() == expected else f"{result.as_float()} != {expected}", flush=True)
"""


@pytest.mark.parametrize("case", ["renders", "decodes", "analyses"])
def test_every_execution_succeeds_in_process_after_process(case, tmp_path):
    for process in range(3):
        child = subprocess.run([sys.executable, "-c", CHILD, case, str(tmp_path)], capture_output=True, text=True)
        assert child.returncode == 0, (process, child.returncode, child.stderr[-3000:])
        expected = ["ok"] * 20
        if case == "renders":
            expected[10] = "PNG cannot load data"
        assert child.stdout.splitlines() == expected, (process, child.stdout)
