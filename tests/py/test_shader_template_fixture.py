"""The template engine's expected renders are Jinja2's own.

tests/cpp/image/fixtures/template_cases.json, which the C++ template tests compare our
engine with, must equal what Jinja2 renders today for the same templates and contexts,
the WGSL templates included (regenerate with python3 tools/gen_template_fixture.py).
"""
import importlib.util
import json
import pathlib

import jinja2
import jinja2.meta
import pytest

from differences import first_differences, some_names

ROOT = pathlib.Path(__file__).resolve().parents[2]
REGENERATE = "run python3 tools/gen_template_fixture.py"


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
        names = [c["name"] for c in stored[section]], [c["name"] for c in fresh[section]]
        if names[0] != names[1]:
            pytest.fail(f"{section}: stale fixture ({REGENERATE}): the cases are now {some_names(names[1])}",
                        pytrace=False)
        for old, new in zip(stored[section], fresh[section]):
            if old == new:
                continue
            what = (first_differences(old["expected"], new["expected"], "the fixture", "Jinja2 now")
                    if old["expected"] != new["expected"] else "its templates or context changed")
            pytest.fail(f"{section}/{new['name']}: stale fixture ({REGENERATE}):\n{what}", pytrace=False)


def test_every_wgsl_template_is_in_the_fixture_or_a_ui_skeleton():
    """Every template of the folder is rendered by a case of the stored fixture, or
    imported or extended by one that is (the shared parts), or is a ui skeleton (the
    editing skeletons of a user interface, checked in tests/cpp/image/). A new template
    needs a case in tools/gen_template_fixture.py and a regenerated fixture, nothing here."""
    generator = load_generator()
    folder = pathlib.Path(generator.TEMPLATES)
    templates = {p.relative_to(folder).as_posix() for p in folder.rglob("*.wgsl")}
    stored = json.loads((ROOT / "tests" / "cpp" / "image" / "fixtures" / "template_cases.json").read_text("utf-8"))
    rendered = {c["render"] for c in stored["shader_renders"]}
    assert rendered <= templates
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(folder))
    reached, todo = set(), list(rendered)
    while todo:
        name = todo.pop()
        if name in reached:
            continue
        reached.add(name)
        source = env.loader.get_source(env, name)[0]
        todo.extend(jinja2.meta.find_referenced_templates(env.parse(source)))
    ui = {t for t in templates if t.startswith("ui/")}
    assert ui and templates - ui == reached
