"""Movie benchmark: exporting 60 frames at 256x256 to MP4 from a still, a frame graph and a
media file, and reading a media sequence, beside imageio-ffmpeg doing the same work.

    .venv/bin/python bench/movie_bench.py [--binary build/tests/src/movie/movie_bench]

The daubline figures come from the C++ program movie_bench (built with the C++ tests:
`ninja -C build/tests movie_bench`), which splits each export into frame evaluation,
render, read-back and the pipe to ffmpeg. The peer writes the same raw RGBA frames through
imageio-ffmpeg into the same encoder settings (libx264, yuv420p, 10 fps), using the
system's ffmpeg, and reads the same clip back frame by frame. One run each.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE, RATE, FRAMES = 256, 10, 60


def peer_write(path):
    import imageio_ffmpeg
    frame = np.zeros((SIZE, SIZE, 4), np.uint8)
    frame[...] = (200, 40, 40, 255)
    start = time.perf_counter()
    writer = imageio_ffmpeg.write_frames(path, (SIZE, SIZE), pix_fmt_in="rgba", pix_fmt_out="yuv420p", fps=RATE,
                                         codec="libx264", macro_block_size=1, ffmpeg_log_level="error")
    writer.send(None)
    for _ in range(FRAMES):
        writer.send(frame.tobytes())
    writer.close()
    return FRAMES / (time.perf_counter() - start)


def peer_read(path):
    import imageio_ffmpeg
    start = time.perf_counter()
    reader = imageio_ffmpeg.read_frames(path, pix_fmt="rgba", bits_per_pixel=32)
    next(reader)  # the metadata
    count = sum(1 for _ in reader)
    return count / (time.perf_counter() - start), count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tests", "src", "movie", "movie_bench"))
    args = parser.parse_args()
    os.environ.setdefault("IMAGEIO_FFMPEG_EXE", shutil.which("ffmpeg") or "ffmpeg")

    run = subprocess.run([args.binary], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stderr)
    adapter = [line for line in run.stderr.splitlines() if "adapter" in line]
    if adapter:
        print(adapter[0])
    ours = {}
    for line in run.stdout.splitlines():
        name, _, rest = line.partition(": ")
        ours[name] = dict(re.findall(r"(\w+)=([\d.]+)", rest))
        if name != "warm-up" and name != "clip":
            print("daubline %-20s %s" % (name, rest))

    work = tempfile.mkdtemp(prefix="movie-bench-")
    clip = os.path.join(work, "clip.mp4")
    write_fps = peer_write(clip)
    read_fps, count = peer_read(clip)
    print("imageio-ffmpeg write            fps=%.1f (%d raw frames, no render)" % (write_fps, FRAMES))
    print("imageio-ffmpeg read             fps=%.1f (%d frames, one process)" % (read_fps, count))
    for name in ("export still", "export frame graph", "export media file"):
        print("ratio %-20s %.2f of imageio-ffmpeg's write" % (name, float(ours[name]["fps"]) / write_fps))
    print("ratio read media           %.3f of imageio-ffmpeg's read (one ffmpeg run per frame by design)"
          % (float(ours["read media"]["fps"]) / read_fps))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
