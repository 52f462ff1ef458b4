"""Sequences from Python: clips read through SequenceFromURL and exported again frame for
frame (reversed, at twice the rate), stills encoded by SequenceToMp4, MovieRecipe's
duration and export_gif, progress lines, the export's refusals, and the external
programs replaced by stand-ins. Every movie is checked with ffprobe, ffmpeg or Pillow."""
import io
import json
import math
import os
import stat
import subprocess
import uuid

import numpy as np
import pytest
from PIL import Image

RATE = 10
N = 10  # frames in the clip


def clip_colour(i):
    return (25 * i, 255 - 25 * i, 128)


def make_clip(path, colours, width=32, height=16, rate=RATE):
    frames = np.zeros((len(colours), height, width, 3), np.uint8)
    for i, c in enumerate(colours):
        frames[i] = c
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (width, height),
                    "-r", str(rate), "-i", "pipe:0", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", str(path)],
                   input=frames.tobytes(), check=True)
    return str(path)


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    return make_clip(tmp_path_factory.mktemp("clip") / "flat.mp4", [clip_colour(i) for i in range(N)])


@pytest.fixture(scope="module")
def out_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("movies")


def s(dl, text):
    return dl.string_constant_internal(text)


def save(dl, ctx, out_dir, bytes_graph, suffix=".mp4"):
    path = out_dir / (uuid.uuid4().hex + suffix)
    dl.bytes_save_to_path_internal(bytes_graph, s(dl, str(path))).execute(ctx)
    return str(path)


def decode(path, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, height, width, 3)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


