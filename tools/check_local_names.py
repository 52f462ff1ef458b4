#!/usr/bin/env python3
"""Fails when two files of one unity-built target define file-local names alike.

    check_local_names.py [--root <checkout>] [--list] [<file>...]

The libraries, the node runs of the graph library, the extension module and the test
programs are compiled as unity sources of several files each (cmake/DaublineHelpers.cmake):
a function, type or variable that is static or in an anonymous namespace in one file,
defined again under the same name in another file of the same target, fails the build
with "redefinition of ..." as soon as the two files share a unity source, which depends only on how the file
names sort. Such a helper belongs in one place: a header of the target, or a name of its
own. The targets are read as CMake makes them:

  - dl_<name>: src/<name>/**/*.cpp, but for folders named fuzz and the files the EXCLUDE
    expression of its dl_library(...) call matches;
  - any other target built from a file(GLOB ...) of a src/ folder and made a unity build
    with dl_unity_build (the graph library's node runs, the extension module), but for
    the files of that folder set apart with SKIP_UNITY_BUILD_INCLUSION;
  - test_<name>: tests/cpp/<name>/*.cpp, but for the files named in TESTS_APART (each
    compiled on its own).

No compiler is needed: comments, strings and preprocessor lines are dropped and the
braces followed. Operators are left out (their overloads differ by their types), and so
are aliases, which may be declared again alike. With --list, every file-local name found
is printed by target. Given files (paths from the checkout), only the targets that compile
one of them are checked (scripts/check_changed.sh gives the files a change touches).
"""
from __future__ import annotations

import argparse
import re
import sys
from collections import defaultdict
from pathlib import Path

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<name>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|[{}()\[\];<>,=&*~!?:.+\-/%|^#])
  | (?P<other>.)
    """,
    re.VERBOSE | re.DOTALL,
)


LITERALS = re.compile(
    r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<string>"(?:\\.|[^"\\\n])*"|(?<![\w])'(?:\\.|[^'\\\n])+')
  | (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
    """,
    re.VERBOSE | re.MULTILINE,
)


def strip_source(text: str) -> str:
    """The text without comments, string and character literals, and preprocessor lines
    (a literal becomes "", a comment a space)."""

    def replace(m: re.Match) -> str:
        if m.lastgroup == "comment":
            return " "
        if m.lastgroup == "directive":
            return ""
        return '""'

    return LITERALS.sub(replace, text)


def tokens(text: str) -> list[str]:
    return [m.group() for m in TOKEN.finditer(text) if m.lastgroup != "space"]


