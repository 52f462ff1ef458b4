"""The convolution and minimum/maximum filter expectations are scipy.ndimage's own.

tests/cpp/image/fixtures/filter_cases.json, which the C++ filter tests render against,
must equal what scipy computes today (regenerate with tools/gen_filter_fixture.py).
"""
import importlib.util
import json
import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_fixture_is_what_scipy_computes():
    spec = importlib.util.spec_from_file_location("gen_filter_fixture", ROOT / "tools" / "gen_filter_fixture.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    fresh = generator.render_all()
    stored = json.loads((ROOT / "tests" / "cpp" / "image" / "fixtures" / "filter_cases.json").read_text("utf-8"))
    np.testing.assert_array_equal(np.float32(stored["image"]), np.float32(fresh["image"]))
    assert [c["name"] for c in stored["cases"]] == [c["name"] for c in fresh["cases"]]
    for old, new in zip(stored["cases"], fresh["cases"]):
        np.testing.assert_allclose(old["expected"], new["expected"], rtol=0, atol=1e-6, err_msg=new["name"])
        assert {k: v for k, v in old.items() if k != "expected"} == {k: v for k, v in new.items() if k != "expected"}
