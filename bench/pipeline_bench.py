"""Pipeline benchmark: libvips' "speed and memory use" pipeline in daubline and its peers.

    ninja -C build/tests pipeline_bench                                  (daubline's side)
    .venv/bin/python bench/pipeline_bench.py [--size 1000,2500,5000] [--runs 3]

On an 8-bit RGB PNG per size (made once: smooth ramps and a pattern with noise of +-8 in
every channel, zlib level 6): crop 100 pixels from every edge, shrink by 10 % (bilinear),
sharpen with the 3 x 3 kernel of -1 around 16 divided by 8, save as PNG. Each tool runs in
a process of its own, so that os.wait4 gives its peak memory; per tool: wall time, CPU
time and peak RSS, the median of --runs runs, and the size of what it wrote. The runs are
taken in rounds, each round running every tool once, so that a change in the machine's
speed during the session reaches every tool alike; the outputs go to /dev/shm when there
is one, so that no tool waits for the disk to take an earlier run's file. daubline runs
through the C++ program pipeline_bench over the engine: cold is a fresh process (the
pipelines built on the way), warm the second run inside one process; its phases (decode
and upload, the passes, read-back and PNG encoding) are the medians of the warm runs.
"daubline nodes cold" builds the same pipeline from composition nodes in Python and
renders it once in a fresh process, the counterpart of the engine's cold row; beside it,
inside one process, the same graph executed again (the loaded picture served from the
cache) and the graph with one node edited. daubline writes 16-bit RGBA (its result is a float
texture), the others 8-bit RGB. With --before-binary (and --before-pythonpath for the
nodes) an older build runs in the same session, its rows marked "before". Beside the
phases (which the calling thread spends one after another, so they add up to its wall time),
the phase overlap: the stages timed one after another in the same process (the whole
result rendered into one texture, then written to bytes: pipeline_bench's "whole" mode,
whose phases leave out writing the file, which the streamed run includes) against the warm
streamed run's wall time: 1.0 when streaming gains nothing, more when the stages overlap.

The batch case (--batch N, 0 to leave it out): N pictures with sides spread evenly from
200 to 3000 through the same pipeline (cropping 10 pixels from every edge), in one process each for daubline (one graph of
nodes, its picture swapped with Graph.replacing for each) and Pillow; total wall time and
peak RSS, which shows what daubline keeps from one execution to the next (with
--before-pythonpath, the older build's row beside it). Between executions daubline keeps
at most the result cache's byte budget of cached textures and file bytes, and the texture
pool's free budget of released textures.

With --cpus N every tool runs on the first N of the processors this process may use (its
child processes inherit the set, and daubline, llvmpipe and libvips size their threads by
it), so that one run gives the ratios of a smaller machine.

The peers (Pillow, OpenCV, pyvips) are taken from the running environment, or else
installed once with pip into build/bench-deps (bench/requirements-pipeline.txt), which
the peers' processes get on their path; ImageMagick is /usr/bin/convert when present
(another `convert` may come first on the search path). On a software adapter only the
ratios mean anything: the adapter line says which one ran. A peer that cannot be had is
listed as missing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPS = os.path.join(ROOT, "build", "bench-deps")
# Every tool writes its output into memory when the machine has a tmpfs for it: a disk
# flushing the last run's 100 MB would otherwise stall whichever tool writes next.
OUTPUT_DIR = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None

PYVIPS = """
import sys, pyvips
src, dst = sys.argv[1:3]
im = pyvips.Image.new_from_file(src, access="sequential")
im = im.crop(100, 100, im.width - 200, im.height - 200)
im = im.resize(0.9, kernel="linear")
mask = pyvips.Image.new_from_array([[-1, -1, -1], [-1, 16, -1], [-1, -1, -1]], scale=8)
im = im.conv(mask, precision="integer")
im.write_to_file(dst, compression=6)
"""

# The same pipeline built from composition nodes and rendered from Python: the full run;
# unless "once" is asked for, then the same graph executed again (its loading nodes served
# from the cache) and the graph with the sharpen kernel's centre edited (one node replaced)
# executed again.
DAUBLINE_NODES = """
import sys, time
import daubline._py as dl
src, dst = sys.argv[1:3]
once = sys.argv[3:] == ["once"]
ctx = dl.Context()
f, i = dl.float_constant_internal, dl.int_constant_internal
picture = dl.composition_from_path_internal(dl.string_constant_internal("file://" + src))
size = dl.composition_bounds_internal(picture).execute(ctx).as_bounds2f()
w, h = size.width - 200, size.height - 200
cropped = dl.composition_crop_internal(picture, dl.bounds2f_from_x_y_width_height_internal(f(100), f(100), f(w), f(h)))
# One transform, as the engine's side has: the crop's corner to the origin, then 90 %.
corner = dl.transform2_translation_internal(dl.transform2_identity_internal(),
                                            dl.vector2f_from_components_internal(f(-100), f(-100)))
