#!/usr/bin/env python3
"""Loader of the node and type catalogue (catalogue/catalogue.toml).

The catalogue data file is the one source of every value type and node kind. This
module reads it with the standard library only (tomllib), checks it, derives what
follows from it by rule, and hands it to the code generators as plain, immutable
Python objects. Import it from a generator:

    sys.path.insert(0, <repo>/tools)
    import catalogue
    cat = catalogue.load()            # or catalogue.load(path)
    cat = catalogue.load_or_exit()    # in a program's main: a broken file is reported at
                                      # its line, exit status 1, no traceback

Data model
----------
Catalogue
    types            tuple[TypeDef], catalogue order (byte-wise order of snake names)
    kinds            tuple[Kind], catalogue order; Kind.index is the variant index
    type_by_name     dict[str, TypeDef];  kind_by_name  dict[str, Kind]
    families         tuple[Family], in the order of their single-value types
    function_kinds   tuple[Kind]: the kinds with a node function, catalogue order
    constant_kinds   tuple[Kind]: the constant kinds, catalogue order
    source           path of the data file

TypeDef (one value type)
    name             PascalCase ("Bounds2fList")
    snake            snake-case name ("bounds2f_list"), see snake_case()
    display_name, description
    type_id          CRC-32 (zlib) of the UTF-8 name
    family           name of the family's single-value type ("Bounds2f")
    member           "object", "list" or "stream": its place in its family
    index            position in Catalogue.types

Family (a single-value type with its list and stream types)
    object           TypeDef;  list, stream: TypeDef or None (None for Null, Void)

PortType (the type of a port or of an output; NodeDefinitionType in C++)
    kind             "Object", "Stream", "List", "AnyGraph" (generic) or "Concrete"
    type             TypeDef for "Concrete", else None
    (str(port_type) is the type name or the generic word)

Default (a port's default):  kind "Float" or "Int";  value float or int
Hint (a port's user-interface hint):  kind "Text", "Color" or "Range";
    min, max, step   floats for "Range", else None
    (Float values are the decimals of the data file; the system stores them as
    single-precision floats: f32(x) gives that value, shortest_f32(x) its text.)

Port (one input port; NodeDefinitionInput in C++)
    index, name, description, type (PortType)
    default          Default or None;  hint  Hint or None
    is_graph         the node evaluates the port's graph itself
    inner_function   the port belongs to the body of an inner function
    body             "input" / "result" on inner-function ports, else None
    role             "value" (evaluated before the node runs), "branch" (is_graph
                     without inner function), "body_input" or "body_result"
    needed_for_execution   not is_graph

Resolver (one output resolver):  kind (generic word), input_index

FunctionParam (one parameter of a Python node function)
    name
    kind             "graph" or "type_definition" (only `output_type` of input_internal)
    port             the Port it feeds, or None

NodeFunction:  name ("abs_internal");  params tuple[FunctionParam]

Kind (one node kind)
    index            variant index (position in catalogue order, 0..310)
    name, snake, display_name, description, category
    method           str or None (None exactly for the constant kinds)
    output           PortType;  resolvers  tuple[Resolver] (empty for a concrete output)
    node_class       0, 1 or 2
    cache_mode       0 (successful results are cached) or 1 (never cached)
    node_type_id     CRC-32 (zlib) of the UTF-8 name
    ports            tuple[Port] in port order
    graphs_needed_for_execution   tuple[Port]: the ports evaluated before it runs
    has_node_function   True unless constant
    is_constant      name ends in "Constant"; such a kind holds one value
    constant_type    TypeDef of that value (the type its name begins with), or None
    node_function    NodeFunction or None (None for the constant kinds)
    value_builder    a constant kind whose value the graph builders take
    free_input       the node stands for a value bound from outside (a body input of an
                     inner function): it is hashed by its own persistent id
    held_params      tuple[FunctionParam]: the node function's parameters that are not
                     ports (values the node holds besides its input graphs)
    is_generic       output is not Concrete

Helpers: snake_case(name), crc32_id(name), f32(x), shortest_f32(x); for the generators,
file_part(kind, parts) and write_if_changed(path, text).
Running this file checks the data and prints a summary.
"""

from __future__ import annotations

import os
import re
import struct
import sys
import tomllib
import zlib
from contextlib import contextmanager
from dataclasses import dataclass, field
from functools import lru_cache

