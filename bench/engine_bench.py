"""Engine benchmark: what executing a graph costs per node.

    .venv/bin/python bench/engine_bench.py [--repeat N]

Cases:
  (a) a chain of 10 000 FloatAdd nodes, each adding 1 to the previous one;
  (b) 10 000 independent FloatAdd nodes gathered into one list by a chain of ListAppend;
  (c) the graphs of (a) and (b) executed again in the same Context: FloatAdd results are
      never cached, so (a) runs again in full (and is compared with Python computing it
      again), while the list's last ListAppend is served from the cache at once, so (b)
      costs only the lookup of its root (compared with a Python dictionary lookup);
  (d) a StreamMap over 100 000 Int items (item * 2), collected into a list: every item is
      one nested execution of the body.

For each case it prints the median time per node over the repeats (per item for (d)) and
the peak memory the run added to the process (resident set, sampled while it runs). The
same work is timed written as plain Python and, when dask is installed, as a dask graph
on dask's threaded scheduler; the ratios are daubline's time over theirs.
"""
import argparse
import os
import statistics
import sys
import threading
import time

N = 10_000
STREAM_ITEMS = 100_000


# --------------------------------------------------------------------------------------
# Measuring


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakMemory:
    """The highest resident set size above the starting one while the block runs."""

    def __enter__(self):
        self.base = rss_bytes()
        self.peak = self.base
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_bytes())
            time.sleep(0.002)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes())
        self.added = self.peak - self.base


def measure(make, run, repeat):
    """Median seconds of run(make()) over `repeat` fresh inputs, and the largest peak."""
    times, peaks = [], []
    for i in range(repeat):
        work = make(i)
        with PeakMemory() as mem:
            start = time.perf_counter()
            run(work)
            times.append(time.perf_counter() - start)
        peaks.append(mem.added)
        del work
    return statistics.median(times), max(peaks)


# --------------------------------------------------------------------------------------
# The cases in daubline. `salt` makes every repeat's constants new, so that no repeat
# is served from the cache of an earlier one.


def chain_graph(dl, salt):
    one = dl.float_constant_internal(1.0)
    g = dl.float_constant_internal(float(salt))
    for _ in range(N):
        g = dl.float_add_internal(g, one)
    return g, N + 2


def gathered_graph(dl, salt):
    one = dl.float_constant_internal(1.0)
    lst = dl.float_list_empty_internal()
    for i in range(N):
        lst = dl.list_append_internal(lst, dl.float_add_internal(dl.float_constant_internal(float(salt * N + i)), one))
    return lst, 3 * N + 2


def stream_graph(dl, salt):
    item = dl.input_internal(dl.TypeDefinition.from_name("Int"))
    items = dl.list_to_stream_internal(
        dl.int_range_internal(dl.int_constant_internal(salt), dl.int_constant_internal(salt + STREAM_ITEMS - 1)))
    mapped = dl.stream_map_internal(items, item, dl.int_multiply_internal(item, dl.int_constant_internal(2)))
    return dl.stream_collect_internal(mapped), STREAM_ITEMS


# --------------------------------------------------------------------------------------
# The same work in plain Python


def py_chain(salt):
    x = float(salt)
    for _ in range(N):
        x = x + 1.0
    return x


def py_gathered(salt):
    return [float(salt * N + i) + 1.0 for i in range(N)]


def py_stream(salt):
    return [i * 2 for i in range(salt, salt + STREAM_ITEMS)]


_memo = {}


def py_cached(key, compute):
    """The plain-Python form of a cached result: a dictionary lookup after the first run."""
    if key not in _memo:
        _memo[key] = compute()
    return _memo[key]


# --------------------------------------------------------------------------------------
# The same work as dask graphs


def dask_graphs():
    try:
        import dask.threaded  # noqa: F401
    except ImportError:
        return None
    from operator import add, mul

    def chain(salt):
        dsk = {"x0": float(salt)}
        for i in range(1, N + 1):
            dsk[f"x{i}"] = (add, f"x{i - 1}", 1.0)
        return dsk, f"x{N}"

    def gathered(salt):
        dsk = {f"y{i}": (add, float(salt * N + i), 1.0) for i in range(N)}
        dsk["all"] = (list, [f"y{i}" for i in range(N)])
        return dsk, "all"

    def stream(salt):
        dsk = {f"z{i}": (mul, salt + i, 2) for i in range(STREAM_ITEMS)}
        dsk["all"] = (list, [f"z{i}" for i in range(STREAM_ITEMS)])
        return dsk, "all"

    def run(work):
        import dask.threaded
        dsk, key = work
        return dask.threaded.get(dsk, key)

    return {"a": chain, "b": gathered, "d": stream}, run


