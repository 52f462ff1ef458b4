#!/usr/bin/env python3
"""Fails when a library of src/ includes or links a library that is not under it.

    check_layers.py [--root <checkout>] [--library <name> [--stamp <file>]]

Each folder of src/ is one library, and the libraries depend one way: FLOORS below is the
order, each library with the libraries it stands on directly. A library includes its own
headers and those of every library under it (the floors of its floors too), never one above
or beside it, and the headers of an outside library only when it stands on the library that
links it (the WebGPU headers through the GPU layer). Its link line (the DEPS of its
dl_library(...) call in src/<name>/CMakeLists.txt) names only libraries under it, and
reaches each of its floors. Tests are not checked: a test program links its library and
the TEST_DEPS of its line.

Without --library every library and every link line is checked. With --library only that
library's files and link line; the build runs it so before it compiles a file of the
library (cmake/DaublineHelpers.cmake, dl_layer_check), and writes --stamp when it passes.
Each finding names the file and line, the two libraries and the rule.
"""
from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

from check_local_names import cmake_calls, keyword_values

# The layer order: each library and the libraries directly under it. docs/contributing.md
# ("Layout") says the same in words.
FLOORS: dict[str, tuple[str, ...]] = {
    "kit": (),
    "linalg": ("kit",),
    "foundation": ("kit",),
    "network": ("kit",),
    "inference": ("kit",),
    "curve": ("linalg", "foundation"),
    "color": ("curve",),
    "codec": ("color",),
    "gpu": ("kit",),
    "image": ("codec", "gpu"),
    "draw": ("image",),
    "text": ("draw",),
    "movie": ("image",),
    "media": ("movie",),
    "graph": ("text", "media", "network", "inference"),
    "py": ("graph",),
}

# How a finding names a library.
TITLES = {"kit": "the kit", "gpu": "the GPU layer", "image": "the image engine", "py": "the Python module"}

# Headers of outside libraries that one library links for all above it.
OUTSIDE = {
    "webgpu/": "gpu",
    "wgpu.h": "gpu",
    "curl/": "network",
    "png.h": "codec",
    "jpeglib.h": "codec",
    "jerror.h": "codec",
    "hb.h": "text",
    "hb-ot.h": "text",
    "Python.h": "py",
}

# The CMake target each library is built as.
TARGETS = {"py": "_py"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SUFFIXES = (".h", ".cpp", ".def", ".inc")


def title(library: str) -> str:
    return TITLES.get(library, library)


def under(library: str) -> set[str]:
    """Every library under `library`: its floors and theirs."""
    found: set[str] = set()
    todo = list(FLOORS[library])
    while todo:
        floor = todo.pop()
        if floor not in found:
            found.add(floor)
            todo.extend(FLOORS[floor])
    return found


def rule(library: str) -> str:
    below = sorted(under(library), key=list(FLOORS).index)
    if not below:
        return f"{title(library)} includes nothing above it"
    return (f"{title(library)} includes only its own headers and those of the libraries under it "
            f"({', '.join(map(title, below))})")


def owner(name: str, quoted: bool) -> str | None:
    """The library whose header `name` is, if it is one of a library."""
    if quoted and "/" in name and name.split("/")[0] in FLOORS:
        return name.split("/")[0]
    if not quoted:
        for prefix, library in OUTSIDE.items():
            if name == prefix or (prefix.endswith("/") and name.startswith(prefix)):
                return library
    return None


def include_findings(root: Path, library: str) -> list[str]:
    allowed = under(library) | {library}
    found = []
    for path in sorted((root / "src" / library).rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, name = match.group(1) == '"', match.group(2)
            other = owner(name, quoted)
            if other is None or other in allowed:
                continue
            if quoted:
                what = f"{name} of {title(other)} (src/{other}), which is not under it"
            else:
                what = f"<{name}>, a header of what {title(other)} (src/{other}) links, and {title(other)} is not under it"
            found.append(f"{path.relative_to(root)}:{number}: error: {title(library)} (src/{library}) includes {what}: "
                         f"{rule(library)}")
    return found


def link_lines(root: Path) -> dict[str, set[str]]:
    """The libraries each library's CMake file links it to (the dl_<name> of its DEPS or of
    target_link_libraries(<its target> ...), variables set in the same file resolved)."""
    links: dict[str, set[str]] = {}
    for library in FLOORS:
        cmake = root / "src" / library / "CMakeLists.txt"
        if not cmake.is_file():
            continue
        text = cmake.read_text(encoding="utf-8")
        variables = {}
        for call in cmake_calls(text, "set"):
            args = call.split()
            if args:
                variables[args[0]] = args[1:]
        words: list[str] = []
        for call in cmake_calls(text, "dl_library"):
            args = call.split()
            if args and args[0] == library:
                words += keyword_values(args, "DEPS", {"DEPS", "EXCLUDE", "TEST_DEPS", "TESTS_APART"})
        target = TARGETS.get(library, f"dl_{library}")
        for call in cmake_calls(text, "target_link_libraries"):
            args = call.split()
            if args and args[0] == target:
                words += args[1:]
        names = set()
        for word in words:
            variable = re.fullmatch(r"\$\{(\w+)\}", word)
            for value in variables.get(variable.group(1), []) if variable else [word]:
                if value.startswith("dl_") and value[3:] in FLOORS:
                    names.add(value[3:])
        links[library] = names
    return links


def link_findings(root: Path, library: str, links: dict[str, set[str]]) -> list[str]:
    if library not in links:
        return []
    cmake = f"src/{library}/CMakeLists.txt"
    found = []
    for other in sorted(links[library] - under(library)):
        found.append(f"{cmake}: error: {title(library)} links dl_{other}, which is not under it: {rule(library)}")
    reached: set[str] = set()
    todo = list(links[library])
    while todo:
        other = todo.pop()
        if other not in reached:
            reached.add(other)
            todo.extend(links.get(other, ()))
    for floor in FLOORS[library]:
        if floor not in reached:
            found.append(f"{cmake}: error: {title(library)} stands on {floor} (FLOORS of tools/check_layers.py) but "
                         f"links neither dl_{floor} nor a library over it")
    return found


def check(root: Path, libraries: list[str]) -> list[str]:
    links = link_lines(root)
    found = []
    for library in libraries:
        found += include_findings(root, library) + link_findings(root, library, links)
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    parser.add_argument("--library", choices=sorted(FLOORS), help="check this library only")
    parser.add_argument("--stamp", type=Path, help="the file written when the check passes")
    args = parser.parse_args()
    root = args.root.resolve()
    found = []
    if args.library:
        libraries = [args.library]
    else:
        libraries = list(FLOORS)
        for folder in sorted(p for p in (root / "src").iterdir() if p.is_dir()):
            if folder.name not in FLOORS:
                found.append(f"src/{folder.name}: error: a folder of src/ without its row of FLOORS in "
                             "tools/check_layers.py (the libraries it stands on)")
    found += check(root, libraries)
    if found:
        for line in found:
            print(line, file=sys.stderr)
        print("check_layers: a library includes and links only the libraries under it (docs/contributing.md, "
              "\"Layout\"; the order is FLOORS in tools/check_layers.py). Move what both need down into a library "
              "under both, or the code that needs the upper one up; linking or including the upper library from "
              "the lower one breaks the order.", file=sys.stderr)
        return 1
    if args.stamp:
        args.stamp.parent.mkdir(parents=True, exist_ok=True)
        args.stamp.write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