__all__ = [
    "Catalogue", "CatalogueError", "Default", "Family", "FunctionParam", "Hint", "Kind", "NodeFunction",
    "Port", "PortType", "Resolver", "TypeDef", "crc32_id", "default_path", "f32", "file_part", "load",
    "load_or_exit", "shortest_f32", "snake_case", "write_if_changed",
]

GENERIC_WORDS = ("Object", "Stream", "List", "AnyGraph")
# The variants of NodeDefinitionType, in their order ("Input" is used by no definition).
TYPE_KINDS = ("Input", "Object", "Stream", "List", "AnyGraph", "Concrete")
HINT_WORDS = {"text": "Text", "color": "Color"}


class CatalogueError(Exception):
    """The data file breaks a rule of the catalogue. Its text names the file and, where one
    entry breaks the rule, the line ("catalogue/catalogue.toml, line 12: unknown type 'Flaot'
    (kind #0 (Abs), port 0 (number))"); `where` names the entry, `path` and `line` are set
    as the loader learns them."""

    def __init__(self, where: str, message: str):
        super().__init__(where, message)
        self.where, self.message = where, message
        self.path: str | None = None
        self.line: int | None = None

    def __str__(self) -> str:
        if self.path is None:
            return "%s: %s" % (self.where, self.message)
        at = self.path if self.line is None else "%s, line %d" % (self.path, self.line)
        return "%s: %s (%s)" % (at, self.message, self.where)


# ----------------------------------------------------------------------------- rules


def snake_case(name: str) -> str:
    """"_" before every capital letter, lower-cased, no leading "_" ("BytesFromURL" -> "bytes_from_u_r_l")."""
    out = []
    for i, c in enumerate(name):
        if "A" <= c <= "Z":
            if i:
                out.append("_")
            out.append(c.lower())
        else:
            out.append(c)
    return "".join(out)


# Words a generated C++ identifier must not be; a name that is one gets a trailing "_".
CPP_KEYWORDS = set(
    "alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t "
    "class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield "
    "decltype default delete do double dynamic_cast else enum explicit export extern false float for friend "
    "goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private "
    "protected public register reinterpret_cast requires return short signed sizeof static static_assert "
    "static_cast struct switch template this thread_local throw true try typedef typeid typename union "
    "unsigned using virtual void volatile wchar_t while xor xor_eq".split())


def cpp_ident(name: str) -> str:
    """`name` as a C++ identifier: a keyword gets a trailing "_"."""
    return name + "_" if name in CPP_KEYWORDS else name


def builder_name(kind) -> str:
    """The name of a kind's graph builder (and of the C++ function its node function calls)."""
    return cpp_ident(kind.snake)


def crc32_id(name: str) -> int:
    """type_id / node_type_id: the CRC-32 (zlib) of the UTF-8 name, as an unsigned number."""
    return zlib.crc32(name.encode("utf-8")) & 0xFFFFFFFF


def file_part(kind, parts: int) -> int:
    """Which of `parts` generated files holds the code of `kind`: fixed by its category
    (the CRC-32 of the name), so that a kind added to a category rewrites and recompiles
    only the file of that category, besides the files that list every kind."""
    return crc32_id(kind.category) % parts