shrink = dl.transform2_scale_internal(corner, dl.vector2f_from_components_internal(f(0.9), f(0.9)))
shrunk = dl.composition_transform_internal(cropped, shrink)
centre = f(2.0)
kernel = dl.float_list_empty_internal()
for k in range(9):
    kernel = dl.list_append_internal(kernel, centre if k == 4 else f(-0.125))
sharp = dl.composition_convolution_internal(shrunk, kernel, i(3), i(3))
def timed(graph):
    t = time.perf_counter()
    data = graph.execute(ctx).as_composition().to_image_bytes(ctx)
    return time.perf_counter() - t, data
full, data = timed(sharp)
open(dst, "wb").write(data)
print(f"full {full:.3f}")
if not once:
    del data
    again, _ = timed(sharp)
    edited, _ = timed(sharp.replacing(centre.persistent_id(), f(2.5)))
    print(f"cached {again:.3f}")
    print(f"edited {edited:.3f}")
"""

# The batch: one graph, its path node swapped for each picture.
DAUBLINE_BATCH = """
import sys, time
import daubline._py as dl
dst, sources = sys.argv[1], sys.argv[2:]
ctx = dl.Context()
f, i = dl.float_constant_internal, dl.int_constant_internal
path = dl.string_constant_internal("file://" + sources[0])
picture = dl.composition_from_path_internal(path)
size = dl.composition_bounds_internal(picture)
cropped = dl.composition_crop_internal(picture, dl.bounds2f_from_x_y_width_height_internal(
    f(10), f(10), dl.float_add_internal(dl.bounds2f_width_internal(size), f(-20)),
    dl.float_add_internal(dl.bounds2f_height_internal(size), f(-20))))
shrink = dl.transform2_scale_internal(
    dl.transform2_translation_internal(dl.transform2_identity_internal(),
                                       dl.vector2f_from_components_internal(f(-10), f(-10))),
    dl.vector2f_from_components_internal(f(0.9), f(0.9)))
kernel = dl.float_list_empty_internal()
for k in range(9):
    kernel = dl.list_append_internal(kernel, f(2.0) if k == 4 else f(-0.125))
sharp = dl.composition_convolution_internal(dl.composition_transform_internal(cropped, shrink), kernel, i(3), i(3))
for src in sources:
    graph = sharp.replacing(path.persistent_id(), dl.string_constant_internal("file://" + src))
    open(dst, "wb").write(graph.execute(ctx).as_composition().to_image_bytes(ctx))
"""

PILLOW_BATCH = """
import sys
from PIL import Image, ImageFilter
dst, sources = sys.argv[1], sys.argv[2:]
for src in sources:
    im = Image.open(src)
    im = im.crop((10, 10, im.width - 10, im.height - 10))
    im = im.resize((round(im.width * 0.9), round(im.height * 0.9)), Image.Resampling.BILINEAR)
    im = im.filter(ImageFilter.Kernel((3, 3), [-1, -1, -1, -1, 16, -1, -1, -1, -1], scale=8))
    im.save(dst, compress_level=6)
