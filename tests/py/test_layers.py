"""The libraries of src/ depend one way (FLOORS of tools/check_layers.py, the order
docs/contributing.md states): each includes and links only the libraries under it. The
checkout keeps the order, and a file or link line that reaches above or beside its floors
fails, naming the file and line, the two libraries and the rule."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT

TOOLS = pathlib.Path(ROOT) / "tools"
sys.path.insert(0, str(TOOLS))
try:
    import check_layers
finally:
    sys.path.pop(0)


@pytest.mark.parametrize("library", list(check_layers.FLOORS))
def test_a_library_includes_and_links_only_what_is_under_it(library):
    found = check_layers.check(pathlib.Path(ROOT), [library])
    assert not found, "\n".join(found)


def test_every_folder_of_src_has_its_floors():
    folders = {p.name for p in (pathlib.Path(ROOT) / "src").iterdir() if p.is_dir()}
    assert folders == set(check_layers.FLOORS)


# A file of <library> holding <line>, and what the check says of it (None: allowed).
INCLUDES = [
    ("kit", '#include "gpu/gpu.h"', "src/kit/planted.cpp:3: error: the kit (src/kit) includes gpu/gpu.h of the GPU "
     "layer (src/gpu), which is not under it: the kit includes nothing above it"),
    ("kit", "#include <webgpu/webgpu.h>", "src/kit/planted.cpp:3: error: the kit (src/kit) includes <webgpu/webgpu.h>, "
     "a header of what the GPU layer (src/gpu) links, and the GPU layer is not under it: the kit includes nothing"),
    ("inference", '#include "network/strict_json.h"', "inference (src/inference) includes network/strict_json.h of "
     "network (src/network), which is not under it: inference includes only its own headers and those of the "
     "libraries under it (the kit)"),
    ("gpu", '#  include "codec/png.h"', "the GPU layer (src/gpu) includes codec/png.h of codec (src/codec)"),
    ("image", '#include "draw/painter.h"', "the image engine (src/image) includes draw/painter.h of draw"),
    ("movie", '#include "media/convert.h"', "movie (src/movie) includes media/convert.h of media"),
    ("text", '#include "movie/sequence.h"', "text (src/text) includes movie/sequence.h of movie"),
    ("graph", "#include <Python.h>", "graph (src/graph) includes <Python.h>, a header of what the Python module"),
    ("curve", '#include "color/color.h"', "(the kit, linalg, foundation)"),
    # Under it, or not a library's header.
    ("draw", '#include "gpu/context.h"', None),
    ("graph", '#include "network/http.h"', None),
    ("image", "#include <webgpu/webgpu.h>", None),
    ("py", "#include <Python.h>", None),
    ("kit", '#include "kit/error.h"', None),
    ("kit", "#include <vector>", None),
    ("image", '#include "shaders/local.h"', None),
]


@pytest.mark.parametrize("library,line,expected", INCLUDES)
def test_an_include_from_above_names_the_file_the_libraries_and_the_rule(tmp_path, library, line, expected):
    planted = tmp_path / "src" / library / "planted.cpp"
    planted.parent.mkdir(parents=True)
    planted.write_text(f"// A file.\n\n{line}\n")
    found = check_layers.include_findings(tmp_path, library)
    if expected is None:
        assert found == []
    else:
        assert len(found) == 1 and expected in found[0], found


# The CMake file of <library>, and what the check says of it (None: it keeps the order).
LINKS = [
    ("inference", "dl_library(inference DEPS dl_kit dl_network nlohmann_json::nlohmann_json)\n",
     "src/inference/CMakeLists.txt: error: inference links dl_network, which is not under it"),
    ("text", "dl_library(text DEPS dl_kit dl_linalg)\n",
     "src/text/CMakeLists.txt: error: text stands on draw (FLOORS of tools/check_layers.py) but links neither dl_draw "
     "nor a library over it"),
    ("graph", "set(_deps dl_kit dl_text dl_media dl_network dl_inference)\ndl_library(graph DEPS ${_deps} dl_kit)\n",
     None),
    ("graph", "set(_deps dl_text dl_media dl_network dl_inference)\ndl_library(graph DEPS ${_deps})\n"
     "target_link_libraries(dl_graph PRIVATE dl_py)\n", "graph links dl_py, which is not under it"),
    ("py", "Python_add_library(_py MODULE x.cpp)\ntarget_link_libraries(_py PRIVATE dl_graph dl_kit)\n", None),
    ("py", "Python_add_library(_py MODULE x.cpp)\ntarget_link_libraries(_py PRIVATE dl_kit)\n",
     "the Python module stands on graph"),
]


@pytest.mark.parametrize("library,cmake,expected", LINKS)
def test_a_link_line_names_only_libraries_under_it_and_reaches_its_floors(tmp_path, library, cmake, expected):
    checkout = pathlib.Path(ROOT)
    for other in check_layers.FLOORS:
        source = checkout / "src" / other / "CMakeLists.txt"
        target = tmp_path / "src" / other / "CMakeLists.txt"
        target.parent.mkdir(parents=True)
        target.write_text(cmake if other == library else source.read_text())
    found = check_layers.link_findings(tmp_path, library, check_layers.link_lines(tmp_path))
    if expected is None:
        assert found == []
    else:
        assert len(found) == 1 and expected in found[0], found


def test_the_build_check_fails_naming_the_rule_and_stamps_only_a_library_that_keeps_it(tmp_path):
    (tmp_path / "src" / "kit").mkdir(parents=True)
    (tmp_path / "src" / "kit" / "x.h").write_text(textwrap.dedent("""\
        #pragma once
        #include "gpu/gpu.h"
        """))
    stamp = tmp_path / "checked" / "kit"
    command = [sys.executable, str(TOOLS / "check_layers.py"), "--root", str(tmp_path), "--library", "kit",
               "--stamp", str(stamp)]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 1 and not stamp.exists()
    assert "src/kit/x.h:2: error: the kit (src/kit) includes gpu/gpu.h of the GPU layer" in result.stderr
    assert "the order is FLOORS in tools/check_layers.py" in result.stderr
    (tmp_path / "src" / "kit" / "x.h").write_text("#pragma once\n")
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0 and stamp.exists(), result.stderr
