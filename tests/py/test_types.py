"""Reading results through Type; TypeDefinition; Bounds and Bounds2i."""
import math
import zlib

import pytest


# ---------------------------------------------------------------------------
# Type

ACCESSORS = ["as_bool", "as_int", "as_float", "as_string", "as_float_list", "as_int_list", "as_composition",
             "as_sequence", "as_profiled_color", "as_profiled_color_list", "as_vector2i", "as_vector2f",
             "as_vector3f", "as_rgba_color", "as_lmsa_color", "as_ok_lab_a", "as_bounds2f", "as_bounds2i",
             "as_bounds2i_list"]
# The type name that each accessor's error names.
EXPECTED = {"as_bool": "Bool", "as_int": "Int", "as_float": "Float", "as_string": "String",
            "as_float_list": "FloatList", "as_int_list": "IntList", "as_composition": "Composition",
            "as_sequence": "Sequence", "as_profiled_color": "ProfiledColor",
            "as_profiled_color_list": "ProfiledColorList", "as_vector2i": "Vector2i", "as_vector2f": "Vector2f",
            "as_vector3f": "Vector3f", "as_rgba_color": "RGBAColor", "as_lmsa_color": "LMSA",
            "as_ok_lab_a": "OkLabA", "as_bounds2f": "Bounds2f", "as_bounds2i": "Bounds2i",
            "as_bounds2i_list": "Bounds2iList"}


def test_scalar_accessors(dl, ctx):
    assert dl.int_constant_internal(-5).execute(ctx).as_int() == -5
    assert dl.float_constant_internal(0.1).execute(ctx).as_float() == 0.10000000149011612
    assert dl.bool_constant_internal(False).execute(ctx).as_bool() is False
    assert dl.string_constant_internal("abc").execute(ctx).as_string() == "abc"


@pytest.mark.parametrize("accessor", ACCESSORS)
def test_every_accessor_names_the_type_it_expected(dl, ctx, accessor):
    value = dl.string_constant_internal("s").execute(ctx) if accessor != "as_string" else \
        dl.int_constant_internal(1).execute(ctx)
    with pytest.raises(RuntimeError) as info:
        getattr(value, accessor)()
    assert str(info.value) == "Invalid input: expected type " + EXPECTED[accessor]
    # the value stays readable after a failed read
    assert value.type_name() in ("String", "Int")


def test_no_conversion_between_number_types(dl, ctx):
    five = dl.int_constant_internal(-5).execute(ctx)
    with pytest.raises(RuntimeError, match="^Invalid input: expected type Float$"):
        five.as_float()
    assert five.as_int() == -5


def test_type_names(dl, ctx, run):
    assert dl.int_constant_internal(1).execute(ctx).type_name() == "Int"
    assert dl.null_value_internal().execute(ctx).type_name() == "Null"
    stream = run(dl.list_to_stream_internal(dl.int_range_internal(dl.int_constant_internal(0),
                                                                   dl.int_constant_internal(3))))
    assert stream.type_name() == "IntStream"
    for accessor in ACCESSORS:
        with pytest.raises(RuntimeError):
            getattr(stream, accessor)()


def test_list_accessors(dl, run):
    ints = run(dl.int_range_internal(dl.int_constant_internal(-1), dl.int_constant_internal(2)))
    assert ints.type_name() == "IntList"
    first, second = ints.as_int_list(), ints.as_int_list()
    assert first == second and first is not second
    assert first[0] == -1 and first == list(range(-1, -1 + len(first)))
    assert all(type(v) is int for v in first)
    empty = run(dl.float_list_empty_internal())
    assert empty.as_float_list() == []
    floats = run(dl.list_append_internal(dl.float_list_empty_internal(), dl.float_constant_internal(0.1)))
    assert floats.as_float_list() == [0.10000000149011612]
    with pytest.raises(RuntimeError, match="^Invalid input: expected type IntList$"):
        floats.as_int_list()


def test_list_with_a_foreign_item_fails_in_the_typed_view(dl, run):
    mixed = run(dl.list_append_internal(dl.float_list_empty_internal(), dl.int_constant_internal(1)))
    assert mixed.type_name() == "FloatList"  # appending keeps the list's own type
    with pytest.raises(RuntimeError,
                       match="^Invalid input: expected every item in GenericList to have type Float$"):
        mixed.as_float_list()


def test_vector_and_colour_accessors(dl, run):
    f = dl.float_constant_internal
    rgba = run(dl.r_g_b_a_color_from_components_internal(f(0.1), f(0.5), f(1), f(-2)))
    assert rgba.as_rgba_color() == (0.10000000149011612, 0.5, 1.0, -2.0)
    lab = run(dl.ok_lab_a_from_components_internal(f(0.5), f(0.25), f(-0.25), f(1)))
    assert lab.as_ok_lab_a() == (0.5, 0.25, -0.25, 1.0)


@pytest.mark.parametrize("builder,kinds,components,accessor,expected", [
    ("vector2i_from_components_internal", "ii", (-2147483648, 7), "as_vector2i", (-2147483648, 7)),
    ("vector2f_from_components_internal", "ff", (0.1, -0.0), "as_vector2f", (0.10000000149011612, -0.0)),
    ("vector3f_from_components_internal", "fff", (1e39, 2, -3.5), "as_vector3f", (math.inf, 2.0, -3.5)),
])
def test_vector_accessors_give_tuples_in_component_order(dl, run, builder, kinds, components, accessor, expected):
    make = {"i": dl.int_constant_internal, "f": dl.float_constant_internal}
    value = run(getattr(dl, builder)(*(make[k](c) for k, c in zip(kinds, components))))
    got = getattr(value, accessor)()
    assert type(got) is tuple and got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert [math.copysign(1, v) for v in got] == [math.copysign(1, v) for v in expected]


