"""The two lowest floors include nothing above them: the toolbox (src/kit) includes only
its own headers and no WebGPU header, and the GPU layer (src/gpu) only its own and the
toolbox's. A file that reaches up names its line."""
import pathlib
import re

import pytest

from conftest import ROOT

SRC = pathlib.Path(ROOT) / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Folder -> the folders of src/ its quoted includes may name, and the system headers it
# may not include.
FLOORS = {
    "kit": ({"kit"}, ("webgpu/", "wgpu")),
    "gpu": ({"kit", "gpu"}, ()),
}


def reaching_up(folder):
    allowed, forbidden = FLOORS[folder]
    found = []
    for path in sorted((SRC / folder).rglob("*")):
        if path.suffix not in (".h", ".cpp", ".def", ".inc"):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, name = match.group(1) == '"', match.group(2)
            if (quoted and "/" in name and name.split("/")[0] not in allowed) or name.startswith(forbidden):
                found.append(f"{path.relative_to(ROOT)}, line {number}: {line.strip()}")
    return found


@pytest.mark.parametrize("folder", sorted(FLOORS))
def test_a_floor_includes_nothing_above_it(folder):
    found = reaching_up(folder)
    assert not found, f"src/{folder} includes from above its floor:\n" + "\n".join(found)