def write_if_changed(path: str, text: str) -> None:
    """Writes `text` to `path` (through a temporary file) unless it holds it already: an
    unchanged file keeps its time, so nothing that includes or compiles it is rebuilt."""
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def f32(x: float) -> float:
    """The single-precision value nearest to x, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def shortest_f32(x: float) -> str:
    """The shortest decimal text that reads back as the same single-precision value ("0.01", "5", "-12.6")."""
    v = f32(x)
    for digits in range(1, 10):
        text = "%.*g" % (digits, v)
        if f32(float(text)) == v:
            break
    if "e" in text:
        text = repr(float(text))
    if text.endswith(".0"):
        text = text[:-2]
    return text


# ----------------------------------------------------------------------------- records


@dataclass(frozen=True)
class TypeDef:
    name: str
    snake: str
    display_name: str
    description: str
    type_id: int
    family: str
    member: str
    index: int

    def __str__(self) -> str:
        return self.name


@dataclass(frozen=True)
class Family:
    object: TypeDef
    list: TypeDef | None
    stream: TypeDef | None


@dataclass(frozen=True)
class PortType:
    kind: str
    type: TypeDef | None = None

    @property
    def is_concrete(self) -> bool:
        return self.kind == "Concrete"

    def __str__(self) -> str:
        return self.type.name if self.type is not None else self.kind


@dataclass(frozen=True)
class Default:
    kind: str
    value: float | int


@dataclass(frozen=True)
class Hint:
    kind: str
    min: float | None = None
    max: float | None = None
    step: float | None = None


@dataclass(frozen=True)
class Port:
    index: int
    name: str
    description: str
    type: PortType
    default: Default | None
    hint: Hint | None
    is_graph: bool
    inner_function: bool
    body: str | None

    @property
    def needed_for_execution(self) -> bool:
        return not self.is_graph

    @property
    def role(self) -> str:
        if self.inner_function:
            return "body_" + self.body
        return "branch" if self.is_graph else "value"


@dataclass(frozen=True)
class Resolver:
    kind: str
    input_index: int


@dataclass(frozen=True)
class FunctionParam:
    name: str
    kind: str
    port: Port | None


@dataclass(frozen=True)
class NodeFunction:
    name: str
    params: tuple[FunctionParam, ...]


@dataclass(frozen=True)
class Kind:
    index: int
    name: str
    snake: str
    display_name: str
    description: str
    category: str
    method: str | None
    output: PortType
    resolvers: tuple[Resolver, ...]
    node_class: int
    cache_mode: int
    node_type_id: int
    ports: tuple[Port, ...]
    constant_type: TypeDef | None
    node_function: NodeFunction | None
    value_builder: bool = False
    free_input: bool = False

    @property
    def held_params(self) -> tuple[FunctionParam, ...]:
        if self.node_function is None:
            return ()
        return tuple(p for p in self.node_function.params if p.port is None)

    @property
    def has_node_function(self) -> bool:
        return self.node_function is not None

    @property
    def is_constant(self) -> bool:
        return self.constant_type is not None

    @property
    def is_generic(self) -> bool:
        return not self.output.is_concrete

    @property
    def graphs_needed_for_execution(self) -> tuple[Port, ...]:
        return tuple(p for p in self.ports if p.needed_for_execution)


@dataclass(frozen=True)
class Catalogue:
    types: tuple[TypeDef, ...]
    kinds: tuple[Kind, ...]
    families: tuple[Family, ...]
    source: str
    type_by_name: dict = field(repr=False)
    kind_by_name: dict = field(repr=False)

    @property
    def function_kinds(self) -> tuple[Kind, ...]:
        return tuple(k for k in self.kinds if k.has_node_function)

    @property
    def constant_kinds(self) -> tuple[Kind, ...]:
        return tuple(k for k in self.kinds if k.is_constant)

    def family_of(self, t: TypeDef) -> Family:
        return next(f for f in self.families if f.object.name == t.family)


# ----------------------------------------------------------------------------- loading


def default_path() -> str:
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "catalogue", "catalogue.toml")


class _Lines:
    """Where the entries of the data file stand, to name the line of an error (tomllib
    gives no positions). The entries are the array tables `[[type]]` and `[[kind]]`, in
    file order; a port is one inline table of its kind's `ports`, found by its name."""

    def __init__(self, path: str, text: str):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        shown = os.path.relpath(path, root)
        self.path = path if shown.startswith(os.pardir) else shown
        self.lines = text.splitlines()
        self.starts = {"type": [], "kind": []}
        for number, line in enumerate(self.lines, 1):
            table = line.strip()[2:-2].strip() if line.strip().startswith("[[") else None
            if table in self.starts:
                self.starts[table].append(number)
        self.all_starts = sorted(self.starts["type"] + self.starts["kind"])

    def of(self, table: str, index: int, key: str | None = None, port: str | None = None) -> int | None:
        """The line of entry `index` of `table`: of its `key = ...` line, or of the port
        named `port`, when it has one; else of its header."""
        if index >= len(self.starts[table]):
            return None
        first = self.starts[table][index]
        end = next((n for n in self.all_starts if n > first), len(self.lines) + 1)
        body = range(first + 1, end)
        if port is not None:
            ports = next((n for n in body if self._is_key(n, "ports")), end)
            mark = re.compile(r'\bname\s*=\s*"%s"' % re.escape(port))
            return next((n for n in range(ports, end) if mark.search(self.lines[n - 1])), first)
        if key is not None:
            return next((n for n in body if self._is_key(n, key)), first)
        return first

    def _is_key(self, number: int, key: str) -> bool:
        return re.match(r"\s*%s\s*=" % re.escape(key), self.lines[number - 1]) is not None


