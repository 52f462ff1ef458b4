"""The loopback HTTP server of the tests ends with the test process that started it, also
when that process is killed or crashes and never closes it."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# Starts a server, checks that it answers, prints its process id, then ends as the row says.
STARTER = """
import os, resource, signal, sys, urllib.request
sys.path.insert(0, sys.argv[1])
from loopback import Loopback
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file from the crash
server = Loopback()
server.route("/up", 200, b"up")
assert urllib.request.urlopen(server.url("/up"), timeout=10).read() == b"up"
print(server.process.pid, flush=True)
how = sys.argv[2]
if how == "exit":
    os._exit(3)  # no clean-up: the server is never closed
os.kill(os.getpid(), getattr(signal, how))
"""


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # a zombie has ended
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("how,returncode", [("SIGKILL", -signal.SIGKILL), ("SIGSEGV", -signal.SIGSEGV),
                                            ("exit", 3)])
def test_the_server_ends_with_the_process_that_started_it(tmp_path, how, returncode):
    # Output into files, not pipes: a server left behind would hold a pipe open.
    out, err = tmp_path / "out", tmp_path / "err"
    with open(out, "w") as o, open(err, "w") as e:
        starter = subprocess.Popen([sys.executable, "-c", textwrap.dedent(STARTER), TESTS, how], stdout=o, stderr=e)
        assert starter.wait(timeout=60) == returncode, err.read_text()
    pid = int(out.read_text().split()[0])
    deadline = time.monotonic() + 10
    while not ended(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    if not ended(pid):
        os.kill(pid, signal.SIGKILL)
        pytest.fail("the server outlived the process that started it")
