"""The template engine's expected renders are Jinja2's own.

tests/cpp/image/fixtures/template_cases.json, which the C++ template tests compare our
engine with, must equal what Jinja2 renders today for the same templates and contexts,
the WGSL templates included (regenerate with tools/gen_template_fixture.py).
"""
import importlib.util
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_template_fixture", ROOT / "tools" / "gen_template_fixture.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_fixture_is_what_jinja2_renders():
    generator = load_generator()
    fresh = generator.render_all()
    stored = json.loads((ROOT / "tests" / "cpp" / "image" / "fixtures" / "template_cases.json").read_text("utf-8"))
    for section in ("cases", "shader_renders"):
        assert [c["name"] for c in stored[section]] == [c["name"] for c in fresh[section]]
        for old, new in zip(stored[section], fresh[section]):
            assert old == new, f"{section}/{new['name']}: stale fixture, run tools/gen_template_fixture.py"


def test_every_wgsl_template_is_in_the_fixture_or_a_ui_skeleton():
    generator = load_generator()
    rendered = {render for _name, render, _context in generator.SHADER_CASES}
    templates = {p.relative_to(generator.TEMPLATES).as_posix() for p in pathlib.Path(generator.TEMPLATES).rglob("*.wgsl")}
    assert len(templates) == 21
    shared = {
        "shared/tiled_texture.wgsl",
        "shared/input_textures.wgsl",
        "shared/painter_user_code.wgsl",
        "shared/variant_modifier_base.wgsl",
    }
    ui = {t for t in templates if t.startswith("ui/")}
    assert len(ui) == 6
    assert templates - ui - shared == rendered