@contextmanager
def _at(line):
    """The errors raised inside are placed at the line `line()`, unless they have a line already."""
    try:
        yield
    except CatalogueError as e:
        if e.line is None:
            e.line = line()
        raise


def _fail(where: str, message: str):
    raise CatalogueError(where, message)


def _text(entry: dict, key: str, where: str, optional: bool = False) -> str | None:
    value = entry.get(key)
    if value is None and optional:
        return None
    if not isinstance(value, str) or not value:
        _fail(where, "%r must be a non-empty text" % key)
    return value


def _check_keys(entry: dict, allowed: set, where: str):
    extra = set(entry) - allowed
    if extra:
        _fail(where, "unknown keys %s" % ", ".join(sorted(extra)))


def _is_pascal(name: str) -> bool:
    return name.isascii() and name[:1].isupper() and name.isalnum()


def _load_types(raw: list, lines: _Lines) -> tuple[tuple[TypeDef, ...], tuple[Family, ...]]:
    types = []
    for i, e in enumerate(raw):
        with _at(lambda: lines.of("type", i)):
            types.append(_load_type(e, i))
    by_name = {}
    for t in types:
        with _at(lambda: lines.of("type", t.index)):
            if t.name in by_name:
                _fail("type " + t.name, "defined twice")
            by_name[t.name] = t
    _check_order([t.snake for t in types], "types", lambda i: lines.of("type", i))
    families = []
    for t in types:
        with _at(lambda: lines.of("type", t.index)):
            if t.member != "object":
                if t.family not in by_name or by_name[t.family].member != "object":
                    _fail("type " + t.name, "family %s is not a single-value type of the catalogue" % t.family)
                continue
            lst, stm = by_name.get(t.name + "List"), by_name.get(t.name + "Stream")
            if (lst is None) != (stm is None):
                _fail("type " + t.name, "a family has both a list and a stream type, or neither")
            families.append(Family(object=t, list=lst, stream=stm))
    return tuple(types), tuple(families)


def _load_type(e: dict, i: int) -> TypeDef:
    where = "type #%d (%s)" % (i, e.get("name"))
    _check_keys(e, {"name", "display_name", "description", "family"}, where)
    name = _text(e, "name", where)
    if not _is_pascal(name):
        _fail(where, "name must be PascalCase ASCII")
    family = _text(e, "family", where)
    if name == family:
        member = "object"
    elif name == family + "List":
        member = "list"
    elif name == family + "Stream":
        member = "stream"
    else:
        _fail(where, "name is neither %s nor its list or stream type" % family)
    return TypeDef(name=name, snake=snake_case(name), display_name=_text(e, "display_name", where),
                   description=_text(e, "description", where), type_id=crc32_id(name),
                   family=family, member=member, index=i)


def _check_order(snakes: list, what: str, line_of):
    for i, (a, b) in enumerate(zip(snakes, snakes[1:])):
        with _at(lambda: line_of(i + 1)):
            if a.encode() >= b.encode():
                _fail(what, "%r stands before %r: entries must be in byte-wise order of their snake-case names, "
                            "without duplicates" % (a, b))


def _port_type(word, type_by_name: dict, where: str) -> PortType:
    if word in GENERIC_WORDS:
        return PortType(kind=word)
    if word not in type_by_name:
        _fail(where, "unknown type %r" % word)
    return PortType(kind="Concrete", type=type_by_name[word])


PORT_KEYS = {"name", "type", "description", "default", "range", "hint", "is_graph", "inner_function", "body"}
KIND_KEYS = {"name", "display_name", "description", "category", "method", "output", "resolvers", "node_class",
             "cache_mode", "function_params", "ports", "value_builder", "free_input"}


