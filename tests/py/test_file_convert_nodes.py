"""The file conversion nodes with the real programs, each result saved with
BytesSaveToPath and read by an independent reader (Pillow, ffprobe); the refusals of
bytes that are not media; the argument lists through stand-in programs."""
import io
import json
import os
import stat
import subprocess
import uuid

import numpy as np
import pytest
from PIL import Image


@pytest.fixture(scope="module")
def out_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("converted")


def png_bytes(width=24, height=16):
    y, x = np.mgrid[0:height, 0:width]
    pixels = np.stack([x * 255 // (width - 1), y * 255 // (height - 1), np.full_like(x, 90)], axis=-1)
    buffer = io.BytesIO()
    Image.fromarray(pixels.astype(np.uint8), "RGB").save(buffer, "PNG")
    return buffer.getvalue(), pixels


def convert_and_save(dl, ctx, out_dir, node, data, *options):
    path = out_dir / uuid.uuid4().hex
    args = [dl.bytes_constant_internal(data)] + [dl.int_constant_internal(o) for o in options]
    graph = dl.bytes_save_to_path_internal(node(*args), dl.string_constant_internal(str(path)))
    graph.execute(ctx)
    return path


IMAGE_CASES = [
    ("file_convert_image_to_bmp_internal", (), "BMP", 0),
    ("file_convert_image_to_png_internal", (), "PNG", 0),
    ("file_convert_image_to_tiff_internal", (), "TIFF", 0),
    ("file_convert_image_to_jpeg_internal", (95,), "JPEG", 12),
    ("file_convert_image_to_web_p_internal", (95,), "WEBP", 12),
]


@pytest.mark.parametrize("function, options, format, tolerance", IMAGE_CASES)
def test_image_conversions_read_back_with_pillow(dl, ctx, out_dir, function, options, format, tolerance):
    data, pixels = png_bytes()
    path = convert_and_save(dl, ctx, out_dir, getattr(dl, function), data, *options)
    with Image.open(path) as image:
        assert image.format == format
        assert image.size == (24, 16)
        got = np.asarray(image.convert("RGB")).astype(int)
    assert np.abs(got - pixels).max() <= tolerance


def test_heic_has_its_brand(dl, ctx, out_dir):
    data, _ = png_bytes()
    head = convert_and_save(dl, ctx, out_dir, dl.file_convert_image_to_heic_internal, data, 80).read_bytes()[:12]
    assert head[4:8] == b"ftyp" and head[8:12] in (b"heic", b"mif1")


def test_jpeg_quality_passes_through_unchecked(dl, ctx, out_dir):
    data, _ = png_bytes()
    for quality in (-5, 0, 150):
        path = convert_and_save(dl, ctx, out_dir, dl.file_convert_image_to_jpeg_internal, data, quality)
        with Image.open(path) as image:
            assert image.format == "JPEG"


@pytest.mark.parametrize("function", ["file_convert_image_to_web_p_internal", "file_convert_image_to_heic_internal"])
def test_real_convert_refuses_out_of_range_quality(dl, ctx, out_dir, function, capfd):
    data, _ = png_bytes()
    for quality in (-5, 150):
        with pytest.raises(RuntimeError) as info:
            convert_and_save(dl, ctx, out_dir, getattr(dl, function), data, quality)
        assert str(info.value) == "ImageMagick command failed"
        err = capfd.readouterr().err
        assert err.startswith("convert command failed with status exit status: 1: convert png:")
        assert " -quality %d " % quality in err


@pytest.fixture
def standins(tmp_path, monkeypatch):
    """A folder first on the search path for stand-in programs that log their arguments."""
    folder = tmp_path / "bin"
    folder.mkdir()
    log = tmp_path / "calls.jsonl"
    monkeypatch.setenv("PATH", "%s:%s" % (folder, os.environ["PATH"]))

    def add(name, body="for last in \"$@\"; do :; done; printf 'x' > \"$last\""):
        script = folder / name
        script.write_text('#!/bin/sh\n"%s" -c \'import json,os,sys; os.write(1, (json.dumps(sys.argv[1:]) + chr(10)).encode())\' "$@" >> "%s"\n%s\n'
                          % (os.sys.executable, log, body))
        script.chmod(script.stat().st_mode | stat.S_IEXEC)

    def calls():
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    add.calls = calls
    return add


def test_quality_reaches_convert_as_its_decimal_text(dl, ctx, out_dir, standins):
    standins("convert")
    data, _ = png_bytes()
    for function in ("file_convert_image_to_web_p_internal", "file_convert_image_to_heic_internal"):
        for quality in (-5, 500):
            convert_and_save(dl, ctx, out_dir, getattr(dl, function), data + uuid.uuid4().bytes, quality)
    qualities = [c[1:3] for c in standins.calls()]
    assert qualities == [["-quality", "-5"], ["-quality", "500"]] * 2
    assert [c[-1].rsplit(".", 1)[1] for c in standins.calls()] == ["webp", "webp", "heic", "heic"]


def test_same_bytes_and_option_are_converted_once(dl, ctx, out_dir, standins):
    standins("convert")
    data = png_bytes()[0] + b"once"
    for _ in range(2):
        convert_and_save(dl, ctx, out_dir, dl.file_convert_image_to_jpeg_internal, data, 70)
    convert_and_save(dl, ctx, out_dir, dl.file_convert_image_to_jpeg_internal, data, 71)
    assert len(standins.calls()) == 2


def test_wrong_input_types(dl, ctx, standins):
    standins("convert")
    text, number = dl.string_constant_internal("x"), dl.float_constant_internal(1.0)
    data = dl.bytes_constant_internal(png_bytes()[0])
    for graph, message in [
        (dl.file_convert_image_to_jpeg_internal(text, number), "Invalid input: expected type Bytes"),
        (dl.file_convert_image_to_jpeg_internal(data, number), "Invalid input: expected type Int"),
        (dl.file_convert_video_to_gif_internal(data, number), "Invalid input: expected type Int"),
        (dl.file_convert_image_to_png_internal(text), "Invalid input: expected type Bytes"),
    ]:
        with pytest.raises(RuntimeError) as info:
            graph.execute(ctx)
        assert str(info.value) == message
    assert standins.calls() == []


@pytest.mark.parametrize("data", [
    b'<svg xmlns="http://www.w3.org/2000/svg"><image href="file:///etc/passwd"/></svg>',
    b"push graphic-context\nviewbox 0 0 640 480\nimage over 0,0 0,0 '/etc/passwd'\npop graphic-context\n",
    b'<?xml version="1.0"?><image><read filename="/etc/passwd"/></image>',
])
def test_image_bytes_that_are_no_raster_image_are_refused(dl, ctx, out_dir, data):
    with pytest.raises(RuntimeError) as info:
        convert_and_save(dl, ctx, out_dir, dl.file_convert_image_to_png_internal, data)
    assert str(info.value).startswith("Invalid input: image bytes are not")


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """A 1-second 64x48 test clip in an AVI container, made by ffmpeg."""
    path = tmp_path_factory.mktemp("clip") / "clip.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1",
                    "-c:v", "mpeg4", str(path)], check=True)
    return path.read_bytes()


