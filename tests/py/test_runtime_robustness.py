"""The runtime in ordinary situations around the executions: forked processes, signals,
stale scratch folders of dead processes, searches of edited graphs, argument texts."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_python(code, env=None, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=timeout)


# ---------------------------------------------------------------------------------------
# Graph.find on edited graphs


def test_find_reaches_a_node_below_an_edited_root_that_shares_an_id(dl):
    a = dl.int_constant_internal(1)
    b = dl.int_constant_internal(2)
    g = dl.int_add_internal(a, b)
    # The edited root keeps g's id but holds g itself below it.
    h = g.replacing(a.persistent_id(), g)
    found = h.find(a.persistent_id())
    assert found is not None and found.persistent_id() == a.persistent_id()
    assert h.find(b.persistent_id()).persistent_id() == b.persistent_id()
    assert h.find(h.persistent_id()).persistent_id() == g.persistent_id()
    assert h.find(12345) is None


# ---------------------------------------------------------------------------------------
# Argument texts


def test_float_constant_overflow_names_the_argument(dl):
    with pytest.raises(OverflowError, match="^argument 'value': int too large to convert to float$"):
        dl.float_constant_internal(2 ** 1100)
    with pytest.raises(OverflowError, match="^argument 'value': "):
        dl.int_constant_internal(2 ** 64)
    with pytest.raises(OverflowError, match="^argument 'graph_id': "):
        dl.int_constant_internal(1).find(-1)


# ---------------------------------------------------------------------------------------
# Forked processes


def _in_child(work, timeout=60.0):
    """Runs `work()` in a forked child; returns what it wrote (a short text)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text = work()
        except BaseException as e:  # noqa: BLE001 - handed to the parent
            text = "raised " + repr(e)
        os.write(write_end, text.encode())
        os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read_end)
        pytest.fail("the forked child hung")
    with os.fdopen(read_end) as f:
        return f.read()


def test_a_context_from_before_a_fork_fails_at_once_in_the_child(dl, ctx):
    g = dl.int_add_internal(dl.int_constant_internal(40), dl.int_constant_internal(2))
    assert g.execute(ctx).as_int() == 42

    def child():
        start = time.monotonic()
        try:
            dl.int_add_internal(dl.int_constant_internal(7), dl.int_constant_internal(1)).execute(ctx)
            return "executed"
        except RuntimeError as e:
            elapsed = time.monotonic() - start
            return f"{elapsed:.3f} {e}"

    text = _in_child(child)
    elapsed, message = text.split(" ", 1)
    assert float(elapsed) < 1.0
    assert "created in another process" in message and "create a new Context" in message
    # The parent's Context still works after the child went away (and released nothing
    # of it, its scratch folder included).
    assert g.execute(ctx).as_int() == 42


def test_a_new_context_in_a_forked_child_executes(dl, ctx):
    def child():
        fresh = dl.Context()
        return str(dl.int_add_internal(dl.int_constant_internal(7), dl.int_constant_internal(1)).execute(fresh).as_int())

    assert _in_child(child) == "8"


# ---------------------------------------------------------------------------------------
# Signals


def test_sigint_during_an_execution_always_raises_keyboard_interrupt():
    # Each round starts a long execution and has a helper process send SIGINT while it
    # runs; the interrupt must be raised every time (when the execution returns). The
    # helper waits for word from inside the round's `try`, so that a process held up
    # after starting it (on a busy machine) cannot receive the signal before then.
    # The process inherits SIGINT's disposition and mask from whatever started the tests: a
    # shell starts its background jobs with SIGINT ignored, and Python then installs no
    # handler for it; a blocked SIGINT never arrives. Either way no interrupt could be
    # raised, so the process first handles SIGINT as an interactive Python does.
    code = """
        import os, signal, subprocess, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        import daubline._py as m
        c = m.Context()
        def chain(seed, n=40000):
            g = m.float_constant_internal(seed)
            one = m.float_constant_internal(1.0)
            for _ in range(n):
                g = m.float_add_internal(g, one)
            return g
        rounds, raised = 8, 0
        graphs = [chain(0.25 + r) for r in range(rounds)]
        for r in range(rounds):
            go_read, go_write = os.pipe()
            helper = subprocess.Popen(["sh", "-c", f"read go; sleep 0.05; kill -INT {os.getpid()}"],
                                      stdin=go_read)
            os.close(go_read)
            deadline = time.monotonic() + 10
            try:
                os.write(go_write, b"go\\n")
                while time.monotonic() < deadline:
                    graphs[r].execute(c)
            except KeyboardInterrupt:
                raised += 1
            os.close(go_write)
            helper.wait()
        print(raised, rounds)
    """
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    raised, rounds = map(int, result.stdout.split())
    assert raised == rounds


