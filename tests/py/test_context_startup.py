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
