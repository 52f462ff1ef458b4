"""Deep chain benchmark: what a long chain of composition nodes costs per node, beside a
FloatAdd chain of the same length.

    .venv/bin/python bench/deep_chain_bench.py [--sizes 1000,10000,100000] [--timeout 300]

Cases (each over a 16 x 16 opaque picture, one node per step, `g = step(g)`):
  flip          composition_flip_horizontal(g)
  brightness    composition_brightness_adjust(g, 0)
  opacity       composition_opacity_scale(g, 1)
  transform     composition_transform(g, a translation by (0, 0))
  blend         composition_blend_alpha(picture, g, identity)
  crop          composition_crop(g, rect_i): nested crops, each rectangle inside the one
                before (from (0, 0, 16, 16) shrinking towards (4, 4, 12, 12)); each rect
                is its own Bounds2fFromXYWidthHeight node over two float constants, so
                the chain holds four nodes per crop
  crop-one-rect composition_crop(g, rect): one rectangle (1, 1, 15, 15) node for every
                crop, so one node per step as for the flips
  painter       10 000 rectangles added one by one to one painter, drawn as a composition

"execute" runs the graph (it builds the composition value); "render" is `to_image_bytes`
of that value (fusion, planning, the GPU passes and the PNG). Every case runs in a child
process of its own, so that each peak is its own: "peak" is the resident memory the step
added (the process's peak counter, reset before the step); the totals after the table
give each case's execute + render seconds and its process's whole resident peak.
FloatAdd is a chain of the same length executed the same way. A case that does not finish within the timeout, or whose
process dies, is shown as such. On the software adapter only ratios between rows count.
"""
import argparse
import io
import json
import os
import subprocess
import sys
import time

# The peak-memory counter and the time format of the engine benchmark beside this file.
from engine_bench import _reset_peak, _status, fmt_time

KINDS = ["flip", "brightness", "opacity", "transform", "blend", "crop", "crop-one-rect"]
PAINTER_RECTANGLES = 10_000


def timed(step):
    """Seconds and peak bytes added by step(), and its result."""
    base = _reset_peak()
    start = time.perf_counter()
    result = step()
    return time.perf_counter() - start, max(0, _status("VmHWM") - base), result


# --------------------------------------------------------------------------------------
# One case, in a child process


def picture(dl):
    import numpy as np
    from PIL import Image
    a = np.random.default_rng(1).integers(0, 256, (16, 16, 4), dtype=np.uint8)
    a[..., 3] = 255
    buf = io.BytesIO()
    Image.fromarray(a, "RGBA").save(buf, "PNG")
    return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(buf.getvalue())))