def probe(path, *entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=" + ",".join(entries), "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


def test_video_to_mp4_is_h264_with_moov_first(dl, ctx, out_dir, clip):
    path = convert_and_save(dl, ctx, out_dir, dl.file_convert_video_to_m_p4_internal, clip)
    info = probe(path, "codec_name", "width", "height", "nb_read_frames")
    assert (info["codec_name"], info["width"], info["height"], info["nb_read_frames"]) == ("h264", 64, 48, "25")
    data = path.read_bytes()
    assert 0 <= data.find(b"moov") < data.find(b"mdat")


def test_video_to_webm_is_vp9(dl, ctx, out_dir, clip):
    path = convert_and_save(dl, ctx, out_dir, dl.file_convert_video_to_web_m_internal, clip)
    assert probe(path, "codec_name")["codec_name"] == "vp9"


def test_video_to_gif_at_twelve_frames_per_second(dl, ctx, out_dir, clip):
    path = convert_and_save(dl, ctx, out_dir, dl.file_convert_video_to_gif_internal, clip, 12)
    info = probe(path, "codec_name", "nb_read_frames")
    assert info["codec_name"] == "gif"
    assert abs(int(info["nb_read_frames"]) - 12) <= 1


@pytest.mark.parametrize("rate,message", [
    (0, "frame rate must be greater than zero, got 0"),
    (-3, "frame rate must be greater than zero, got -3"),
    (1000000, "frame rate must be at most 240, got 1000000"),
    (2 ** 31 - 1, "frame rate must be at most 240, got 2147483647"),
])
def test_gif_frame_rates_outside_the_range_are_refused_before_ffmpeg_runs(dl, ctx, out_dir, clip, capfd, rate,
                                                                         message):
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        convert_and_save(dl, ctx, out_dir, dl.file_convert_video_to_gif_internal, clip, rate)
    assert str(info.value) == "Invalid input: " + message
    assert capfd.readouterr().err == ""


def test_a_tiny_clip_spanning_ten_hours_is_refused(dl, ctx, out_dir, tmp_path):
    """Two frames 36000 s apart in a 2 KB file: as a GIF at 10 fps or an MP4 at its own 25 fps
    it would make hundreds of thousands of frames."""
    path = tmp_path / "gap.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x16:r=25:d=0.08", "-vf",
                    "setpts=N*36000/TB", "-fps_mode", "passthrough", "-c:v", "libx264", str(path)], check=True)
    data = path.read_bytes()
    assert len(data) < 4096
    cases = [
        (dl.file_convert_video_to_gif_internal, (10,), "36000.04 s at 10 frames per second make 360001"),
        (dl.file_convert_video_to_m_p4_internal, (), "36000.04 s at 25 frames per second make 900001"),
    ]
    for node, options, tail in cases:
        with pytest.raises(RuntimeError) as info:
            convert_and_save(dl, ctx, out_dir, node, data, *options)
        assert str(info.value) == "Invalid input: a conversion may make at most 100000 frames; " + tail


