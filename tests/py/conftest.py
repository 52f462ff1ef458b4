"""Shared fixtures of the Python tests.

Creating a Context opens the GPU device, which is slow on the software renderer, so the
whole session shares one.
"""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def driver_program(name, built_at):
    """The path of a test-only driver program built with the C++ tests: the environment
    variable DAUBLINE_<NAME>, else <built_at> in the build folder DAUBLINE_BUILD_DIR
    (build/tests, the test command's, when unset; scripts/dev.sh sets build/dev). A test
    that needs a missing one is skipped, or fails when CI is set (scripts/test.sh and
    scripts/dev.sh set it)."""
    build = os.environ.get("DAUBLINE_BUILD_DIR", os.path.join(ROOT, "build", "tests"))
    path = os.environ.get("DAUBLINE_" + name.upper(), os.path.join(build, built_at))
    if not os.path.exists(path):
        message = f"the {name} program is built with the C++ tests ({path} is missing)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.fixture(scope="session")
def dl():
    import daubline._py as module
    return module


@pytest.fixture(scope="session")
def ctx(dl):
    return dl.Context()


@pytest.fixture(scope="session")
def catalogue():
    """The node catalogue, read by the build's own loader."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    try:
        import catalogue as loader
    finally:
        sys.path.pop(0)
    return loader.load(os.path.join(ROOT, "catalogue", "catalogue.toml"))


@pytest.fixture
def run(ctx):
    """Executes a graph in the session's context."""
    def execute(graph):
        return graph.execute(ctx)
    return execute
