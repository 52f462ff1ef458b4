"""Context benchmark: what a Context costs to make and in memory, in a fresh process.

    PYTHONPATH=<package> .venv/bin/python bench/context_bench.py [--contexts 12] [--runs 3]
        [--before-pythonpath <older package, or "" for the installed one>]

Each run is a process of its own that makes --contexts Contexts, all kept alive, and then
makes and drops a Context ten times beside the first. Per build, medians over the runs:
the wall and CPU time of the first Context and of the further ones, and the address space
(VmSize) and resident memory (VmRSS) each adds; then, under `prlimit --as=6G`, how many
Contexts that each render a small picture a process makes before one is refused (or the
process ends). On a software adapter only the ratios of the times mean anything.
"""
import argparse
import os
import statistics
import subprocess
import sys

RUN = """
import gc, sys, time
import daubline._py as dl

def status():
    with open("/proc/self/status") as f:
        fields = dict(l.split(":", 1) for l in f)
    return int(fields["VmSize"].split()[0]) >> 10, int(fields["VmRSS"].split()[0]) >> 10

def made():
    start, cpu = time.perf_counter(), time.process_time()
    ctx = dl.Context()
    return ctx, time.perf_counter() - start, time.process_time() - cpu

kept, before = [], status()
for _ in range(int(sys.argv[1])):
    ctx, wall, cpu = made()
    kept.append(ctx)
    after = status()
    print("made", wall, cpu, after[0] - before[0], after[1] - before[1])
    before = after
del kept[1:]
gc.collect()
for _ in range(10):
    ctx, wall, cpu = made()
    print("beside", wall, cpu)
    del ctx
"""

FIT = """
import daubline._py as dl
f = dl.float_constant_internal
fill = dl.render_style_fill_only_internal(
    dl.fill_solid_internal(dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal("#3366CC"))))
painter = dl.composition_painter_internal(dl.painter_add_rectangle_with_render_style_internal(
    dl.painter_new_internal(), dl.point2f_from_components_internal(f(2), f(2)),
    dl.vector2f_from_components_internal(f(40), f(20)), f(0), fill,
    dl.object_to_list_internal(dl.transform2_identity_internal())))
blurred = dl.composition_gaussian_blur_internal(painter, f(3))
kept = []
for _ in range(100):
    try:
        kept.append(dl.Context())
    except RuntimeError as e:
        print("refused", len(kept), flush=True)
        break
    blurred.execute(kept[-1]).as_composition().to_image_bytes(kept[-1])
    print("made", len(kept), flush=True)
"""


def measure(pythonpath, contexts, runs):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    if not pythonpath:
        del env["PYTHONPATH"]  # the installed package
    first, further, beside = [], [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", RUN, str(contexts)], env=env, capture_output=True, text=True,
                             check=True).stdout.split("\n")
        rows = [line.split() for line in out if line]
        made = [[float(v) for v in r[1:]] for r in rows if r[0] == "made"]
        first.append(made[0])
        further.extend(made[1:])
        beside.extend([float(v) for v in r[1:]] for r in rows if r[0] == "beside")
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    print("  first Context: %.0f ms wall, %.0f ms CPU, +%d MiB VmSize, +%d MiB RSS"
          % (med(first, 0) * 1e3, med(first, 1) * 1e3, med(first, 2), med(first, 3)))
    print("  further Contexts: %.1f ms wall, %.1f ms CPU, +%d MiB RSS; VmSize added by each: %s MiB"
          % (med(further, 0) * 1e3, med(further, 1) * 1e3, med(further, 3),
             " ".join(str(int(r[2])) for r in further[:contexts - 1])))
    print("  made and dropped beside one: %.1f ms wall, %.1f ms CPU" % (med(beside, 0) * 1e3, med(beside, 1) * 1e3))
    fit = subprocess.run(["prlimit", "--as=%d" % (6 << 30), sys.executable, "-c", FIT], env=env,
                         capture_output=True, text=True)
    lines = fit.stdout.split()
    ended = "refused" if "refused" in lines else "ended by signal %d" % -fit.returncode
    print("  under prlimit --as=6G: %d Contexts made, then %s" % (lines.count("made"), ended))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--contexts", type=int, default=12)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--before-pythonpath")
    args = parser.parse_args()
    builds = [("this build", os.environ.get("PYTHONPATH", ""))]
    if args.before_pythonpath is not None:
        builds.append(("before", args.before_pythonpath))
    for name, path in builds:
        print(name)
        measure(path, args.contexts, args.runs)


if __name__ == "__main__":
    main()