def build(dl, kind, n):
    f = dl.float_constant_internal
    if kind == "floatadd":
        one = f(1.0)
        g = f(0.0)
        for _ in range(n):
            g = dl.float_add_internal(g, one)
        return g
    if kind == "painter":
        colour = dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal("#3366CC"))
        fill = dl.render_style_fill_only_internal(dl.fill_solid_internal(colour))
        once = dl.object_to_list_internal(dl.transform2_identity_internal())
        size = dl.vector2f_from_components_internal(f(2.0), f(1.0))
        p = dl.painter_new_internal()
        for i in range(n):
            corner = dl.point2f_from_components_internal(f(float(i % 100)), f(float(i // 100)))
            p = dl.painter_add_rectangle_with_render_style_internal(p, corner, size, f(0.0), fill, once)
        return dl.composition_painter_internal(p)
    src = picture(dl)
    g = src
    if kind == "flip":
        for _ in range(n):
            g = dl.composition_flip_horizontal_internal(g)
    elif kind == "brightness":
        zero = f(0.0)
        for _ in range(n):
            g = dl.composition_brightness_adjust_internal(g, zero)
    elif kind == "opacity":
        one = f(1.0)
        for _ in range(n):
            g = dl.composition_opacity_scale_internal(g, one)
    elif kind == "transform":
        moved = dl.transform2_translation_internal(dl.transform2_identity_internal(),
                                                   dl.vector2f_from_components_internal(f(0.0), f(0.0)))
        for _ in range(n):
            g = dl.composition_transform_internal(g, moved)
    elif kind == "blend":
        identity = dl.transform2_identity_internal()
        for _ in range(n):
            g = dl.composition_blend_alpha_internal(src, g, identity)
    elif kind == "crop":
        for i in range(n):
            corner = f(4.0 * (i + 1) / n)
            extent = f(16.0 - 8.0 * (i + 1) / n)
            g = dl.composition_crop_internal(g, dl.bounds2f_from_x_y_width_height_internal(corner, corner, extent,
                                                                                          extent))
    elif kind == "crop-one-rect":
        one, extent = f(1.0), f(14.0)
        rect = dl.bounds2f_from_x_y_width_height_internal(one, one, extent, extent)
        for _ in range(n):
            g = dl.composition_crop_internal(g, rect)
    else:
        raise SystemExit(f"unknown case {kind}")
    return g


def run_case(kind, n):
    import daubline._py as dl
    ctx = dl.Context()
    graph = build(dl, kind, n)
    out = {}
    t, m, value = timed(lambda: graph.execute(ctx))
    out["execute"] = (t, m)
    if kind != "floatadd":
        composition = value.as_composition()
        t, m, data = timed(lambda: composition.to_image_bytes(ctx))
        out["render"] = (t, m)
        out["bytes"] = len(data)
    # The whole process: its resident peak since it started, with the interpreter, the
    # module and the Context.
    out["process_peak"] = _status("VmHWM")
    return out


# --------------------------------------------------------------------------------------


def child(kind, n, timeout):
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, str(n)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"over {timeout:.0f} s"
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no output"])[-1]
        return f"failed ({done.returncode}): {last[:60]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def fmt_mem(b):
    return f"{b / 1024:.2f} KiB" if b >= 1024 else f"{b:.0f} B"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000", help="chain lengths, comma-separated")
    parser.add_argument("--cases", default=",".join(KINDS + ["painter"]), help="cases, comma-separated")
    parser.add_argument("--timeout", type=float, default=300, help="seconds allowed to one case")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        print(json.dumps(run_case(args.child[0], int(args.child[1]))))
        return

    sizes = [int(s) for s in args.sizes.split(",")]
    cases = args.cases.split(",")
    print(f"deep chain benchmark: one run per case, each in its own process; {os.cpu_count()} logical processors; "
          f"{os.uname().machine}, load average {os.getloadavg()[0]:.1f}", flush=True)
    head = ("case", "nodes", "execute/node", "peak/node", "render/node", "peak/node", "FloatAdd/node",
            "execute:FloatAdd", "peak:FloatAdd")
    widths = [13, 8, 12, 10, 12, 10, 13, 16, 13]

    def show(row):
        print("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(row)), flush=True)

    show(head)
    print("  ".join("-" * w for w in widths), flush=True)
    baselines = {}

    def baseline(n):
        if n not in baselines:
            baselines[n] = child("floatadd", n, args.timeout)
        return baselines[n]

    rows = [(kind, n) for kind in cases if kind != "painter" for n in sizes]
    if "painter" in cases:
        rows.append(("painter", PAINTER_RECTANGLES))
    totals = []
    for kind, n in rows:
        ours = child(kind, n, args.timeout)
        base = baseline(n)
        if isinstance(ours, str):
            show((kind, f"{n:,}", ours, "", "", "", "", "", ""))
            continue
        totals.append((kind, n, ours["execute"][0], ours["render"][0], ours["process_peak"]))
        et, em = ours["execute"]
        rt, rm = ours["render"]
        if isinstance(base, dict):
            bt, bm = base["execute"]
            cells = (fmt_time(bt / n), f"{et / bt:.2f}x", f"{em / bm:.2f}x" if bm else "-")
        else:
            cells = (base, "-", "-")
        show((kind, f"{n:,}", fmt_time(et / n), fmt_mem(em / n), fmt_time(rt / n), fmt_mem(rm / n)) + cells)
    print("painter: one node per rectangle; execute:FloatAdd compares execute times; peak:FloatAdd the execute peaks.")
    if totals:
        print("\ntotals per case (one process each): execute + render = wall, and the process's resident peak")
        for kind, n, et, rt, peak in totals:
            print(f"  {kind:<14}{n:>9,}  execute {et:7.2f} s  render {rt:7.2f} s  wall {et + rt:7.2f} s  "
                  f"peak {peak / 2**20:8.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
