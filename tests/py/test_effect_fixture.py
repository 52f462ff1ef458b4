"""The effects' expected pixels are numpy's own.

tests/cpp/image/fixtures/effect_cases.json, which the C++ effect tests render against,
must equal what tools/gen_effect_fixture.py computes today with numpy and scipy.ndimage
from the effects' formulas (regenerate with that script).
"""
import importlib.util
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_fixture_is_what_numpy_computes():
    spec = importlib.util.spec_from_file_location("gen_effect_fixture", ROOT / "tools" / "gen_effect_fixture.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    stored = json.loads((ROOT / "tests" / "cpp" / "image" / "fixtures" / "effect_cases.json").read_text("utf-8"))
    fresh = module.render_all()
    assert [c["name"] for c in stored["cases"]] == [c["name"] for c in fresh["cases"]]
    for old, new in zip(stored["cases"], fresh["cases"]):
        assert old == new, f"{new['name']}: stale fixture, run tools/gen_effect_fixture.py"