def _load_port(e: dict, index: int, type_by_name: dict, where: str) -> Port:
    where = "%s, port %d (%s)" % (where, index, e.get("name"))
    _check_keys(e, PORT_KEYS, where)
    name = _text(e, "name", where)
    if snake_case(name) != name or not name.isascii():
        _fail(where, "port names are snake case")
    ptype = _port_type(_text(e, "type", where), type_by_name, where)
    default = None
    if "default" in e:
        v = e["default"]
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            _fail(where, "default must be a number")
        default = Default(kind="Float" if isinstance(v, float) else "Int", value=v)
        if str(ptype) != default.kind:
            _fail(where, "a %s default on a %s port" % (default.kind, ptype))
    hint = None
    if "range" in e and "hint" in e:
        _fail(where, "a port has one hint at most")
    if "range" in e:
        r = e["range"]
        if not (isinstance(r, list) and len(r) == 3 and all(isinstance(x, float) for x in r)):
            _fail(where, "range must be [min, max, step] as floats")
        if str(ptype) not in ("Float", "Int") or not r[0] <= r[1] or not r[2] > 0:
            _fail(where, "a range needs a Float or Int port, min <= max and a positive step")
        hint = Hint(kind="Range", min=r[0], max=r[1], step=r[2])
    elif "hint" in e:
        word = e["hint"]
        if word not in HINT_WORDS:
            _fail(where, "hint must be one of %s" % ", ".join(HINT_WORDS))
        hint = Hint(kind=HINT_WORDS[word])
    is_graph = e.get("is_graph", False)
    inner = e.get("inner_function", False)
    body = e.get("body")
    if not isinstance(is_graph, bool) or not isinstance(inner, bool):
        _fail(where, "is_graph and inner_function are booleans")
    if inner and not is_graph:
        _fail(where, "an inner-function port is also evaluated by the node (is_graph)")
    if inner != (body is not None) or body not in (None, "input", "result"):
        _fail(where, 'inner-function ports, and only they, say body = "input" or "result"')
    return Port(index=index, name=name, description=_text(e, "description", where), type=ptype, default=default,
                hint=hint, is_graph=is_graph, inner_function=inner, body=body)


def _load_kind(e: dict, index: int, type_by_name: dict, lines: _Lines) -> Kind:
    where = "kind #%d (%s)" % (index, e.get("name"))
    _check_keys(e, KIND_KEYS, where)
    name = _text(e, "name", where)
    if not _is_pascal(name):
        _fail(where, "name must be PascalCase ASCII")
    if name in type_by_name:
        _fail(where, "a node kind may not share its name with a type")
    with _at(lambda: lines.of("kind", index, key="category")):
        category = _text(e, "category", where)
        if category not in type_by_name and category not in GENERIC_WORDS:
            _fail(where, "unknown category %r" % category)
    method = _text(e, "method", where, optional=True)
    with _at(lambda: lines.of("kind", index, key="output")):
        output = _port_type(_text(e, "output", where), type_by_name, where + ", output")
    if not isinstance(e.get("ports"), list):
        _fail(where, "ports must be a list (empty when the kind has none)")
    ports = []
    for i, p in enumerate(e["ports"]):
        with _at(lambda: lines.of("kind", index, port=p.get("name") if isinstance(p, dict) else None)):
            ports.append(_load_port(p, i, type_by_name, where))
    ports = tuple(ports)
    names = [p.name for p in ports]
    if len(set(names)) != len(names):
        _fail(where, "port names repeat")
    inner = [p for p in ports if p.inner_function]
    if inner and ([p.body for p in inner][-1] != "result" or any(p.body != "input" for p in inner[:-1])):
        _fail(where, "an inner function has its body inputs first and its one body result last")

    resolvers = []
    for r in e.get("resolvers", []):
        if set(r) != {"kind", "input"} or r["kind"] not in GENERIC_WORDS or not isinstance(r["input"], int):
            _fail(where, "a resolver is { kind = <generic word>, input = <port index> }")
        if not 0 <= r["input"] < len(ports):
            _fail(where, "resolver input %d is not a port" % r["input"])
        resolvers.append(Resolver(kind=r["kind"], input_index=r["input"]))
    if output.is_concrete and resolvers:
        _fail(where, "a concrete output has no resolvers")

    for key, allowed in (("node_class", (0, 1, 2)), ("cache_mode", (0, 1))):
        with _at(lambda: lines.of("kind", index, key=key)):
            if e.get(key) not in allowed or isinstance(e.get(key), bool):
                _fail(where, "%s must be one of %s" % (key, allowed))

    constant_type = None
    if name.endswith("Constant"):
        constant_type = type_by_name.get(name[: -len("Constant")])
        if constant_type is None or str(output) != constant_type.name or ports or method is not None:
            _fail(where, "a constant kind outputs the type its name begins with, has no ports and no method")
    elif method is None:
        _fail(where, "every kind but the constant kinds has a method")

    node_function = None
    if method is not None:
        if "function_params" in e:
            params = []
            for p in e["function_params"]:
                if set(p) != {"name", "type"} or p["type"] != "TypeDefinition":
                    _fail(where, 'function_params entries are { name = ..., type = "TypeDefinition" }')
                params.append(FunctionParam(name=p["name"], kind="type_definition", port=None))
        else:
            params = [FunctionParam(name=p.name, kind="graph", port=p) for p in ports]
        node_function = NodeFunction(name=snake_case(name) + "_internal", params=tuple(params))
    elif "function_params" in e:
        _fail(where, "a kind without a node function has no function_params")

    marks = {}
    for key in ("value_builder", "free_input"):
        with _at(lambda: lines.of("kind", index, key=key)):
            if not isinstance(e.get(key, False), bool):
                _fail(where, "%s is a boolean" % key)
        marks[key] = e.get(key, False)
    if marks["value_builder"] and constant_type is None:
        _fail(where, "only a constant kind has a value builder")
    if marks["free_input"] and (ports or constant_type is not None):
        _fail(where, "a free input has no ports and is not a constant")

    return Kind(index=index, name=name, snake=snake_case(name), display_name=_text(e, "display_name", where),
                description=_text(e, "description", where), category=category, method=method, output=output,
                resolvers=tuple(resolvers), node_class=e["node_class"], cache_mode=e["cache_mode"],
                node_type_id=crc32_id(name), ports=ports, constant_type=constant_type, node_function=node_function,
                **marks)


