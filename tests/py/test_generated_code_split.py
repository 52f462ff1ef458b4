"""The code generators rewrite only what a new kind changes: a kind added to a category
rewrites its category's header, the files that list every kind, and the generated
sources of its category; every other file keeps its bytes and its time, so the build
recompiles nothing that includes only those."""
import pathlib
import re
import subprocess
import sys

import types

import pytest

from conftest import ROOT

TOOLS = pathlib.Path(ROOT) / "tools"
sys.path.insert(0, str(TOOLS))
try:
    import catalogue
    import gen_definitions
    import gen_graph
    import gen_py
finally:
    sys.path.pop(0)

CATALOGUE = pathlib.Path(ROOT) / "catalogue" / "catalogue.toml"

NEW_KIND = '''[[kind]]
name = "FloatCubed"
display_name = "Float Cubed"
description = "Raises a float to the power of 3."
category = "Float"
method = "cubed"
output = "Float"
node_class = 0
cache_mode = 1
ports = [
  { name = "number", type = "Float", description = "Number" },
]

'''


def generate(script, catalogue_path, out):
    subprocess.run([sys.executable, str(TOOLS / script), "--catalogue", str(catalogue_path), "--out", str(out)],
                   check=True)


def snapshot(folder):
    return {str(p.relative_to(folder)): (p.read_bytes(), p.stat().st_mtime_ns)
            for p in sorted(folder.rglob("*")) if p.is_file()}


def float_part(parts):
    """Which of a generator's `parts` files holds the Float kinds."""
    return catalogue.file_part(types.SimpleNamespace(category="Float"), parts)


@pytest.fixture(scope="module")
def catalogues(tmp_path_factory):
    folder = tmp_path_factory.mktemp("catalogues")
    text = CATALOGUE.read_text(encoding="utf-8")
    anchor = '[[kind]]\nname = "FloatDivide"'
    assert anchor in text
    grown = folder / "grown.toml"
    grown.write_text(text.replace(anchor, NEW_KIND + anchor, 1), encoding="utf-8")
    return CATALOGUE, grown


@pytest.mark.parametrize("script, expected", [
    ("gen_graph.py", {
        "nodes/float.h", "nodes.h", "graph_node.h", "builders.inc", "graph_node_ops.cpp",
        "graph_node_run_%d.cpp" % float_part(gen_graph.RUN_FILES),
        "builders_%d.cpp" % float_part(gen_graph.BUILDER_FILES)}),
    ("gen_definitions.py", {
        "node_kind.h", "builders.inc", "catalogue.cpp", "nodes_%d.cpp" % float_part(gen_definitions.NODE_FILES)}),
    ("gen_py.py", {"node_functions_%d.cpp" % float_part(gen_py.FUNCTION_FILES), "node_registration.cpp"}),
])
def test_a_new_kind_rewrites_only_its_category_and_the_lists_of_every_kind(catalogues, tmp_path, script, expected):
    before, after = catalogues
    generate(script, before, tmp_path)
    first = snapshot(tmp_path)
    generate(script, before, tmp_path)
    assert snapshot(tmp_path) == first, "a second run with the same catalogue rewrote files"
    generate(script, after, tmp_path)
    second = snapshot(tmp_path)
    changed = {name for name in second if name not in first or second[name] != first[name]}
    assert changed == expected
    # An unchanged file keeps its time too, so nothing that depends on it is rebuilt.
    for name in set(first) - changed:
        assert second[name][1] == first[name][1], name


def test_every_node_run_file_includes_only_the_categories_it_runs():
    cat = catalogue.load(str(CATALOGUE))
    category_of = {k.name: k.category for k in cat.kinds}
    for path in sorted((pathlib.Path(ROOT) / "src" / "graph" / "nodes").glob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        included = set(re.findall(r'#include "graph/generated/graph/nodes/(\w+)\.h"', text))
        used = {catalogue.snake_case(category_of[name]) for name in re.findall(r"\b([A-Z]\w+)\b", text)
                if name in category_of}
        assert not included - used, "%s includes categories it does not run: %s" % (path.name,
                                                                                     sorted(included - used))
        assert '"graph/generated/graph/nodes.h"' not in text, path.name