"""

PILLOW = """
import sys
from PIL import Image, ImageFilter
src, dst = sys.argv[1:3]
im = Image.open(src)
im = im.crop((100, 100, im.width - 100, im.height - 100))
im = im.resize((round(im.width * 0.9), round(im.height * 0.9)), Image.Resampling.BILINEAR)
im = im.filter(ImageFilter.Kernel((3, 3), [-1, -1, -1, -1, 16, -1, -1, -1, -1], scale=8))
im.save(dst, compress_level=6)
"""

OPENCV = """
import sys
import cv2
import numpy as np
src, dst = sys.argv[1:3]
im = cv2.imread(src, cv2.IMREAD_UNCHANGED)
im = im[100:-100, 100:-100]
im = cv2.resize(im, None, fx=0.9, fy=0.9, interpolation=cv2.INTER_LINEAR)
kernel = np.array([[-1, -1, -1], [-1, 16, -1], [-1, -1, -1]], dtype=np.float32) / 8
im = cv2.filter2D(im, -1, kernel)
cv2.imwrite(dst, im, [cv2.IMWRITE_PNG_COMPRESSION, 6])
"""


def make_input(path, size):
    """A deterministic 8-bit RGB image: smooth ramps and a pattern, with noise of +-8 in every
    channel (so that no channel compresses to nothing), zlib level 6."""
    import numpy as np
    from PIL import Image

    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    rng = np.random.default_rng(0)
    r = x / size * 239 + 8
    g = y / size * 239 + 8
    b = (np.sin(x / 37.0) * np.cos(y / 23.0) * 0.5 + 0.5) * 239 + 8
    planes = [np.clip(p + rng.integers(-8, 9, (size, size)), 0, 255).astype(np.uint8) for p in (r, g, b)]
    Image.fromarray(np.dstack(planes)).save(path, compress_level=6)


def run(command, env=None):
    """Wall seconds, CPU seconds, peak RSS in MiB and stdout of one process."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    out = process.stdout.read()
    err = process.stderr.read()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({process.returncode}): {err.strip()[-400:]}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, out


def with_path(path):
    """The environment with `path` first on PYTHONPATH."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (path, env.get("PYTHONPATH")) if p)
    return env


def has_module(name, env=None):
    return subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True, env=env).returncode == 0


def peer_env(modules):
    """An environment where the peers' modules import: the running one, or else with
    build/bench-deps on the path (installed there once when missing)."""
    if all(has_module(m) for m in modules):
        return None
    env = with_path(DEPS)
    if not all(has_module(m, env) for m in modules):
        print(f"installing the peers into {os.path.relpath(DEPS, ROOT)} ...", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", DEPS, "-r",
                        os.path.join(ROOT, "bench", "requirements-pipeline.txt")])
    return env


class Measure:
    """One row's runs: `once()` runs the tool once and returns a record; the rounds of
    a size call every measure's `once()` in turn, so that a drift of the machine's
    speed during the session reaches every tool alike."""

    def __init__(self, name, once):
        self.name = name
        self.once = once
        self.records = []
        self.failed = None


def run_rounds(measures, runs):
    """Takes `runs` rounds, each measure once per round in turn; a measure that fails is
    marked with its error's last line and left out of later rounds."""
    for _ in range(runs):
        for m in measures:
            if m.failed:
                continue
            try:
                m.records.append(m.once())
            except (RuntimeError, IndexError, ValueError) as e:
                m.failed = str(e).splitlines()[-1] if str(e) else type(e).__name__