# --------------------------------------------------------------------------------------


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.0f} ns"


def fmt_mem(b):
    return "-" if b is None else f"{b / 2**20:.1f} MiB"


def ratio(a, b):
    return "-" if a is None or b in (None, 0) else f"{a / b:.1f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per case (the median is printed)")
    args = parser.parse_args()

    sys.setrecursionlimit(100_000)
    import daubline._py as dl

    ctx = dl.Context()
    print(f"daubline engine benchmark: {args.repeat} runs per case, median shown; "
          f"{os.cpu_count()} logical processors", flush=True)

    def execute(work):
        graph, _ = work
        graph.execute(ctx)

    rows = []

    def add_row(label, nodes, dl_time, dl_peak, py_time, py_peak, dask_time=None, dask_peak=None):
        rows.append((label, nodes, dl_time, dl_time / nodes, dl_peak,
                     None if py_time is None else py_time / nodes, py_peak,
                     None if dask_time is None else dask_time / nodes, dask_peak,
                     ratio(dl_time, py_time), ratio(dl_time, dask_time)))

    dask = dask_graphs()
    dask_cases, dask_run = dask if dask else ({}, None)

    def dask_measure(key):
        if key not in dask_cases:
            return None, None
        return measure(dask_cases[key], dask_run, args.repeat)

    # (a) the FloatAdd chain.
    nodes_a = chain_graph(dl, 0)[1]
    t, m = measure(lambda i: chain_graph(dl, 1 + i), execute, args.repeat)
    pt, pm = measure(lambda i: 1 + i, py_chain, args.repeat)
    dt, dm = dask_measure("a")
    add_row("(a) chain of 10 000 FloatAdd", nodes_a, t, m, pt, pm, dt, dm)

    # (b) 10 000 independent nodes gathered into one list.
    nodes_b = gathered_graph(dl, 0)[1]
    t, m = measure(lambda i: gathered_graph(dl, 100 + i), execute, args.repeat)
    pt, pm = measure(lambda i: 100 + i, py_gathered, args.repeat)
    dt, dm = dask_measure("b")
    add_row("(b) 10 000 independent -> list", nodes_b, t, m, pt, pm, dt, dm)

    # (c) the same graphs again in the same Context.
    chain_work = chain_graph(dl, 500)
    gathered_work = gathered_graph(dl, 500)
    execute(chain_work)
    execute(gathered_work)
    t, m = measure(lambda i: chain_work, execute, args.repeat)
    # FloatAdd results are not cached, so daubline computes the chain again: so does Python.
    pt, pm = measure(lambda i: 500, py_chain, args.repeat)
    add_row("(c) (a) again (FloatAdd: no cache)", nodes_a, t, m, pt, pm)
    t, m = measure(lambda i: gathered_work, execute, args.repeat)
    py_cached("b", lambda: py_gathered(500))
    pt, pm = measure(lambda i: "b", lambda k: py_cached(k, None), args.repeat)
    add_row("(c) (b) again (root cached)", nodes_b, t, m, pt, pm)

    # (d) a StreamMap over 100 000 items.
    t, m = measure(lambda i: stream_graph(dl, 1 + i * STREAM_ITEMS), execute, args.repeat)
    pt, pm = measure(lambda i: 1 + i, py_stream, args.repeat)
    dt, dm = dask_measure("d")
    add_row("(d) StreamMap over 100 000 items", STREAM_ITEMS, t, m, pt, pm, dt, dm)

    head = ("case", "nodes", "daubline total", "daubline/node", "peak", "python/node", "peak", "dask/node", "peak",
            "daubline:python", "daubline:dask")
    table = [head] + [(r[0], f"{r[1]:,}", fmt_time(r[2]), fmt_time(r[3]), fmt_mem(r[4]), fmt_time(r[5]),
                       fmt_mem(r[6]), fmt_time(r[7]), fmt_mem(r[8]), r[9], r[10]) for r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    for n, row in enumerate(table):
        print("  ".join(cell.ljust(widths[i]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(row)))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    if dask is None:
        print("dask is not installed: its columns are skipped.")
    print("(d) counts one node per item: each item runs the map body as one nested execution.")


if __name__ == "__main__":
    main()
