"""The contributor's loop names what failed in a C++ test program (scripts/gtest_summary.sh,
sourced by scripts/dev.sh): the failed tests, and a program that crashed or aborted with
the test it was running, since GoogleTest's own summary is never printed then."""
import pathlib
import subprocess

from conftest import ROOT

SUMMARY = pathlib.Path(ROOT) / "scripts" / "gtest_summary.sh"


def summary(tmp_path, log, status):
    path = tmp_path / "log"
    path.write_text(log)
    script = f'source "{SUMMARY}"; failures=(); summarise_program test_x "{path}" {status}; printf "%s\\n" "${{failures[@]}}"'
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    return result.stdout.splitlines()


FINISHED = """\
[==========] Running 3 tests from 1 test suite.
[ RUN      ] A.One
[       OK ] A.One (0 ms)
[ RUN      ] A.Two
x.cpp:3: Failure
[  FAILED  ] A.Two (0 ms)
[ RUN      ] A.Three
[       OK ] A.Three (0 ms)
[==========] 3 tests from 1 test suite ran. (1 ms total)
[  PASSED  ] 2 tests.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] A.Two
"""

ABORTED = """\
[==========] Running 3 tests from 1 test suite.
[ RUN      ] A.One
x.cpp:3: Failure
[  FAILED  ] A.One (0 ms)
[ RUN      ] A.Two
fatal: value taken from a Result holding an error: TemplateRenderFailed
"""


def test_failed_tests_of_a_finished_run(tmp_path):
    assert summary(tmp_path, FINISHED, 1) == ["test_x A.Two"]


def test_a_crash_names_the_test_it_was_running(tmp_path):
    assert summary(tmp_path, ABORTED, 134) == [
        "test_x A.One",
        "test_x A.Two CRASHED or ABORTED (signal SIGABRT): the tests after it did not run",
    ]


def test_a_crash_before_any_test(tmp_path):
    assert summary(tmp_path, "Running main()\n", 139) == [
        "test_x (before its first test) CRASHED or ABORTED (signal SIGSEGV): the tests after it did not run",
    ]


def test_a_failure_without_failed_tests_gives_the_status(tmp_path):
    finished = "[==========] 0 tests from 0 test suites ran. (0 ms total)\n"
    assert summary(tmp_path, finished, 1) == ["test_x (exit status 1)"]