def phase_fields(out, run_index):
    """The phases a pipeline_bench run printed for run `run_index`, by name."""
    fields = next((l.split() for l in out.splitlines() if l.startswith(f"phases {run_index} ")), None)
    return {fields[k]: float(fields[k + 1]) for k in range(2, len(fields) - 1, 2)} if fields else {}


def daubline_measures(label, binary, pythonpath, source, output, missing):
    """The engine's runs (cold, warm and the stages timed apart) and the nodes' cold run of
    one build of daubline."""
    suffix = f" ({label})" if label else ""
    measures = []
    if os.path.exists(binary):
        dst = output("daubline" + label)

        def warm():
            _, _, rss, out = run([binary, source, dst, "2"])
            seconds = float([l for l in out.splitlines() if l.startswith("run 1 ")][0].split()[2])
            return seconds, phase_fields(out, 1), rss

        def apart():
            # The same stages timed apart: the whole result first, then the file.
            _, _, _, out = run([binary, source, dst, "2", "whole"])
            return sum(phase_fields(out, 1).values())

        measures += [Measure("daubline cold" + suffix, lambda: run([binary, source, dst, "1"])),
                     Measure("daubline warm" + suffix, warm),
                     Measure("daubline apart" + suffix, apart)]
    else:
        missing.append(f"daubline{suffix} (build {binary} with ninja -C build/tests pipeline_bench)")
    env = with_path(pythonpath) if pythonpath else None
    dst_nodes = output("daubline-nodes" + label)
    # A process that runs the pipeline once, as the engine's cold row does.
    measures.append(Measure("daubline nodes cold" + suffix,
                            lambda: run([sys.executable, "-c", DAUBLINE_NODES, source, dst_nodes, "once"], env)))
    return measures


def daubline_rows(label, measures, pythonpath, source, output, rows, missing, phases):
    """The rows of one build of daubline from its measures' records, then its nodes run
    again inside one process (the cached and the edited graph)."""
    suffix = f" ({label})" if label else ""
    by_name = {m.name: m for m in measures}
    cold, warm, apart = (by_name.get(f"daubline {k}{suffix}") for k in ("cold", "warm", "apart"))
    for m in (cold, warm, apart):
        if m and m.failed:
            missing.append(f"daubline{suffix} failed: {m.failed}")
    if cold and cold.records and not cold.failed:
        out = cold.records[-1][3]
        print(next((l for l in out.splitlines() if l.startswith("adapter:")), "adapter: unknown"))
        dst = output("daubline" + label)
        rows.append(("daubline cold" + suffix,) + tuple(statistics.median(r[i] for r in cold.records)
                                                       for i in range(3)) + (os.path.getsize(dst),))
        if warm and warm.records and not warm.failed:
            rows.append(("daubline warm" + suffix, statistics.median(w for w, _, _ in warm.records), None,
                         statistics.median(r for _, _, r in warm.records), os.path.getsize(dst)))
            split = [p for _, p, _ in warm.records if p]
            if split:
                apart_seconds = statistics.median(apart.records) if apart and apart.records else None
                phases.append((label or "daubline", {k: statistics.median(p[k] for p in split) for k in split[0]},
                               apart_seconds))
    nodes = by_name.get("daubline nodes cold" + suffix)
    try:
        if nodes.failed:
            raise RuntimeError(nodes.failed)
        dst = output("daubline-nodes" + label)
        rows.append(("daubline nodes cold" + suffix,) + tuple(statistics.median(r[i] for r in nodes.records)
                                                             for i in range(3)) + (os.path.getsize(dst),))
        env = with_path(pythonpath) if pythonpath else None
        _, _, rss, out = run([sys.executable, "-c", DAUBLINE_NODES, source, dst], env)
        figures = dict(line.split() for line in out.splitlines() if line.split()[:1] in (["full"], ["cached"], ["edited"]))
        rows.append(("daubline nodes again" + suffix, float(figures["cached"]), None, rss, os.path.getsize(dst)))
        rows.append(("daubline nodes edited" + suffix, float(figures["edited"]), None, rss, os.path.getsize(dst)))
    except (RuntimeError, KeyError, ValueError) as e:
        missing.append(f"daubline nodes{suffix} failed: {str(e).splitlines()[-1] if str(e) else type(e).__name__}")


