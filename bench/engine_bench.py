"""Engine benchmark: what executing a graph costs per node, beside plain Python and Dask.

    .venv/bin/python bench/engine_bench.py [--repeat N] [--workers 1,2,all] [--no-dask]

Cases (each with 1, 2 and all workers):
  chain 10k / chain 100k   a chain of FloatAdd nodes, each adding 1 to the previous one;
  wide -> list             10 000 independent FloatAdd nodes gathered into one list by a
                           chain of ListAppend;
  tree 100k                a balanced tree of 100 000 FloatAdd nodes over constant leaves;
  StreamMap 100k           a StreamMap over 100 000 Int items (item * 2), collected: every
                           item is one nested execution of the body (counted per item);
  cached re-run            the wide graph executed again: its root is served from the cache;
  edit one leaf            the wide graph with its middle leaf replaced: the ListAppend
                           nodes above the edit run again, those below come from the cache.

daubline runs in a child process per worker count (a Context with that many workers); plain
Python does the same arithmetic in a loop; Dask runs the same task graph on its threaded
scheduler with that many workers. Dask is taken from the running environment, or else
installed once with pip into build/bench-deps (which this script adds to its path); pass
--no-dask to skip it. Times are medians per node over the repeats; "peak" is the resident
memory the run added (the process's own peak counter, reset before each run).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPS = os.path.join(ROOT, "build", "bench-deps")

N_WIDE = 10_000
N_TREE = 100_000
STREAM_ITEMS = 100_000
CASES = ["chain 10k", "chain 100k", "wide -> list", "tree 100k", "StreamMap 100k", "cached re-run", "edit one leaf"]


# --------------------------------------------------------------------------------------
# Measuring


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status("VmRSS")


def measure(make, run, repeat):
    """Median seconds of run(make(i)) over `repeat` inputs, and the largest peak added."""
    times, peaks = [], []
    for i in range(repeat):
        work = make(i)
        base = _reset_peak()
        start = time.perf_counter()
        run(work)
        times.append(time.perf_counter() - start)
        peaks.append(max(0, _status("VmHWM") - base))
        del work
    return statistics.median(times), max(peaks)


# --------------------------------------------------------------------------------------
# The cases in daubline. `salt` makes every repeat's constants new, so that no repeat is
# served from the cache of an earlier one.


def chain_graph(dl, salt, n):
    one = dl.float_constant_internal(1.0)
    g = dl.float_constant_internal(float(salt))
    for _ in range(n):
        g = dl.float_add_internal(g, one)
    return g, n + 2


def wide_graph(dl, salt, leaves=None):
    one = dl.float_constant_internal(1.0)
    lst = dl.float_list_empty_internal()
    leaves = leaves if leaves is not None else [dl.float_constant_internal(float(salt * N_WIDE + i))
                                                for i in range(N_WIDE)]
    for leaf in leaves:
        lst = dl.list_append_internal(lst, dl.float_add_internal(leaf, one))
    return lst, 3 * N_WIDE + 2, leaves


def tree_graph(dl, salt):
    level = [dl.float_constant_internal(float(salt * (N_TREE + 1) + i)) for i in range(N_TREE + 1)]
    while len(level) > 1:
        nxt = [dl.float_add_internal(level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    return level[0], 2 * N_TREE + 1


def stream_graph(dl, salt):
    item = dl.input_internal(dl.TypeDefinition.from_name("Int"))
    items = dl.list_to_stream_internal(
        dl.int_range_internal(dl.int_constant_internal(salt), dl.int_constant_internal(salt + STREAM_ITEMS - 1)))
    mapped = dl.stream_map_internal(items, item, dl.int_multiply_internal(item, dl.int_constant_internal(2)))
    return dl.stream_collect_internal(mapped), STREAM_ITEMS


def run_daubline(workers, repeat):
    """The daubline rows for one worker count (run in a child process)."""
    import daubline._py as dl
    ctx = dl._context_with_workers(workers) if workers else dl.Context()

    def execute(work):
        work[0].execute(ctx)

    out = {}
    n = {"chain 10k": 10_000, "chain 100k": 100_000}
    salt = [0]

    def fresh():
        salt[0] += 1
        return salt[0]

    for case in ("chain 10k", "chain 100k"):
        nodes = n[case] + 2
        t, m = measure(lambda i: chain_graph(dl, fresh(), n[case]), execute, repeat)
        out[case] = (nodes, t, m)
    t, m = measure(lambda i: wide_graph(dl, fresh())[:2], execute, repeat)
    out["wide -> list"] = (3 * N_WIDE + 2, t, m)
    t, m = measure(lambda i: tree_graph(dl, fresh()), execute, repeat)
    out["tree 100k"] = (2 * N_TREE + 1, t, m)
    t, m = measure(lambda i: stream_graph(dl, fresh() * STREAM_ITEMS), execute, repeat)
    out["StreamMap 100k"] = (STREAM_ITEMS, t, m)

    base, nodes, leaves = wide_graph(dl, fresh())
    base.execute(ctx)
    t, m = measure(lambda i: (base, nodes), execute, repeat)
    out["cached re-run"] = (nodes, t, m)

    def edited(i):
        middle = leaves[N_WIDE // 2]
        g = base.replacing(middle.persistent_id(), dl.float_constant_internal(-1.0 - fresh()))
        return g, nodes
    t, m = measure(edited, execute, repeat)
    out["edit one leaf"] = (nodes, t, m)
    return out


# --------------------------------------------------------------------------------------
# The same work in plain Python


def python_rows(repeat):
    def chain(n):
        def run(salt):
            x = float(salt)
            for _ in range(n):
                x = x + 1.0
            return x
        return run

    def wide(salt):
        return [float(salt * N_WIDE + i) + 1.0 for i in range(N_WIDE)]

    def tree(salt):
        level = [float(salt * (N_TREE + 1) + i) for i in range(N_TREE + 1)]
        while len(level) > 1:
            nxt = [level[i] + level[i + 1] for i in range(0, len(level) - 1, 2)]
            if len(level) % 2:
                nxt.append(level[-1])
            level = nxt
        return level[0]

    def stream(salt):
        return [i * 2 for i in range(salt, salt + STREAM_ITEMS)]

    memo = {}

    def cached(key):
        if key not in memo:
            memo[key] = wide(7)
        return memo[key]

    def edit(salt):
        values = wide(7)
        values[N_WIDE // 2] = -1.0 - salt + 1.0
        return values

    out = {}
    out["chain 10k"] = measure(lambda i: i, chain(10_000), repeat)
    out["chain 100k"] = measure(lambda i: i, chain(100_000), repeat)
    out["wide -> list"] = measure(lambda i: i, wide, repeat)
    out["tree 100k"] = measure(lambda i: i, tree, repeat)
    out["StreamMap 100k"] = measure(lambda i: i, stream, repeat)
    cached("w")
    out["cached re-run"] = measure(lambda i: "w", cached, repeat)
    out["edit one leaf"] = measure(lambda i: i, edit, repeat)
    return out


# --------------------------------------------------------------------------------------
# The same work as Dask task graphs


def load_dask(allowed):
    if not allowed:
        return None
    if os.path.isdir(DEPS) and DEPS not in sys.path:
        sys.path.insert(0, DEPS)
    try:
        import dask.threaded  # noqa: F401
        return dask
    except ImportError:
        pass
    print(f"dask is not installed: installing it into {os.path.relpath(DEPS, ROOT)} ...", flush=True)
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", DEPS, "dask"])
    if done.returncode != 0:
        return None
    sys.path.insert(0, DEPS)
    try:
        import dask.threaded  # noqa: F401
        return dask
    except ImportError:
        return None


def dask_rows(workers, repeat):
    import dask.threaded
    from operator import add, mul

    def chain(n):
        def make(salt):
            dsk = {"x0": float(salt)}
            for i in range(1, n + 1):
                dsk[f"x{i}"] = (add, f"x{i - 1}", 1.0)
            return dsk, f"x{n}"
        return make

    def wide(salt, middle=None):
        dsk = {f"y{i}": (add, float(salt * N_WIDE + i), 1.0) for i in range(N_WIDE)}
        if middle is not None:
            dsk[f"y{N_WIDE // 2}"] = (add, middle, 1.0)
        dsk["all"] = (list, [f"y{i}" for i in range(N_WIDE)])
        return dsk, "all"

    def tree(salt):
        dsk = {}
        level = []
        for i in range(N_TREE + 1):
            dsk[f"l{i}"] = float(salt * (N_TREE + 1) + i)
            level.append(f"l{i}")
        k = 0
        while len(level) > 1:
            nxt = []
            for i in range(0, len(level) - 1, 2):
                dsk[f"t{k}"] = (add, level[i], level[i + 1])
                nxt.append(f"t{k}")
                k += 1
            if len(level) % 2:
                nxt.append(level[-1])
            level = nxt
        return dsk, level[0]

    def stream(salt):
        dsk = {f"z{i}": (mul, salt + i, 2) for i in range(STREAM_ITEMS)}
        dsk["all"] = (list, [f"z{i}" for i in range(STREAM_ITEMS)])
        return dsk, "all"

    def run(work):
        dsk, key = work
        return dask.threaded.get(dsk, key, num_workers=workers)

    out = {}
    out["chain 10k"] = measure(chain(10_000), run, repeat)
    out["chain 100k"] = measure(chain(100_000), run, repeat)
    out["wide -> list"] = measure(wide, run, repeat)
    out["tree 100k"] = measure(tree, run, repeat)
    out["StreamMap 100k"] = measure(stream, run, repeat)
    # Dask keeps no results between runs: both re-runs compute the whole graph again.
    out["cached re-run"] = measure(lambda i: wide(7), run, repeat)
    out["edit one leaf"] = measure(lambda i: wide(7, middle=-1.0 - i), run, repeat)
    return out


# --------------------------------------------------------------------------------------


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.1f} ns"


def fmt_mem(b):
    return "-" if b is None else f"{b / 2**20:.1f} MiB"


def ratio(a, b):
    """a / b with enough digits to read, also far below 1."""
    if a is None or not b:
        return "-"
    r = a / b
    return f"{r:.3g}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per case (the median is printed)")
    parser.add_argument("--workers", default="1,2,all", help="worker counts, comma-separated ('all': one per "
                        "logical processor)")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask columns")
    parser.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.setrecursionlimit(100_000)

    if args.child is not None:
        json.dump(run_daubline(args.child, args.repeat), sys.stdout)
        return

    cpus = os.cpu_count() or 1
    counts = [cpus if w == "all" else int(w) for w in args.workers.split(",")]
    dask = load_dask(not args.no_dask)
    print(f"daubline engine benchmark: {args.repeat} runs per case, median shown; {cpus} logical processors; "
          f"{os.uname().machine}, load average {os.getloadavg()[0]:.1f}", flush=True)
    py = python_rows(args.repeat)

    head = ("case", "workers", "nodes", "daubline/node", "peak/node", "python/node", "dask/node",
            "daubline:python", "daubline:dask")
    widths = [16, 7, 9, 13, 9, 11, 11, 15, 13]

    def show(row):
        print("  ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(row)),
              flush=True)

    show(head)
    print("  ".join("-" * w for w in widths), flush=True)
    for workers in counts:
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(workers),
                                "--repeat", str(args.repeat)], capture_output=True, text=True)
        if child.returncode != 0:
            sys.stderr.write(child.stderr)
            raise SystemExit(f"the daubline run with {workers} workers failed")
        ours = json.loads(child.stdout)
        theirs = dask_rows(workers, args.repeat) if dask else {}
        for case in CASES:
            nodes, t, m = ours[case]
            pt, _ = py[case]
            dt = theirs[case][0] if case in theirs else None
            show((case, str(workers), f"{nodes:,}", fmt_time(t / nodes), f"{m / nodes:.0f} B", fmt_time(pt / nodes),
                  fmt_time(dt / nodes if dt else None), ratio(t, pt), ratio(t, dt)))
    if not dask:
        print("dask is not available: its columns are skipped.")
    print("StreamMap counts one node per item: each item runs the map body as one nested execution.")


if __name__ == "__main__":
    main()
