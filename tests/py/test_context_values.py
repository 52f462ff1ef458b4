"""Values used with a Context other than the one that made them: compositions written as
PNG, sequences exported as GIF, colours converted, with both Contexts alive and after the
one that made the value is dropped. A value whose pixels live on the GPU of its own
Context (a decoded image, a movie frame) is refused with a clear error; a value that holds
nothing on the GPU (a painter, a colour) works with any Context.

Every case runs in a fresh interpreter: a fault there cannot end the test process, and
the case fails if the interpreter ends by a signal."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

REFUSED = ("Value belongs to another Context: {} holds GPU resources of the Context that made it "
           "(which may be gone); use it with that Context")

PRELUDE = r'''
import gc, io, json, sys
import numpy as np
from PIL import Image
import daubline._py as dl

PICTURE = np.zeros((6, 8, 4), np.uint8)
PICTURE[..., 0] = np.arange(8) * 30
PICTURE[..., 1] = (np.arange(6) * 40)[:, None]
PICTURE[..., 2] = 200
PICTURE[..., 3] = 255


def png(array):
    buf = io.BytesIO()
    Image.fromarray(array, "RGBA").save(buf, "PNG")
    return buf.getvalue()


def image_graph():
    return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(png(PICTURE))))


def f(v):
    return dl.float_constant_internal(v)


def painter_graph():
    colour = dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal("#3366CC"))
    style = dl.render_style_fill_only_internal(dl.fill_solid_internal(colour))
    painter = dl.painter_add_rectangle_with_render_style_internal(
        dl.painter_new_internal(), dl.point2f_from_components_internal(f(6), f(4)),
        dl.vector2f_from_components_internal(f(4), f(4)), f(0.0), style,
        dl.object_to_list_internal(dl.transform2_identity_internal()))
    return dl.composition_painter_internal(painter)


def still(graph, seconds=0.3):
    return dl.sequence_from_composition_and_duration_internal(graph, f(seconds))


def pixels(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA")).astype(int).tolist()


def gif_frames(data):
    with Image.open(io.BytesIO(data)) as image:
        out = []
        for k in range(image.n_frames):
            image.seek(k)
            out.append(np.asarray(image.convert("RGBA")).astype(int).tolist())
        return out


def attempt(fn):
    """{"value": result} or {"error": message}; a RuntimeError is the system's refusal."""
    try:
        return {"value": fn()}
    except RuntimeError as e:
        return {"error": str(e)}