def one_size(args, size, peers_env):
    work = tempfile.mkdtemp(prefix="pipeline_bench_", dir=OUTPUT_DIR)
    source = args.input or os.path.join(ROOT, "build", "bench", f"pipeline_input_{size}.png")
    if not os.path.exists(source):
        # In a process of its own: Linux counts the memory of the process a child was
        # forked from in the child's peak, so this one stays small.
        os.makedirs(os.path.dirname(source), exist_ok=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make-input", source, "--size", str(size)],
                       check=True)
    print(f"\n{size} x {size}: input {source} ({os.path.getsize(source) / 1e6:.1f} MB RGB), "
          f"median of {args.runs} runs taken in rounds")

    rows = []  # name, wall, cpu, rss MiB, output bytes
    missing = []
    phases = []  # build label, {phase: seconds}, seconds of the stages timed apart

    def output(name):
        return os.path.join(work, f"{name}.png")

    builds = []  # label, measures, python path of the nodes
    if args.before_binary:
        builds.append(("before", daubline_measures("before", args.before_binary, args.before_pythonpath, source,
                                                   output, missing), args.before_pythonpath))
    builds.append(("", daubline_measures("", args.binary, None, source, output, missing), None))
    peers = []
    for name, module, script in [("pyvips", "pyvips", PYVIPS), ("Pillow", "PIL", PILLOW), ("OpenCV", "cv2", OPENCV)]:
        if not has_module(module, peers_env):
            missing.append(f"{name} (pip install -r bench/requirements-pipeline.txt)")
            continue
        command = [sys.executable, "-c", script, source, output(name)]
        peers.append((Measure(name, lambda command=command: run(command, peers_env)), output(name)))
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    if convert:
        inner = size - 200
        command = [convert, source, "-crop", f"{inner}x{inner}+100+100", "+repage", "-filter", "Triangle",
                   "-resize", "90%", "-morphology", "Convolve",
                   "3x3: -0.125,-0.125,-0.125 -0.125,2,-0.125 -0.125,-0.125,-0.125",
                   "-define", "png:compression-level=6", output("imagemagick")]
        peers.append((Measure("ImageMagick convert", lambda: run(command)), output("imagemagick")))
    else:
        missing.append("ImageMagick (convert not on the search path)")

    measures = [m for _, ms, _ in builds for m in ms] + [m for m, _ in peers]
    run_rounds(measures, args.runs)

    for label, ms, pythonpath in builds:
        daubline_rows(label, ms, pythonpath, source, output, rows, missing, phases)
    for m, dst in peers:
        if m.failed:
            missing.append(f"{m.name} failed: {m.failed}")
            continue
        rows.append((m.name,) + tuple(statistics.median(r[i] for r in m.records) for i in range(3)) +
                    (os.path.getsize(dst),))

    print(f"{'tool':<31}{'wall s':>9}{'CPU s':>9}{'peak MiB':>10}{'output MB':>11}")
    for name, wall, cpu, rss, out_size in rows:
        cpu_text = f"{cpu:9.2f}" if cpu is not None else f"{'-':>9}"
        print(f"{name:<31}{wall:9.2f}{cpu_text}{rss:10.0f}{out_size / 1e6:11.1f}")
    warm_walls = {name: wall for name, wall, *_ in rows if name.startswith("daubline warm")}
    for label, split, apart in phases:
        print(f"phases, warm ({label}): " + ", ".join(f"{k} {v:.2f} s" for k, v in split.items()))
        wall = warm_walls.get("daubline warm" + ("" if label == "daubline" else f" ({label})"))
        if wall and apart:
            print(f"phase overlap ({label}): stages one after another {apart:.2f} s, streamed {wall:.2f} s wall"
                  f" = {apart / wall:.2f}")
    ours = {name: wall for name, wall, *_ in rows if name.startswith("daubline") and "(before)" not in name}
    peers_walls = [(name, wall) for name, wall, *_ in rows if not name.startswith("daubline")]
    if ours and peers_walls:
        print("daubline wall time / peer wall time (below 1: daubline faster)")
        for name, wall in peers_walls:
            print(f"  {name:<20}" + "".join(f"  {k.split(' ', 1)[1]} {v / wall:6.2f}" for k, v in ours.items()))
    for m in missing:
        print(f"missing: {m}")
    shutil.rmtree(work, ignore_errors=True)