def skip_template_header(decl: list[str]) -> list[str]:
    """`decl` without its leading `template <...>` headers."""
    while decl[:2] == ["template", "<"]:
        depth, k = 0, 1
        while k < len(decl):
            if decl[k] == "<":
                depth += 1
            elif decl[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        decl = decl[k + 1:]
    return decl


def function_name(decl: list[str]) -> str | None:
    """The unqualified name a declaration ending before `{` or `;` defines or declares as a
    function, or None (a variable, a type, an operator, a qualified member's definition)."""
    decl = skip_template_header(decl)
    if not decl or decl[0] in ("using", "typedef", "friend", "namespace", "return"):
        return None
    depth = 0
    for k, t in enumerate(decl):
        if t in "<[":
            depth += 1
        elif t in ">]":
            depth -= 1
        elif t == "=" and depth == 0:
            return None  # an initialised variable, a lambda among them
        elif t in ("class", "struct", "union", "enum") and depth == 0:
            return None
        elif t == "(":
            if k == 0 or not re.match(r"[A-Za-z_]\w*$", decl[k - 1]):
                return None
            name = decl[k - 1]
            if k < 2 or name == "static_assert":
                return None  # no return type: a macro's invocation (TEST(...) {}), an assertion
            if name in ("operator", "decltype", "alignas", "__attribute__", "noexcept", "requires"):
                return None
            if k >= 2 and decl[k - 2] in ("::", "operator", "~"):
                return None
            if k >= 2 and decl[k - 2] in (".", "->"):
                return None
            if any(t2 == "operator" for t2 in decl[:k]):
                return None
            return name
    return None


def type_name(decl: list[str]) -> str | None:
    """The name a class, struct, union or enum definition (its head in `decl`) defines."""
    decl = skip_template_header(decl)
    if not decl or decl[0] not in ("struct", "class", "union", "enum"):
        return None
    k = 2 if len(decl) > 1 and decl[0] == "enum" and decl[1] in ("class", "struct") else 1
    while k < len(decl) and decl[k] in ("alignas", "[", "]", "__attribute__"):
        k += 1
    return decl[k] if k < len(decl) and re.match(r"[A-Za-z_]\w*$", decl[k]) else None


def variable_name(decl: list[str]) -> str | None:
    """The name a variable declaration (up to its initialiser's "=" or "{", or its ";")
    declares, or None (aliases, forward declarations, assertions, functions)."""
    decl = skip_template_header(decl)
    if not decl or decl[0] in ("using", "typedef", "friend", "namespace", "extern", "struct", "class", "union",
                                "enum", "static_assert", "template"):
        return None
    end = decl.index("=") if "=" in decl else len(decl)
    if "(" in decl[:end] or "operator" in decl[:end]:
        return None
    k = end - 1
    while k >= 0 and decl[k] == "]":  # an array's extent
        k = decl.index("[", 0, k) - 1 if "[" in decl[:k] else -1
    if k < 1 or not re.match(r"[A-Za-z_]\w*$", decl[k]) or decl[k - 1] in ("::", ".", "->"):
        return None
    return decl[k]


def local_names(text: str) -> dict[str, str]:
    """The names a C++ file declares at namespace scope static or inside an anonymous
    namespace, each with what it names: "function", "type" or "variable"."""
    toks = tokens(strip_source(text))
    names: dict[str, str] = {}
    # Each open brace: ("namespace", anonymous), ("linkage",), or ("other",).
    stack: list[tuple] = []
    decl: list[str] = []
    paren = 0

    def at_namespace_scope() -> bool:
        return all(s[0] in ("namespace", "linkage") for s in stack)

    def file_local(decl: list[str]) -> bool:
        return any(s[0] == "namespace" and s[1] for s in stack) or "static" in decl

    def declared(decl: list[str], braced: bool) -> None:
        if not file_local(decl):
            return
        for kind, name in (("function", function_name(decl)), ("type", type_name(decl) if braced else None),
                           ("variable", variable_name(decl))):
            if name:
                names.setdefault(name, kind)
                return

    for t in toks:
        if t == "(":
            paren += 1
        elif t == ")":
            paren -= 1
        if not at_namespace_scope():
            if t == "{":
                stack.append(("other",))
            elif t == "}":
                stack.pop()
                if at_namespace_scope():
                    decl = []
            continue
        if t == "{" and paren == 0:
            if "namespace" in decl and "=" not in decl:
                after = decl[decl.index("namespace") + 1:]
                stack.append(("namespace", not any(re.match(r"[A-Za-z_]", a) for a in after)))
            elif decl[:1] == ["extern"] and len(decl) == 2 and decl[1] == '""':
                stack.append(("linkage",))
            else:
                declared(decl, True)
                stack.append(("other",))
            decl = []
        elif t == "}" and paren == 0:
            if stack:
                stack.pop()
            decl = []
        elif t == ";" and paren == 0:
            declared(decl, False)
            decl = []
        else:
            decl.append(t)
    return names


def local_functions(text: str) -> set[str]:
    """The names of the functions among local_names."""
    return {name for name, kind in local_names(text).items() if kind == "function"}


# ---------------------------------------------------------------------------
# The unity-built targets


def cmake_calls(text: str, command: str) -> list[str]:
    """The argument texts of every call of `command` in a CMake file."""
    text = re.sub(r"#[^\n]*", "", text)
    calls = []
    for m in re.finditer(r"\b" + command + r"\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        calls.append(text[m.end():i - 1])
    return calls


def keyword_values(args: list[str], keyword: str, keywords: set[str]) -> list[str]:
    if keyword not in args:
        return []
    values = []
    for a in args[args.index(keyword) + 1:]:
        if a in keywords:
            break
        values.append(a)
    return values


def library_targets(root: Path) -> dict[str, list[Path]]:
    targets: dict[str, list[Path]] = {}
    keywords = {"DEPS", "EXCLUDE", "TEST_DEPS", "TESTS_APART"}
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        folder = cmake.parent
        text = cmake.read_text(encoding="utf-8")
        for call in cmake_calls(text, "dl_library"):
            args = call.split()
            name = args[0]
            exclude = keyword_values(args, "EXCLUDE", keywords)
            pattern = re.compile(exclude[0].strip('"').replace("\\\\", "\\")) if exclude else None
            sources = [
                p for p in sorted(folder.rglob("*.cpp"))
                if "/fuzz/" not in p.as_posix() and not (pattern and pattern.search(p.as_posix()))
            ]
            targets[f"dl_{name}"] = sources
            apart = set(keyword_values(args, "TESTS_APART", keywords))
            tests = [p for p in sorted((root / "tests/cpp" / name).glob("*.cpp")) if p.name not in apart]
            if tests:
                targets[f"test_{name}"] = tests
        # Targets of a globbed list of this folder's files, made unity builds by name.
        unity = set(re.findall(r"dl_unity_build\(\s*(\S+?)\s*\)", text))
        globs = {}
        for call in cmake_calls(text, "file"):
            args = call.split()
            if args and args[0] in ("GLOB", "GLOB_RECURSE"):
                patterns = [a for a in args[2:] if a != "CONFIGURE_DEPENDS"]
                globs[args[1]] = (args[0] == "GLOB_RECURSE", patterns)
        for call in cmake_calls(text, "add_library") + cmake_calls(text, "Python_add_library"):
            args = call.split()
            if args[0] not in unity:
                continue
            files: list[Path] = []
            for a in args[1:]:
                var = re.fullmatch(r"\$\{(\w+)\}", a)
                if not var or var.group(1) not in globs:
                    continue
                recursive, patterns = globs[var.group(1)]
                for pattern in patterns:
                    pattern = pattern.replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
                    base, _, leaf = pattern.rpartition("/")
                    where = folder / base if base else folder
                    files += sorted(where.rglob(leaf) if recursive else where.glob(leaf))
            apart = set()
            for props in cmake_calls(text, "set_source_files_properties"):
                words = props.split()
                if "SKIP_UNITY_BUILD_INCLUSION" in words and "PROPERTIES" in words:
                    apart |= {(folder / w).resolve() for w in words[:words.index("PROPERTIES")]}
            files = [f for f in files if f.resolve() not in apart]
            if files:
                targets[args[0]] = files
    return targets


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    parser.add_argument("--list", action="store_true", help="print every file-local name by target")
    parser.add_argument("files", nargs="*", type=Path, help="check only the targets that compile one of these")
    args = parser.parse_args()
    root = args.root.resolve()
    only = {(root / f).resolve() for f in args.files}
    failed = False
    for target, files in sorted(library_targets(root).items()):
        if args.files and not only.intersection(f.resolve() for f in files):
            continue
        where: dict[str, list[tuple[Path, str]]] = defaultdict(list)
        for path in files:
            for name, kind in sorted(local_names(path.read_text(encoding="utf-8", errors="replace")).items()):
                where[name].append((path, kind))
        if args.list:
            for name in sorted(where):
                print(f"{target}: {name}: " + ", ".join(f"{p.relative_to(root)} ({k})" for p, k in where[name]))
        for name, places in sorted(where.items()):
            if len(places) > 1:
                failed = True
                kinds = sorted({k for _, k in places})
                listed = ", ".join(str(p.relative_to(root)) for p, _ in places)
                print(f"check_local_names: {target}: the file-local {' and '.join(kinds)} '{name}' is defined in "
                      f"{listed}: files of one unity-built target share one namespace (a shared helper goes in a "
                      "header of the target; else give each its own name)", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
