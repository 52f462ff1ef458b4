"""The component search's expected boxes are scipy.ndimage's own.

tests/cpp/image/fixtures/component_cases.json, which the C++ component tests compare our
search with, must equal what scipy.ndimage.label (eight-connected) and find_objects give
today for the same masks (regenerate with tools/gen_components_fixture.py).
"""
import importlib.util
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_fixture_is_what_scipy_labels():
    spec = importlib.util.spec_from_file_location("gen_components_fixture", ROOT / "tools" / "gen_components_fixture.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    stored = json.loads((ROOT / "tests" / "cpp" / "image" / "fixtures" / "component_cases.json").read_text("utf-8"))
    assert stored == module.render_all(), "stale fixture, run tools/gen_components_fixture.py"