def batch(args, peers_env):
    """The batch case: daubline's nodes and Pillow over the same pictures."""
    count = args.batch
    sides = [round(200 + k * (3000 - 200) / max(1, count - 1)) for k in range(count)]
    sources = []
    for side in sides:
        source = os.path.join(ROOT, "build", "bench", f"pipeline_input_{side}.png")
        if not os.path.exists(source):
            os.makedirs(os.path.dirname(source), exist_ok=True)
            subprocess.run([sys.executable, os.path.abspath(__file__), "--make-input", source, "--size", str(side)],
                           check=True)
        sources.append(source)
    work = tempfile.mkdtemp(prefix="pipeline_batch_", dir=OUTPUT_DIR)
    print(f"\nbatch: {count} pictures from 200 x 200 to 3000 x 3000, one process each")
    print(f"{'tool':<31}{'wall s':>9}{'CPU s':>9}{'peak MiB':>10}")
    cases = [("daubline nodes batch", DAUBLINE_BATCH, None)]
    if args.before_pythonpath:
        cases.insert(0, ("daubline nodes batch before", DAUBLINE_BATCH, with_path(args.before_pythonpath)))
    if has_module("PIL", peers_env):
        cases.append(("Pillow batch", PILLOW_BATCH, peers_env))
    for name, script, env in cases:
        try:
            wall, cpu, rss, _ = run([sys.executable, "-c", script, os.path.join(work, "out.png")] + sources, env)
            print(f"{name:<31}{wall:9.2f}{cpu:9.2f}{rss:10.0f}")
        except RuntimeError as e:
            print(f"missing: {name} failed: {str(e).splitlines()[-1]}")
    shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1000,2500,5000", help="sides of the square inputs, comma-separated")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tests", "src", "image", "pipeline_bench"))
    parser.add_argument("--before-binary", help="an older build's pipeline_bench, run in the same session")
    parser.add_argument("--before-pythonpath", help="where the older build's daubline package is")
    parser.add_argument("--input", help="the input PNG (made when missing; with one size only)")
    parser.add_argument("--batch", type=int, default=50, help="pictures in the batch case (0: none)")
    parser.add_argument("--cpus", type=int, help="run every tool on this many of the processors this one may use")
    parser.add_argument("--make-input", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [int(s) for s in str(args.size).split(",") if s]
    if args.make_input:
        make_input(args.make_input, sizes[0])
        return
    if args.cpus is not None:
        allowed = sorted(os.sched_getaffinity(0))
        if not 1 <= args.cpus <= len(allowed):
            parser.error(f"--cpus takes 1 to {len(allowed)} here")
        # Every process started from here on inherits the set, and sizes its threads by it.
        os.sched_setaffinity(0, allowed[: args.cpus])
    print(f"processors: {len(os.sched_getaffinity(0))} of {os.cpu_count()}")
    if args.input and len(sizes) != 1:
        parser.error("--input goes with one --size")
    peers_env = peer_env(["PIL", "cv2", "pyvips"])
    for size in sizes:
        one_size(args, size, peers_env)
    if args.batch > 0:
        batch(args, peers_env)


if __name__ == "__main__":
    main()