@lru_cache(maxsize=None)
def _load_cached(path: str) -> Catalogue:
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = _Lines(path, text)
    try:
        return _check_catalogue(path, text, lines)
    except CatalogueError as e:
        e.path = lines.path
        raise


def _check_catalogue(path: str, text: str, lines: _Lines) -> Catalogue:
    try:
        raw = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        at = re.search(r" \(at line (\d+), column \d+\)$", str(e))
        error = CatalogueError("TOML syntax", str(e)[: at.start()] if at else str(e))
        error.line = int(at.group(1)) if at else None
        raise error from None
    _check_keys(raw, {"type", "kind"}, "the file")
    types, families = _load_types(raw.get("type", []), lines)
    type_by_name = {t.name: t for t in types}
    kinds = []
    for i, e in enumerate(raw.get("kind", [])):
        with _at(lambda: lines.of("kind", i)):
            kinds.append(_load_kind(e, i, type_by_name, lines))
    kinds = tuple(kinds)
    kind_by_name = {}
    for k in kinds:
        with _at(lambda: lines.of("kind", k.index)):
            if k.name in kind_by_name:
                _fail("kind " + k.name, "defined twice")
            kind_by_name[k.name] = k
    _check_order([k.snake for k in kinds], "kinds", lambda i: lines.of("kind", i))
    ids = {}
    for item in list(types) + list(kinds):
        i = getattr(item, "type_id", None) if isinstance(item, TypeDef) else item.node_type_id
        with _at(lambda: lines.of("type" if isinstance(item, TypeDef) else "kind", item.index)):
            if i in ids:
                _fail(item.name, "its id %#x equals that of %s" % (i, ids[i]))
        ids[i] = item.name
    functions = {}
    for k in kinds:
        if k.node_function is not None:
            functions.setdefault(k.node_function.name, k.name)
            with _at(lambda: lines.of("kind", k.index)):
                if functions[k.node_function.name] != k.name:
                    _fail(k.name, "node function name %s is taken" % k.node_function.name)
    return Catalogue(types=types, kinds=kinds, families=families, source=os.path.normpath(path),
                     type_by_name=type_by_name, kind_by_name=kind_by_name)


def load(path: str | None = None) -> Catalogue:
    """Read, check and return the catalogue (cached per path). Raises CatalogueError on a broken file."""
    return _load_cached(os.path.abspath(path or default_path()))


def load_or_exit(path: str | None = None) -> Catalogue:
    """load() for a program's main: a broken file is reported on standard error, at its
    file and line, and the program exits with status 1 (no traceback)."""
    try:
        return load(path)
    except CatalogueError as e:
        print(e, file=sys.stderr)
        raise SystemExit(1) from None


def _main(argv: list) -> int:
    cat = load_or_exit(argv[1] if len(argv) > 1 else None)
    print("%s: %d types (%d families), %d node kinds (%d with a node function, %d constant, %d generic)" % (
        cat.source, len(cat.types), len(cat.families), len(cat.kinds), len(cat.function_kinds),
        len(cat.constant_kinds), sum(1 for k in cat.kinds if k.is_generic)))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