def centre(frame):
    h, w, _ = frame.shape
    return frame[h // 2, w // 2].astype(int)


def assert_frames(frames, sources):
    assert len(frames) == len(sources)
    for k, (frame, source) in enumerate(zip(frames, sources)):
        assert np.abs(centre(frame) - np.array(clip_colour(source))).max() <= 6, (k, centre(frame), source)


def mp4_of(dl, ctx, out_dir, sequence, rate=RATE):
    return save(dl, ctx, out_dir, dl.sequence_to_mp4_internal(sequence, dl.int_constant_internal(rate)))


def from_url(dl, clip):
    return dl.sequence_from_u_r_l_internal(s(dl, clip))


def test_a_clip_at_its_own_rate_comes_back_frame_for_frame(dl, ctx, out_dir, clip):
    path = mp4_of(dl, ctx, out_dir, from_url(dl, clip))
    info = probe(path)
    assert (info["codec_name"], info["pix_fmt"], info["width"], info["height"]) == ("h264", "yuv420p", 32, 16)
    assert (info["nb_read_frames"], info["r_frame_rate"]) == (str(N), "10/1")
    assert_frames(decode(path, 32, 16), list(range(N)))


def test_reversed_clip(dl, ctx, out_dir, clip):
    path = mp4_of(dl, ctx, out_dir, dl.sequence_reverse_internal(from_url(dl, clip)))
    # Frame 0 asks for the time past the last frame's start: the last frame.
    assert_frames(decode(path, 32, 16), [min(N - i, N - 1) for i in range(N)])


def test_clip_at_twice_its_rate(dl, ctx, out_dir, clip):
    path = mp4_of(dl, ctx, out_dir, from_url(dl, clip), rate=2 * RATE)
    # Each frame of the clip is shown for two frames of the export: the frame shown at a
    # time is the last one whose timestamp is at or before it.
    assert_frames(decode(path, 32, 16), [k // 2 for k in range(2 * N)])


def test_clip_at_half_speed_shows_every_frame_twice(dl, ctx, out_dir, clip):
    slow = dl.sequence_adjust_speed_internal(from_url(dl, clip), dl.float_constant_internal(0.5))
    assert_frames(decode(mp4_of(dl, ctx, out_dir, slow), 32, 16), [k // 2 for k in range(2 * N)])


NUMBERED = "color=c=black:s=32x16:r=%d:d=%s,format=gray,geq=lum='N*%d'"


@pytest.mark.parametrize("name,source,codec_args", [
    ("ten.mp4", NUMBERED % (10, 1, 20), ["-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"]),
    # Timestamps rounded to whole milliseconds (0.033, 0.067, ...), off the rate's grid.
    ("thirty.webm", NUMBERED % (30, 1, 8), ["-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "yuv444p"]),
    # Variable rate: frames from 0, 0.05, 0.1, 0.35, 0.4, 0.75 and 0.8 s (the file still
    # reports 20 frames per second).
    ("variable.mkv", NUMBERED % (20, 0.35, 30) + ",setpts='(N*0.05+gte(N,3)*0.2+gte(N,5)*0.3)/TB'",
     ["-fps_mode", "passthrough", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"]),
], ids=["ten-fps", "thirty-fps-ms", "variable-rate"])
def test_frame_shown_at_times_on_and_between_frames(dl, ctx, tmp_path, name, source, codec_args):
    """The frame at t is the last one whose timestamp is at or before t. The clips' frames
    carry their index as grey level; ffmpeg decodes the references and ffprobe lists the
    timestamps."""
    from composition_support import pixels
    path = str(tmp_path / name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source] + codec_args + [path], check=True)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "pipe:1"], check=True, capture_output=True).stdout
    references = np.frombuffer(raw, np.uint8).reshape(-1, 16, 32, 3).astype(int)[:, 8, 16]
    listed = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                             "-of", "csv=p=0", path], check=True, capture_output=True, text=True).stdout
    starts = sorted(float(line) for line in listed.split())
    assert len(starts) == len(references) >= 7

    def shown(t):
        got = pixels(ctx, dl.sequence_composition_at_time_internal(from_url(dl, path), dl.float_constant_internal(t)))
        distances = np.abs(references - got[8, 16, :3]).max(axis=1)
        assert distances.min() <= 3, (t, got[8, 16])
        return int(distances.argmin())

    last = len(starts) - 1
    for k in (1, 2, 3, last // 2, last):
        start = starts[k]
        times = [start, start + 0.002, start - 0.002]  # on the timestamp, just after, just before
        if k < last:
            times.append((start + starts[k + 1]) / 2)
        for t in times:
            t32 = float(np.float32(t))
            expected = max(i for i, s in enumerate(starts) if s <= t32 + 1e-6)
            assert shown(t) == expected, (t, expected)
    assert shown(0.0) == 0
    assert shown(0.01) == 0
    assert shown(starts[last] + 5) == last


def test_still_sequence_to_mp4(dl, ctx, out_dir, clip):
    frame = dl.sequence_composition_at_time_internal(from_url(dl, clip), dl.float_constant_internal(0.35))
    still = dl.sequence_from_composition_and_duration_internal(frame, dl.float_constant_internal(2.0))
    path = mp4_of(dl, ctx, out_dir, still)
    assert probe(path)["nb_read_frames"] == "20"
    assert_frames(decode(path, 32, 16), [3] * 20)
    zero = dl.sequence_from_composition_and_duration_internal(frame, dl.float_constant_internal(0.0))
    assert probe(mp4_of(dl, ctx, out_dir, zero))["nb_read_frames"] == "1"


def test_odd_sized_movie_is_padded_to_even(dl, ctx, out_dir, tmp_path):
    odd = make_clip(tmp_path / "odd.mp4", [(200, 10, 10)] * 3, width=33, height=17)
    info = probe(mp4_of(dl, ctx, out_dir, from_url(dl, odd)))
    assert (info["width"], info["height"]) == (34, 18)


def test_later_frames_of_another_size_are_placed_on_frame_zeros_canvas(dl, ctx, out_dir, tmp_path):
    wide = make_clip(tmp_path / "wide.mp4", [(250, 250, 250)] * 5, width=32, height=16, rate=10)
    tall = make_clip(tmp_path / "tall.mp4", [(20, 200, 20)] * 5, width=16, height=32, rate=10)
    joined = dl.sequence_concatenate_internal(from_url(dl, wide), from_url(dl, tall))
    path = mp4_of(dl, ctx, out_dir, joined)
    info = probe(path)
    assert (info["width"], info["height"], info["nb_read_frames"]) == (32, 16, "10")
    frames = decode(path, 32, 16).astype(int)
    # Frames 0-5 from the wide clip (the seam belongs to it), then the tall one cropped to
    # 16 rows and padded on the right with black.
    assert np.abs(frames[:6, 8, 24] - 250).max() <= 6
    assert np.abs(frames[7:, 8, 4] - (20, 200, 20)).max() <= 8
    assert frames[7:, 8, 28].max() <= 8


def test_progress_lines_and_cached_second_run(dl, ctx, out_dir, clip, capfd):
    frame = dl.sequence_composition_at_time_internal(from_url(dl, clip), dl.float_constant_internal(0.0))
    still = dl.sequence_from_composition_and_duration_internal(frame, dl.float_constant_internal(0.3))
    graph = dl.sequence_to_mp4_internal(still, dl.int_constant_internal(10))
    capfd.readouterr()
    graph.execute(ctx)
    assert capfd.readouterr().out == ("MP4 export frame 0: 0.0% done\nMP4 export frame 1: 33.3% done\n"
                                      "MP4 export frame 2: 66.7% done\n")
    graph.execute(ctx)
    assert capfd.readouterr().out == ""


def sequence_value(dl, ctx, graph):
    return graph.execute(ctx).as_sequence()


def test_movie_recipe_duration_and_speed_errors(dl, ctx, clip):
    movie = sequence_value(dl, ctx, from_url(dl, clip))
    assert movie.duration() == 1.0
    slow = dl.sequence_adjust_speed_internal(from_url(dl, clip), dl.float_constant_internal(0.3))
    assert sequence_value(dl, ctx, slow).duration() == float(np.float32(1.0) / np.float32(0.3))
    for factor, text in ((0.0, "0"), (-2.0, "-2"), (math.nan, "NaN")):
        with pytest.raises(RuntimeError) as info:
            dl.sequence_adjust_speed_internal(from_url(dl, clip), dl.float_constant_internal(factor)).execute(ctx)
        assert str(info.value) == "Invalid input: speed must be greater than zero, got " + text


def test_export_gif(dl, ctx, clip, capfd):
    movie = sequence_value(dl, ctx, dl.sequence_trim_back_internal(from_url(dl, clip), dl.float_constant_internal(0.5)))
    gif = movie.export_gif(ctx, 10)
    assert capfd.readouterr().out.splitlines()[-1] == "MP4 export frame 4: 80.0% done"
    with Image.open(io.BytesIO(gif)) as image:
        assert image.format == "GIF" and image.size == (32, 16)
        assert image.n_frames == 5
        assert image.info["loop"] == 0
        assert image.info["duration"] == 100
    path = os.path.join(os.path.dirname(clip), "trimmed.gif")
    with open(path, "wb") as f:
        f.write(movie.export_gif(context=ctx, frame_rate=10))
    info = probe(path)
    assert (info["codec_name"], info["pix_fmt"], info["width"], info["height"]) == ("gif", "bgra", 32, 16)
    assert (info["nb_read_frames"], info["r_frame_rate"]) == ("5", "10/1")


def test_export_gif_argument_errors(dl, ctx, clip):
    movie = sequence_value(dl, ctx, from_url(dl, clip))
    with pytest.raises(TypeError, match="context"):
        movie.export_gif(None, 10)
    with pytest.raises(TypeError, match="frame_rate"):
        movie.export_gif(ctx, 1.5)
    with pytest.raises(OverflowError):
        movie.export_gif(ctx, 2 ** 31)


def test_export_refusals(dl, ctx, out_dir, clip, capfd):
    frame = dl.sequence_composition_at_time_internal(from_url(dl, clip), dl.float_constant_internal(0.0))
    still = dl.sequence_from_composition_and_duration_internal(frame, dl.float_constant_internal(1.0))
    nan_still = dl.sequence_from_composition_and_duration_internal(frame, dl.float_constant_internal(math.nan))
    cases = [
        (still, dl.int_constant_internal(-1), "Invalid input: frame rate must be greater than zero, got -1"),
        (nan_still, dl.int_constant_internal(10), "Invalid input: sequence duration must be finite, got NaN"),
        (dl.sequence_from_composition_and_duration_internal(frame, dl.float_constant_internal(5e8)),
         dl.int_constant_internal(10), "Invalid input: a movie of more than 100000 frames cannot be exported"),
        (still, dl.float_constant_internal(10.0), "Invalid input: expected type Int"),
        (still, dl.int_constant_internal(0), "Invalid input: frame rate must be greater than zero, got 0"),
        (still, dl.int_constant_internal(1000000), "Invalid input: frame rate must be at most 240, got 1000000"),
    ]
    for sequence, rate, message in cases:
        with pytest.raises(RuntimeError) as info:
            dl.sequence_to_mp4_internal(sequence, rate).execute(ctx)
        assert str(info.value) == message
    captured = capfd.readouterr()
    # Every case was refused before frame 0: nothing reached ffmpeg or printed a frame.
    assert captured.out == ""
    assert "ffmpeg" not in captured.err
    movie = sequence_value(dl, ctx, still)
    for rate, text in ((0, "greater than zero, got 0"), (-3, "greater than zero, got -3"),
                       (2 ** 31 - 1, "at most 240, got 2147483647")):
        with pytest.raises(RuntimeError) as info:
            movie.export_gif(ctx, rate)
        assert str(info.value) == "Invalid input: frame rate must be " + text
    assert capfd.readouterr().out == ""


def test_a_time_that_is_not_finite_is_refused_before_ffmpeg_runs(dl, ctx, clip, capfd):
    for t, text in ((math.nan, "NaN"), (math.inf, "inf")):
        with pytest.raises(RuntimeError) as info:
            dl.sequence_composition_at_time_internal(from_url(dl, clip), dl.float_constant_internal(t)).execute(ctx)
        assert str(info.value) == "Invalid input: frame time must be finite, got " + text


@pytest.fixture
def standins(tmp_path, monkeypatch):
    """A folder first on the search path; each stand-in logs its arguments as one JSON line,
    written in one call so that stand-ins running at once never interleave their lines."""
    folder = tmp_path / "bin"
    folder.mkdir()
    log = tmp_path / "calls.jsonl"
    monkeypatch.setenv("PATH", "%s:%s" % (folder, os.environ["PATH"]))

    def add(name, body):
        script = folder / name
        script.write_text("#!/bin/sh\n\"%s\" -c 'import json,os,sys; os.write(1, (json.dumps(sys.argv[1:]) + chr(10)).encode())' \"$@\" >> \"%s\"\n%s\n"
                          % (os.sys.executable, log, body))
        script.chmod(script.stat().st_mode | stat.S_IEXEC)

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    add.calls = calls
    return add


def test_probe_once_per_text_and_its_output_rules(dl, standins):
    ctx = dl.Context()
    standins("ffprobe", "printf ' 2.5\\n'")
    for text in ("a.mov", "a.mov", "./a.mov"):
        assert sequence_value(dl, ctx, dl.sequence_from_u_r_l_internal(
            dl.if_internal(dl.bool_constant_internal(True), s(dl, text), s(dl, "other")))).duration() == 2.5
    assert [c[1] for c in standins.calls()] == ["a.mov", "./a.mov"]
    for output in ("printf 'abc'", "printf ''", "exit 1"):
        standins("ffprobe", output)
        with pytest.raises(RuntimeError) as info:
            dl.sequence_from_u_r_l_internal(s(dl, "b-%s.mov" % uuid.uuid4().hex)).execute(ctx)
        assert str(info.value) == "Ffmpeg command failed"


def test_missing_programs(dl, ctx, clip, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        dl.sequence_from_u_r_l_internal(s(dl, clip + "?missing")).execute(ctx)
    assert str(info.value) == "Ffmpeg command failed"


def test_failing_palette_pass_log(dl, ctx, clip, standins, capfd):
    movie = sequence_value(dl, ctx, dl.sequence_trim_back_internal(from_url(dl, clip), dl.float_constant_internal(0.8)))
    real = subprocess.run(["sh", "-c", "command -v ffmpeg"], capture_output=True, text=True).stdout.strip()
    standins("ffmpeg", 'case "$*" in *palettegen*) printf "bad palette" >&2; exit 3;; esac; exec "%s" "$@"' % real)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        movie.export_gif(ctx, 10)
    assert str(info.value) == "Ffmpeg command failed"
    palette_call = [c for c in standins.calls() if "palettegen" in c][0]
    assert capfd.readouterr().err == (
        "ffmpeg palettegen command failed with status exit status: 3: ffmpeg %s\nffmpeg palettegen stderr:\n"
        "bad palette\n" % " ".join(palette_call))
