import subprocess
import sys


def test_context_reports_the_adapter_on_stderr():
    # A fresh process, so that the lines come from this Context's creation.
    run = subprocess.run(
        [sys.executable, "-c", "import daubline._py as d; d.Context()"],
        capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 0, run.stderr
    lines = [l for l in run.stderr.splitlines() if l.startswith("[wgpu]")]
    assert lines[0].startswith("[wgpu] using backend ")
    assert " \u2014 adapter '" in lines[0] and "), driver '" in lines[0]
    if "(CPU)" in lines[0]:
        assert lines[1].startswith("[wgpu] WARNING: selected adapter '")
        assert lines[1].endswith(
            "is a CPU/software renderer -- GPU-accelerated rendering is not available in this environment")
    assert run.stdout == ""


def test_context_takes_no_arguments():
    import daubline._py as d
    import pytest
    with pytest.raises(TypeError):
        d.Context(1)


def test_contexts_alive_together_share_the_drivers_threads():
    """Opening the GPU starts the software driver's threads (a rasterizer and a compute
    thread per processor); a further Context alive beside the first opens its device on the
    same adapter, adding its workers and at most two threads of the driver, and the
    driver's threads end with the last Context."""
    script = """
import os
import daubline._py as d
threads = lambda: len(os.listdir("/proc/self/task"))
base = threads()
a = d._context_with_workers(2)
one = threads()
b = d._context_with_workers(2)
two = threads()
del a, b
gone = threads()
c = d._context_with_workers(2)
print(base, one, two, gone, threads())
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    base, one, two, gone, again = (int(v) for v in run.stdout.split())
    assert two - one <= 2 + 2, run.stdout
    assert gone == base, run.stdout
    assert again == one, run.stdout