# ---------------------------------------------------------------------------
# TypeDefinition

def test_type_definition_by_name_and_id(dl):
    flt = dl.TypeDefinition.from_name("Float")
    assert isinstance(flt, dl.TypeDefinition)
    assert flt.name == "Float" and flt.display_name == "Float"
    assert flt.type_id == zlib.crc32(b"Float")
    back = dl.TypeDefinition.from_id(flt.type_id)
    assert back is not flt and back.name == "Float" and back.description == flt.description
    assert dl.TypeDefinition.from_id(type_id=zlib.crc32(b"Int")).name == "Int"
    assert dl.TypeDefinition.from_name(name="Int").type_id == zlib.crc32(b"Int")


def test_type_definition_families(dl):
    lst, stream = dl.TypeDefinition.from_name("FloatList"), dl.TypeDefinition.from_name("FloatStream")
    assert lst.display_name.endswith(" List") and stream.display_name.endswith(" Stream")


def test_type_definition_lookup_failures(dl):
    with pytest.raises(RuntimeError) as info:
        dl.TypeDefinition.from_name("float")
    assert str(info.value) == "Unknown type definition: float"
    with pytest.raises(RuntimeError) as info:
        dl.TypeDefinition.from_name("Fl\x00oat")
    assert str(info.value) == "Unknown type definition: Fl\x00oat"
    with pytest.raises(RuntimeError) as info:
        dl.TypeDefinition.from_id(4294967296)
    assert str(info.value) == "Unknown type definition ID: 4294967296"
    with pytest.raises(RuntimeError, match="^Unknown type definition ID: 18446744073709551615$"):
        dl.TypeDefinition.from_id(2 ** 64 - 1)
    for bad in (-1, 2 ** 64):
        with pytest.raises(OverflowError):
            dl.TypeDefinition.from_id(bad)
    with pytest.raises(TypeError, match="^argument 'type_id': "):
        dl.TypeDefinition.from_id("1")
    with pytest.raises(TypeError, match="^argument 'name': "):
        dl.TypeDefinition.from_name(1)


def test_type_definition_attributes_are_read_only(dl):
    t = dl.TypeDefinition.from_name("Int")
    for attr in ("name", "display_name", "description", "type_id"):
        with pytest.raises(AttributeError):
            setattr(t, attr, 1)


def test_input_internal_takes_a_type_definition(dl):
    node = dl.input_internal(dl.TypeDefinition.from_name("Float"))
    again = dl.input_internal(output_type=dl.TypeDefinition.from_name("Float"))
    assert node.input_graphs() == [] and node.persistent_id() != again.persistent_id()


# ---------------------------------------------------------------------------
# Bounds and Bounds2i

def bounds2f(dl, run, x, y, w, h):
    f = dl.float_constant_internal
    return run(dl.bounds2f_from_x_y_width_height_internal(f(x), f(y), f(w), f(h))).as_bounds2f()


def bounds2i(dl, run, x, y, w, h):
    i = dl.int_constant_internal
    return run(dl.bounds2i_from_x_y_width_height_internal(i(x), i(y), i(w), i(h))).as_bounds2i()


@pytest.mark.parametrize("args,text", [
    ((0, 0, 16, 9), "Bounds(x=0, y=0, width=16, height=9)"),
    ((0.1, -2.5, 1e20, 0.5), "Bounds(x=0.10000000149011612, y=-2.5, width=100000002004087730000, height=0.5)"),
    ((-0.0, 0, math.inf, 1e-7), "Bounds(x=-0, y=0, width=inf, height=0.00000010000000116860974)"),
    # Each axis is ordered: a NaN sum falls back to x, a -inf height moves the minimum.
    ((math.nan, 0, 1, -math.inf), "Bounds(x=NaN, y=-inf, width=NaN, height=inf)"),
])
def test_bounds_repr(dl, run, args, text):
    b = bounds2f(dl, run, *args)
    assert isinstance(b, dl.Bounds)
    assert repr(b) == text and str(b) == text


def test_bounds_width_is_rounded_to_single_precision(dl, run):
    # 16777217 becomes 16777216 as a Float, and max x = 1 + 16777216 rounds (to even) to
    # 16777216 in single precision; the width read back is computed in single precision too.
    b = bounds2f(dl, run, 1, 0, 16777217, 1)
    assert b.width == 16777215.0 and b.x == 1.0
    assert all(isinstance(v, float) for v in (b.x, b.y, b.width, b.height))
    with pytest.raises(AttributeError):
        b.x = 2.0


def test_bounds2i_repr_and_fields(dl, run):
    b = bounds2i(dl, run, -3, 4, 10, 20)
    assert repr(b) == "Bounds2i(x=-3, y=4, width=10, height=20)" == str(b)
    assert (b.x, b.y, b.width, b.height) == (-3, 4, 10, 20)
    with pytest.raises(AttributeError):
        b.width = 1
    wide = bounds2i(dl, run, -2147483648, 0, -1, 0)  # max x wraps to 2147483647
    assert wide.width == -1
