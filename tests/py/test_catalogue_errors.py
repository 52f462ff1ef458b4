"""A slip in the catalogue stops the build at its file and line: every code generator
(which CMake runs, gen_graph.py already when it configures) and the loader's own check
print the line of the entry at fault, without a traceback, and exit with status 1."""
import pathlib
import subprocess
import sys

import pytest

from conftest import ROOT

TOOLS = pathlib.Path(ROOT) / "tools"
CATALOGUE = pathlib.Path(ROOT) / "catalogue" / "catalogue.toml"
sys.path.insert(0, str(TOOLS))
try:
    import catalogue
finally:
    sys.path.pop(0)

# The first Abs entry of the catalogue, and a slip in each of its parts: what is replaced,
# by what, and the message (the line is the one the slip stands on).
ABS = '''[[kind]]
name = "Abs"
display_name = "Absolute Value"
description = "Returns the absolute value of a float"
category = "Float"
method = "abs"
output = "Float"
node_class = 0
cache_mode = 1
ports = [
  { name = "number", type = "Float", description = "number" },
]
'''
PORT_TYPE = ('type = "Float", description = "number"', 'type = "Flaot", description = "number"',
             "unknown type 'Flaot' (kind #0 (Abs), port 0 (number))")
SLIPS = [
    PORT_TYPE,
    ('output = "Float"', 'output = "Flaot"', "unknown type 'Flaot' (kind #0 (Abs), output)"),
    ('category = "Float"', 'category = "Flaot"', "unknown category 'Flaot' (kind #0 (Abs))"),
    ('cache_mode = 1', 'cache_mode = 3', "cache_mode must be one of (0, 1) (kind #0 (Abs))"),
    ('method = "abs"', 'method = "abs', "Illegal character '\\n' (TOML syntax)"),
]


def with_slip(tmp_path, slip):
    """A copy of the catalogue with `slip` in its Abs entry, and the line of the slip."""
    text = CATALOGUE.read_text(encoding="utf-8")
    assert text.count(ABS) == 1
    was, now, _ = slip
    entry = ABS.replace(was, now, 1)
    path = tmp_path / "catalogue.toml"
    path.write_text(text.replace(ABS, entry), encoding="utf-8")
    before = text[: text.index(ABS) + ABS.index(was)]
    return path, before.count("\n") + 1


@pytest.mark.parametrize("slip", SLIPS, ids=[s[2].split(" (")[0] for s in SLIPS])
def test_a_slip_is_named_at_its_line(tmp_path, slip):
    path, line = with_slip(tmp_path, slip)
    with pytest.raises(catalogue.CatalogueError) as raised:
        catalogue.load(str(path))
    assert str(raised.value) == "%s, line %d: %s" % (path, line, slip[2])


@pytest.mark.parametrize("program", [
    ["catalogue.py", "{catalogue}"],
    ["gen_graph.py", "--catalogue", "{catalogue}", "--list-outputs"],
    ["gen_graph.py", "--catalogue", "{catalogue}", "--out", "{out}"],
    ["gen_definitions.py", "--catalogue", "{catalogue}", "--out", "{out}"],
    ["gen_py.py", "--catalogue", "{catalogue}", "--out", "{out}"],
    ["gen_reference.py", "--check", "--catalogue", "{catalogue}"],
], ids=lambda p: " ".join(p[:1] + [a for a in p if a.startswith("--list")]))
def test_every_program_reading_the_catalogue_names_the_line_without_a_traceback(tmp_path, program):
    path, line = with_slip(tmp_path, PORT_TYPE)
    args = [a.format(catalogue=path, out=tmp_path / "out") for a in program]
    done = subprocess.run([sys.executable, str(TOOLS / args[0])] + args[1:], capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert "%s, line %d: %s" % (path, line, PORT_TYPE[2]) in done.stderr


def test_the_catalogue_of_the_checkout_is_named_from_the_checkout():
    assert catalogue._Lines(str(CATALOGUE), "").path == "catalogue/catalogue.toml"