def test_a_disguised_playlist_reads_no_other_file(dl, ctx, out_dir, tmp_path, capfd):
    secret = tmp_path / "secret.txt"
    secret.write_text("do not read me")
    playlist = ("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n%s\n#EXT-X-ENDLIST\n" % secret).encode()
    with pytest.raises(RuntimeError) as info:
        convert_and_save(dl, ctx, out_dir, dl.file_convert_video_to_m_p4_internal, playlist)
    assert str(info.value) == "Ffmpeg command failed"
    assert "ffmpeg command failed with status exit status: 1: ffmpeg -y -format_whitelist" in capfd.readouterr().err


def test_a_host_killed_during_a_conversion_takes_its_program_along(tmp_path):
    """The host process is killed (SIGKILL) while ffmpeg (a stand-in that sleeps) converts:
    the program is gone within a second."""
    import signal
    import sys
    import time
    folder = tmp_path / "bin"
    folder.mkdir()
    started = tmp_path / "ffmpeg.pid"
    script = folder / "ffmpeg"
    script.write_text("#!/bin/sh\necho $$ > '%s.part' && mv '%s.part' '%s'\nexec sleep 60\n" % (started, started, started))
    script.chmod(0o755)
    env = dict(os.environ, PATH="%s:%s" % (folder, os.environ["PATH"]))
    host = subprocess.Popen([sys.executable, "-c",
                             "import daubline._py as d\n"
                             "d.file_convert_video_to_m_p4_internal(d.bytes_constant_internal(b'x')).execute(d.Context())"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):  # the host starts its Context first
            if started.exists() or host.poll() is not None:
                break
            time.sleep(0.1)
        assert started.exists(), "the stand-in never ran"
        program = int(started.read_text())
    finally:
        host.send_signal(signal.SIGKILL)
        host.wait()

    def running(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
        except FileNotFoundError:
            return False
    for _ in range(20):
        if not running(program):
            break
        time.sleep(0.05)
    alive = running(program)
    if alive:
        os.kill(program, signal.SIGKILL)
    assert not alive, "the program outlived its host by a second"