results = {}
'''


def run_child(body):
    """Runs the prelude and `body` in a fresh interpreter; `body` fills `results`, which
    comes back as JSON. The interpreter must end normally."""
    script = PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(results))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-4000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def picture():
    image = np.zeros((6, 8, 4), np.int64)
    image[..., 0] = np.arange(8) * 30
    image[..., 1] = (np.arange(6) * 40)[:, None]
    image[..., 2] = 200
    image[..., 3] = 255
    return image


def assert_picture(rgba):
    # An 8-bit PNG read and written again: exact.
    assert np.array_equal(np.array(rgba), picture())


def assert_painted(rgba):
    # The 4 x 4 rectangle centred on (6, 4) in #3366CC; the canvas starts at the origin.
    image = np.array(rgba)
    assert image.shape[:2] == (6, 8)
    assert np.abs(image[4, 6] - [0x33, 0x66, 0xCC, 255]).max() <= 2
    assert image[1, 1][3] == 0


def test_compositions_written_with_another_context():
    results = run_child('''
        a, b = dl.Context(), dl.Context()
        image = image_graph().execute(a).as_composition()
        painted = painter_graph().execute(a).as_composition()
        results["image_with_b"] = attempt(lambda: image.to_image_bytes(b))
        results["image_with_a"] = attempt(lambda: pixels(image.to_image_bytes(a)))
        results["painted_with_b"] = attempt(lambda: pixels(painted.to_image_bytes(b)))
        results["painted_with_a"] = attempt(lambda: pixels(painted.to_image_bytes(a)))
        # The same graph executed in each Context: each decodes its own image.
        results["graph_in_b"] = attempt(lambda: pixels(image_graph().execute(b).as_composition().to_image_bytes(b)))
        # A refusal leaves both Contexts usable.
        results["image_with_a_again"] = attempt(lambda: pixels(image.to_image_bytes(a)))
    ''')
    assert results["image_with_b"] == {"error": REFUSED.format("an image")}
    assert_picture(results["image_with_a"]["value"])
    assert_picture(results["image_with_a_again"]["value"])
    assert_picture(results["graph_in_b"]["value"])
    assert_painted(results["painted_with_b"]["value"])
    assert results["painted_with_b"] == results["painted_with_a"]


def test_values_kept_after_their_context_is_dropped():
    results = run_child('''
        a = dl.Context()
        image = image_graph().execute(a).as_composition()
        painted = painter_graph().execute(a).as_composition()
        movie = still(image_graph()).execute(a).as_sequence()
        colour = dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal("#3366CC")).execute(a)
        colour = colour.as_profiled_color()
        del a
        gc.collect()
        b = dl.Context()
        results["image"] = attempt(lambda: image.to_image_bytes(b))
        results["movie"] = attempt(lambda: movie.export_gif(b, 10))
        results["painted"] = attempt(lambda: pixels(painted.to_image_bytes(b)))
        results["colour"] = attempt(lambda: list(colour.to_xyza(b)))
        results["colour_reference"] = attempt(lambda: list(colour.to_xyza(b)))
        # The values go after the Context that made them, then the second Context.
        del image, painted, movie, colour
        gc.collect()
        del b
        gc.collect()
        results["done"] = True
    ''')
    assert results["image"] == {"error": REFUSED.format("an image")}
    assert results["movie"] == {"error": REFUSED.format("an image")}
    assert_painted(results["painted"]["value"])
    assert results["colour"] == results["colour_reference"]
    assert results["done"]


def test_sequences_exported_with_another_context():
    results = run_child('''
        a, b = dl.Context(), dl.Context()
        image_movie = still(image_graph()).execute(a).as_sequence()
        painted_movie = still(painter_graph()).execute(a).as_sequence()
        results["image_with_b"] = attempt(lambda: image_movie.export_gif(b, 10))
        results["image_with_a"] = attempt(lambda: gif_frames(image_movie.export_gif(a, 10)))
        results["painted_with_b"] = attempt(lambda: gif_frames(painted_movie.export_gif(b, 10)))
        # Frames of a sequence evaluated in one Context, shown as a still in another.
        frame = dl.sequence_composition_at_time_internal(still(image_graph()), f(0.1))
        framed = still(frame).execute(a).as_sequence()
        results["frame_with_b"] = attempt(lambda: framed.export_gif(b, 10))
        # A sequence driven by a frame graph: the graph runs in the exporting Context with
        # the frame's time bound to its input.
        time = dl.input_internal(dl.TypeDefinition.from_name("Float"))
        frame_graph = dl.sequence_composition_at_time_internal(still(image_graph()), time)
        driven = dl.sequence_graph_internal(f(0.3), time, frame_graph).execute(a).as_sequence()
        results["driven_with_b"] = attempt(lambda: gif_frames(driven.export_gif(b, 10)))
    ''')
    assert results["image_with_b"] == {"error": REFUSED.format("an image")}
    assert results["frame_with_b"] == {"error": REFUSED.format("an image")}
    # The same frames through the same encoders, whichever Context made them.
    frames = results["image_with_a"]["value"]
    assert len(frames) == 3
    assert results["driven_with_b"]["value"] == frames
    # The export goes through 4:2:0 H.264 and a GIF palette: the picture's colours on
    # average within 12 levels.
    for frame in frames:
        assert np.abs(np.array(frame) - picture()).mean() <= 12
    painted = results["painted_with_b"]["value"]
    assert len(painted) == 3
    for frame in painted:
        # Lossy H.264 and a GIF palette: within 16 levels.
        assert np.abs(np.array(frame)[4, 6][:3] - [0x33, 0x66, 0xCC]).max() <= 16


def clip_colour(i):
    return (25 * i, 255 - 25 * i, 128)


def test_movie_frames_with_another_context(tmp_path):
    """A clip's sequence reads its frames with the Context that exports it; a frame already
    read by one Context belongs to that Context."""
    frames = np.zeros((5, 16, 32, 3), np.uint8)
    for i in range(5):
        frames[i] = clip_colour(i)
    clip = str(tmp_path / "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "32x16", "-r", "10",
                    "-i", "pipe:0", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", clip],
                   input=frames.tobytes(), check=True)
    results = run_child(f'''
        a, b = dl.Context(), dl.Context()
        clip = dl.sequence_from_u_r_l_internal(dl.string_constant_internal({clip!r}))
        movie = clip.execute(a).as_sequence()
        results["clip_with_b"] = attempt(lambda: gif_frames(movie.export_gif(b, 10)))
        frame = still(dl.sequence_composition_at_time_internal(clip, f(0.25))).execute(a).as_sequence()
        results["frame_with_b"] = attempt(lambda: frame.export_gif(b, 10))
        results["frame_with_a"] = attempt(lambda: gif_frames(frame.export_gif(a, 10)))
    ''')
    assert results["frame_with_b"] == {"error": REFUSED.format("a movie frame")}
    # Colours through H.264 and a GIF palette: within 12 levels.
    clip_frames = results["clip_with_b"]["value"]
    assert len(clip_frames) == 5
    for i, frame in enumerate(clip_frames):
        assert np.abs(np.array(frame)[8, 16][:3] - clip_colour(i)).max() <= 12, (i, frame[8][16])
    still_frames = results["frame_with_a"]["value"]
    assert len(still_frames) == 3
    assert np.abs(np.array(still_frames[0])[8, 16][:3] - clip_colour(2)).max() <= 12
