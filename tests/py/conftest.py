"""Shared fixtures of the Python tests.

Creating a Context opens the GPU device, which is slow on the software renderer, so the
whole session shares one.
"""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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