def test_sigint_taken_by_another_thread_during_an_execution_raises_keyboard_interrupt():
    # A library's thread that takes signals (a numerical library's workers, say) receives
    # SIGINT whenever the interpreter's thread blocks it, as it does for moments (while
    # starting threads or child processes); here it blocks it throughout. The interpreter
    # notes the signal but raises nothing until it checks for it: the execution must.
    code = """
        import ctypes, os, signal, subprocess, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        import daubline._py as m
        c = m.Context()
        g = m.float_constant_internal(0.25)
        one = m.float_constant_internal(1.0)
        for _ in range(40000):
            g = m.float_add_internal(g, one)
        libc = ctypes.PyDLL(None)  # calls through it keep the interpreter lock
        thread = ctypes.c_ulong()
        pause = ctypes.cast(libc.pause, ctypes.c_void_p)  # returns once a handler has run
        assert libc.pthread_create(ctypes.byref(thread), None, pause, None) == 0
        sigint = (ctypes.c_ulong * 16)(1 << (signal.SIGINT - 1))
        assert libc.pthread_sigmask(signal.SIG_BLOCK, ctypes.byref(sigint), None) == 0
        go_read, go_write = os.pipe()
        helper = subprocess.Popen(["sh", "-c", f"read go; sleep 0.05; kill -INT {os.getpid()}"], stdin=go_read)
        os.close(go_read)
        deadline = time.monotonic() + 10
        raised = False
        try:
            os.write(go_write, b"go\\n")
            while time.monotonic() < deadline:
                g.execute(c)
        except KeyboardInterrupt:
            raised = True
        os.close(go_write)
        helper.wait()
        libc.pthread_join(thread, None)
        print(raised)
    """
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


# ---------------------------------------------------------------------------------------
# Stale scratch folders


def test_scratch_folder_of_a_killed_process_is_removed_by_the_next_context(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    scratch = tmp_path / "quorvel_scratch"
    holder = """
        import sys, time
        import daubline._py as m
        c = m.Context()
        print("ready", flush=True)
        time.sleep(120)
    """

    def start_holder():
        p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(holder)], stdout=subprocess.PIPE, text=True,
                             env=env)
        assert p.stdout.readline().strip() == "ready"
        return p

    def folders():
        return {p.name for p in scratch.iterdir() if p.is_dir()}

    killed = start_holder()
    killed_folders = folders()
    assert len(killed_folders) == 1
    killed.send_signal(signal.SIGKILL)
    killed.wait()
    assert folders() == killed_folders  # left behind by the killed process

    live = start_holder()
    try:
        live_folders = folders() - killed_folders
        assert len(live_folders) == 1
        # os._exit leaves its folder behind too; the next Context removes both.
        result = run_python("""
            import os
            import daubline._py as m
            c = m.Context()
            os._exit(0)
        """, env=env)
        assert result.returncode == 0, result.stderr
        result = run_python("""
            import daubline._py as m
            m.Context()
        """, env=env)
        assert result.returncode == 0, result.stderr
        assert folders() == live_folders  # the live process keeps its folder
    finally:
        live.kill()
        live.wait()
