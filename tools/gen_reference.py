#!/usr/bin/env python3
"""Writes the node reference (docs/reference.md) and the code of the cookbook's recipes.

    gen_reference.py            write docs/reference.md and refresh docs/cookbook.md
    gen_reference.py --check    exit 1, naming the file, when either differs from what
                                would be written now

The reference is generated from the node catalogue (catalogue/catalogue.toml, read by
tools/catalogue.py) and the notes beside it (catalogue/notes.toml): one entry per
Python node function with its node kind, the catalogue's description, and each port's
name, type, default and range; the value types with how to make and read them. The
notes add what a description leaves out and the code defines (units, neutral values,
coordinate spaces, order); the catalogue's own texts are printed as they are.

In the cookbook, a line `<!-- example: examples/<name>.py -->` is followed by a Python
code block that holds that file; the block is rewritten with the file's text.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
REFERENCE = os.path.join(ROOT, "docs", "reference.md")
COOKBOOK = os.path.join(ROOT, "docs", "cookbook.md")

ROLE_WORDS = {
    "branch": "branch: evaluated only when chosen",
    "body_input": "body input",
    "body_result": "body result",
}
GENERIC_SECTION = "Generic"


class NotesError(Exception):
    """The notes file names something the catalogue does not have, or lacks a key."""


# ----------------------------------------------------------------------------- notes


def notes_path(catalogue_path: str | None = None) -> str:
    folder = os.path.dirname(catalogue_path or catalogue.default_path())
    return os.path.join(folder, "notes.toml")


def load_notes(cat, path: str) -> dict:
    """The notes, checked against the catalogue: every kind, port and type they name exists."""
    with open(path, "rb") as f:
        raw = tomllib.load(f)
    extra = set(raw) - {"page", "constant", "type", "note"}
    if extra:
        raise NotesError("%s: unknown tables %s" % (path, ", ".join(sorted(extra))))
    kind_notes: dict[str, list[str]] = {}
    port_notes: dict[tuple[str, str], list[str]] = {}
    for i, note in enumerate(raw.get("note", [])):
        if set(note) != {"on", "text"}:
            raise NotesError("%s: note #%d needs exactly `on` and `text`" % (path, i))
        for target in note["on"]:
            kind_name, _, port_name = target.partition(".")
            kind = cat.kind_by_name.get(kind_name)
            if kind is None or kind.node_function is None:
                raise NotesError("%s: note #%d is on %r, which is no kind with a node function" % (path, i, target))
            if port_name:
                if port_name not in {p.name for p in kind.ports}:
                    raise NotesError("%s: note #%d is on %r: %s has no port %r" % (path, i, target, kind_name,
                                                                                   port_name))
                port_notes.setdefault((kind_name, port_name), []).append(note["text"])
            else:
                kind_notes.setdefault(kind_name, []).append(note["text"])
    types = {}
    for i, entry in enumerate(raw.get("type", [])):
        name = entry.get("name")
        if name not in cat.type_by_name or cat.type_by_name[name].member != "object":
            raise NotesError("%s: type entry #%d names %r, which is no single-value type" % (path, i, name))
        if set(entry) - {"name", "read", "note"} or not all(
                isinstance(r, list) and len(r) == 2 for r in entry.get("read", [])):
            raise NotesError("%s: type %s: keys are name, read = [[method, text], ...] and note" % (path, name))
        types[name] = entry
    constants = {}
    for i, entry in enumerate(raw.get("constant", [])):
        kind = cat.kind_by_name.get(entry.get("kind", ""))
        if kind is None or not kind.value_builder or set(entry) != {"kind", "argument"}:
            raise NotesError("%s: constant entry #%d must name a constant kind with a value builder and its "
                             "`argument`" % (path, i))
        constants[kind.name] = entry["argument"]
    page = raw.get("page", {})
    for key in ("intro", "conventions", "types", "constants", "nodes"):
        if not isinstance(page.get(key), str):
            raise NotesError("%s: [page] needs the text %r" % (path, key))
    return {"page": page, "kind": kind_notes, "port": port_notes, "type": types, "constant": constants}


# ----------------------------------------------------------------------------- formatting


def number(value) -> str:
    return str(value) if isinstance(value, int) else catalogue.shortest_f32(value)


def cell(text: str) -> str:
    """Text for one cell of a Markdown table."""
    return text.replace("|", "\\|").replace("\n", " ")


def family_section(cat, kind) -> str:
    """The family a kind is filed under: that of its category type, or the generic section."""
    t = cat.type_by_name.get(kind.category)
    return t.family if t is not None else GENERIC_SECTION


def anchor(name: str) -> str:
    return "family-" + name.lower()


def port_type_text(port) -> str:
    text = "`%s`" % port.type
    if port.role in ROLE_WORDS:
        text += " (%s)" % ROLE_WORDS[port.role]
    return text


def output_text(cat, kind) -> str:
    if not kind.resolvers:
        return "`%s`" % kind.output
    parts = []
    for r in kind.resolvers:
        port = "`%s`" % kind.ports[r.input_index].name
        parts.append({
            "Object": "the single-value type of %s's family" % port,
            "List": "the list type of %s's family" % port,
            "Stream": "the stream type of %s's family" % port,
            "AnyGraph": "the type of %s" % port,
        }[r.kind])
    agree = " (they must agree)" if len(parts) > 1 else ""
    return "`%s`: %s%s" % (kind.output, " and ".join(parts), agree)


def range_text(port) -> str:
    if port.hint is None or port.hint.kind != "Range":
        return ""
    h = port.hint
    return "%s to %s, step %s" % (number(h.min), number(h.max), number(h.step))


def signature(name: str, params) -> str:
    return "%s(%s)" % (name, ", ".join(params))


def kind_entry(cat, kind, notes) -> list[str]:
    fn = kind.node_function
    L = ["#### `%s`" % signature(fn.name, [p.name for p in fn.params]), ""]
    L.append("Node kind `%s` (%s), returns %s." % (kind.name, kind.display_name, output_text(cat, kind)))
    L.append("")
    L.append("> " + kind.description)
    L.append("")
    for text in notes["kind"].get(kind.name, []):
        L.append("Note: " + text.strip())
        L.append("")
    if not fn.params:
        L.append("No arguments.")
        L.append("")
        return L
    L.append("| Argument | Type | Default | Range | Description |")
    L.append("|---|---|---|---|---|")
    for p in fn.params:
        if p.port is None:
            L.append("| `%s` | `TypeDefinition` (a Python object, not a graph) | | | the type of the value |" % p.name)
            continue
        port = p.port
        default = number(port.default.value) if port.default is not None else ""
        parts = [] if port.description.lower() == port.name.replace("_", " ").lower() else [port.description]
        parts += [t.strip() for t in notes["port"].get((kind.name, port.name), [])]
        text = " ".join(part if part.endswith(".") or part is parts[-1] else part + "." for part in parts)
        L.append("| `%s` | %s | %s | %s | %s |" % (port.name, port_type_text(port), default, range_text(port),
                                                   cell(text)))
    L.append("")
    return L


def type_rows(cat, notes) -> list[str]:
    constant_for = {k.constant_type.name: k for k in cat.kinds if k.name in notes["constant"]}
    L = ["| Type | List and stream | What it is | Made by | Read in Python |", "|---|---|---|---|---|"]
    for fam in cat.families:
        t = fam.object
        members = ", ".join("`%s`" % m.name for m in (fam.list, fam.stream) if m is not None)
        makers = []
        if t.name in constant_for:
            name = constant_for[t.name].snake + "_internal"
            makers.append("[`%s`](#%s)" % (name, name))
        # The kinds that make one without taking one: the family's own, else (and only
        # when there is no constant function) those of any family.
        made = [k for k in cat.function_kinds
                if str(k.output) == t.name and all(str(p.type) != t.name for p in k.ports)]
        own = [k for k in made if family_section(cat, k) == t.family]
        chosen = own or ([] if makers else made)
        makers += ["[`%s`](#%s)" % (k.node_function.name, k.node_function.name) for k in chosen]
        entry = notes["type"].get(t.name, {})
        read = ["`%s()`: %s" % (method, text) for method, text in entry.get("read", [])]
        read_text = "; ".join(read) + ("." if read else "")
        if entry.get("note"):
            read_text += " " + entry["note"]
        read_text = read_text.strip() or "passed on to other nodes"
        L.append("| `%s` | %s | %s | %s | %s |" % (t.name, members, cell(t.description), ", ".join(makers),
                                                   cell(read_text)))
    return L


def constant_rows(cat, notes) -> list[str]:
    L = ["| Function | Python argument | Node kind | Value type |", "|---|---|---|---|"]
    for k in cat.kinds:
        if k.name in notes["constant"]:
            L.append("| <a id=\"%s_internal\"></a>`%s_internal(value)` | %s | `%s` | `%s` |" % (
                k.snake, k.snake, cell(notes["constant"][k.name]), k.name, k.constant_type.name))
    return L


def reference_text(cat, notes) -> str:
    page = notes["page"]
    sections: dict[str, list] = {}
    for k in cat.function_kinds:
        sections.setdefault(family_section(cat, k), []).append(k)
    order = [f.object.name for f in cat.families if f.object.name in sections]
    if GENERIC_SECTION in sections:
        order.append(GENERIC_SECTION)

    L = ["# Node reference", "",
         "<!-- Generated by tools/gen_reference.py from catalogue/catalogue.toml and catalogue/notes.toml. "
         "Do not edit: change those files and run `python3 tools/gen_reference.py`. -->", "",
         page["intro"].strip(), "", "## Contents", "",
         "- [Calling node functions](#calling-node-functions)",
         "- [Value types](#value-types)",
         "- [Constants](#constants)",
         "- [Node functions by family](#node-functions-by-family): " + ", ".join(
             "[%s](#%s) (%d)" % (name, anchor(name), len(sections[name])) for name in order),
         "", "## Calling node functions", "", page["conventions"].strip(), "",
         "## Value types", "", page["types"].strip(), ""]
    L += type_rows(cat, notes)
    L += ["", "## Constants", "", page["constants"].strip(), ""]
    L += constant_rows(cat, notes)
    L += ["", "## Node functions by family", "", page["nodes"].strip(), ""]
    for name in order:
        L.append('<a id="%s"></a>' % anchor(name))
        L.append("")
        if name == GENERIC_SECTION:
            L.append("### Generic: lists, streams and values of any type")
        else:
            t = cat.type_by_name[name]
            L.append("### %s" % name)
            L.append("")
            L.append("`%s` (%s): %s." % (name, t.display_name, t.description.rstrip(".")))
        L.append("")
        for k in sections[name]:
            L.append('<a id="%s"></a>' % k.node_function.name)
            L.append("")
            L += kind_entry(cat, k, notes)
    while L and L[-1] == "":
        L.pop()
    return "\n".join(L) + "\n"


# ----------------------------------------------------------------------------- cookbook

EXAMPLE_MARK = re.compile(r"^<!-- example: (examples/[\w.]+\.py) -->\n```python\n.*?^```\n", re.M | re.S)


def cookbook_text(text: str, root: str = ROOT) -> str:
    """The cookbook with each marked code block replaced by its example file."""
    def fill(m):
        with open(os.path.join(root, m.group(1)), encoding="utf-8") as f:
            code = f.read()
        if not code.endswith("\n"):
            code += "\n"
        return "<!-- example: %s -->\n```python\n%s```\n" % (m.group(1), code)
    return EXAMPLE_MARK.sub(fill, text)


def cookbook_examples(text: str) -> list[str]:
    return EXAMPLE_MARK.findall(text)


# ----------------------------------------------------------------------------- main


def outputs(catalogue_path: str | None = None) -> dict[str, str]:
    """What each generated file should hold now: {path: text}."""
    cat = catalogue.load(catalogue_path)
    notes = load_notes(cat, notes_path(catalogue_path))
    with open(COOKBOOK, encoding="utf-8") as f:
        cookbook = f.read()
    return {REFERENCE: reference_text(cat, notes), COOKBOOK: cookbook_text(cookbook)}


def main(argv) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="only compare; exit 1 when a file is out of date")
    ap.add_argument("--catalogue")
    a = ap.parse_args(argv)
    try:
        wanted = outputs(a.catalogue)
    except (catalogue.CatalogueError, NotesError) as e:
        print("gen_reference: %s" % e, file=sys.stderr)
        return 1
    stale = []
    for path, text in wanted.items():
        try:
            with open(path, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current == text:
            continue
        stale.append(os.path.relpath(path, ROOT))
        if not a.check:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if a.check and stale:
        print("gen_reference: out of date: %s (run python3 tools/gen_reference.py)" % ", ".join(stale),
              file=sys.stderr)
        return 1
    for path in stale:
        print("wrote", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
