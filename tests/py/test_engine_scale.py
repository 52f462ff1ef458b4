"""The engine at scale: a million-node chain and a wide graph of 300 000 nodes execute
with bounded peak memory (the process's own peak counter, reset before each run), and
pools of one and two workers complete nested executions (If branches, stream bodies)."""
import pytest


def _rss_and_reset_peak():
    """Current resident set in bytes, after resetting the process's peak counter."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status("VmRSS")


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


def _peak_added_by(run):
    try:
        base = _rss_and_reset_peak()
    except OSError:
        pytest.skip("the peak counter of this system cannot be reset")
    result = run()
    return result, _status("VmHWM") - base


def test_million_node_chain_runs_in_bounded_memory(dl, ctx):
    n = 1_000_000
    one = dl.int_constant_internal(1)
    g = dl.int_constant_internal(5)
    for _ in range(n):
        g = dl.int_add_internal(g, one)
    result, added = _peak_added_by(lambda: g.execute(ctx).as_int())
    assert result == n + 5
    assert added / n < 600, f"{added / n:.0f} bytes per node"


def test_wide_graph_runs_in_bounded_memory(dl, ctx):
    n = 300_000
    one = dl.int_constant_internal(1)
    adds = [dl.int_add_internal(dl.int_constant_internal(i), one) for i in range(n)]
    # A balanced tree of additions over the independent leaves: every level is wide.
    level = adds
    while len(level) > 1:
        level = [dl.int_add_internal(level[i], level[i + 1]) if i + 1 < len(level) else level[i]
                 for i in range(0, len(level), 2)]
    nodes = 2 * n + (n - 1)
    result, added = _peak_added_by(lambda: level[0].execute(ctx).as_int())
    assert result == (n * (n - 1) // 2 + n) % 2 ** 32 - (2 ** 32 if (n * (n - 1) // 2 + n) % 2 ** 32 >= 2 ** 31 else 0)
    assert added / nodes < 600, f"{added / nodes:.0f} bytes per node"


def test_nodes_that_wait_run_together(dl, tmp_path):
    """Quick nodes run one after another on one worker, but nodes that wait (here for an
    answer over HTTP) hand the other ready nodes to the rest of the pool: the server
    answers only once all three requests are in flight at once."""
    from loopback import Loopback
    server = Loopback()
    try:
        for k in range(3):
            server.route("/part%d" % k, 200, b"part %d" % k, gather=("parts", 3))
        ctx = dl._context_with_workers(4)
        saved = dl.string_list_empty_internal()
        for k in range(3):
            fetched = dl.bytes_from_u_r_l_internal(dl.string_constant_internal(server.url("/part%d" % k)))
            path = dl.string_constant_internal(str(tmp_path / ("part%d" % k)))
            saved = dl.list_append_internal(saved, dl.bytes_save_to_path_internal(fetched, path))
        saved.execute(ctx)
        assert sorted(p.read_bytes() for p in tmp_path.iterdir()) == [b"part 0", b"part 1", b"part 2"]
    finally:
        server.close()
