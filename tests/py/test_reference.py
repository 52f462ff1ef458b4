"""The node reference (docs/reference.md) and the cookbook (docs/cookbook.md): both are
what tools/gen_reference.py writes now, the reference covers every function of the
module with its parameters, and the cookbook holds every example."""
import inspect
import os
import pathlib
import re
import sys

import pytest

from conftest import ROOT
from differences import first_differences, some_names

REFERENCE = pathlib.Path(ROOT) / "docs" / "reference.md"
COOKBOOK = pathlib.Path(ROOT) / "docs" / "cookbook.md"
REGENERATE = "run python3 tools/gen_reference.py"


@pytest.fixture(scope="module")
def gen():
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    try:
        import gen_reference
    finally:
        sys.path.pop(0)
    return gen_reference


def test_committed_pages_are_what_the_tool_writes(gen):
    stale = []
    for path, text in gen.outputs().items():
        with open(path, encoding="utf-8") as f:
            committed = f.read()
        if committed != text:
            name = os.path.relpath(path, ROOT)
            stale.append("%s is out of date (%s):\n%s" % (name, REGENERATE,
                                                            first_differences(committed, text, name, "generated")))
    if stale:
        pytest.fail("\n".join(stale), pytrace=False)


def test_reference_lists_every_function_of_the_module_with_its_parameters(dl):
    page = REFERENCE.read_text(encoding="utf-8")
    entries = dict(re.findall(r"^#### `(\w+)\(([^)]*)\)`$", page, re.M))
    constants = re.findall(r'<a id="(\w+_constant_internal)"></a>`\1\(value\)`', page)
    module = {name for name in dir(dl) if name.endswith("_internal")}
    listed = set(entries) | set(constants)
    if listed != module:
        pytest.fail("docs/reference.md does not list the module's functions (%s): missing %s; not in the module %s"
                    % (REGENERATE, some_names(module - listed), some_names(listed - module)), pytrace=False)
    assert not set(entries) & set(constants)
    for name, params in entries.items():
        expected = list(inspect.signature(getattr(dl, name)).parameters)
        assert [p for p in params.split(", ") if p] == expected, "%s (%s)" % (name, REGENERATE)


def test_readers_are_those_of_the_type_class(dl, gen, catalogue):
    notes = gen.load_notes(catalogue, gen.notes_path(catalogue.source))
    readers = {method for entry in notes["type"].values() for method, _ in entry.get("read", [])}
    assert readers == {name for name in dir(dl.Type) if name.startswith("as_")}


@pytest.mark.parametrize("note, message", [
    ('[[note]]\non = ["NoSuchKind"]\ntext = "x"\n', "no kind with a node function"),
    ('[[note]]\non = ["CompositionCrop.nowhere"]\ntext = "x"\n', "has no port 'nowhere'"),
    ('[[type]]\nname = "FloatList"\n', "no single-value type"),
])
def test_notes_name_only_what_the_catalogue_has(gen, catalogue, tmp_path, note, message):
    path = tmp_path / "notes.toml"
    path.write_text(pathlib.Path(gen.notes_path(catalogue.source)).read_text(encoding="utf-8") + "\n" + note,
                    encoding="utf-8")
    with pytest.raises(gen.NotesError, match=re.escape(message)):
        gen.load_notes(catalogue, str(path))


def test_cookbook_holds_every_example_but_the_tour(gen):
    shown = gen.cookbook_examples(COOKBOOK.read_text(encoding="utf-8"))
    files = sorted("examples/" + p.name for p in (pathlib.Path(ROOT) / "examples").glob("*.py"))
    assert sorted(shown) == [f for f in files if f != "examples/demo.py"]
    assert len(set(shown)) == len(shown)


def test_a_stale_page_is_reported_by_its_first_differences_only():
    page = REFERENCE.read_text(encoding="utf-8")
    first = re.search(r"^#### `(.*)$", page, re.M).group(1)
    stale = page.replace("#### `", "#### `x", 40)
    report = first_differences(stale, page, "docs/reference.md", "generated").splitlines()
    assert len(report) == 25 and report[-1].startswith("... and ")
    assert report[:3] == ["--- docs/reference.md", "+++ generated", report[2]] and report[2].startswith("@@ ")
    assert report[5:7] == ["-#### `x" + first, "+#### `" + first]
    assert some_names(["b", "a", "c"], limit=2) == "a, b and 1 more"
