"""The five constant functions: conversion and narrowing of the Python value."""
import math

import numpy as np
import pytest

FLT_MAX = float(np.finfo(np.float32).max)


def f32(x):
    with np.errstate(over="ignore"):
        return float(np.float32(x))


@pytest.mark.parametrize("value,stored", [
    (0, 0), (-5, -5), (2147483647, 2147483647), (-2147483648, -2147483648),
    (2147483648, -2147483648), (4294967301, 5), (-2147483649, 2147483647),
    (2 ** 63 - 1, -1), (-(2 ** 63), 0), (True, 1),
])
def test_int_constant_keeps_the_low_32_bits(dl, ctx, value, stored):
    assert dl.int_constant_internal(value).execute(ctx).as_int() == stored


@pytest.mark.parametrize("value", [2 ** 63, -(2 ** 63) - 1, 2 ** 200])
def test_int_constant_outside_64_bits_overflows(dl, value):
    with pytest.raises(OverflowError):
        dl.int_constant_internal(value)


def test_int_constant_takes_integer_indexes_and_refuses_floats(dl, ctx):
    class Index:
        def __index__(self):
            return 4294967301
    assert dl.int_constant_internal(value=Index()).execute(ctx).as_int() == 5
    with pytest.raises(TypeError, match="^argument 'value': "):
        dl.int_constant_internal(1.0)
    with pytest.raises(TypeError, match="^argument 'value': "):
        dl.int_constant_internal("1")


@pytest.mark.parametrize("value", [
    0.1, 3, 1e39, -1e39, -0.0, 1e-46, 16777217.0, 2.5e-45,
    FLT_MAX, 3.4028235e38,                # round down to the largest float
    3.4028235677973366e38,                # halfway above it: ties to even give infinity
])
def test_float_constant_rounds_to_single_precision(dl, ctx, value):
    got = dl.float_constant_internal(value).execute(ctx).as_float()
    assert type(got) is float
    assert got == f32(value)
    assert math.copysign(1, got) == math.copysign(1, value)


def test_float_constant_named_values(dl, ctx):
    assert dl.float_constant_internal(0.1).execute(ctx).as_float() == 0.10000000149011612
    assert dl.float_constant_internal(1e39).execute(ctx).as_float() == math.inf
    assert dl.float_constant_internal(3).execute(ctx).as_float() == 3.0
    assert math.isnan(dl.float_constant_internal(math.nan).execute(ctx).as_float())


def test_float_constant_refuses_what_is_no_number(dl):
    for bad in ("1.0", None, b"1"):
        with pytest.raises(TypeError, match="^argument 'value': "):
            dl.float_constant_internal(bad)
    with pytest.raises(OverflowError):
        dl.float_constant_internal(10 ** 400)


def test_bool_constant_requires_a_bool(dl, ctx):
    assert dl.bool_constant_internal(True).execute(ctx).as_bool() is True
    assert dl.bool_constant_internal(value=False).execute(ctx).as_bool() is False
    for bad in (1, 0, None, "True"):
        with pytest.raises(TypeError, match="^argument 'value': "):
            dl.bool_constant_internal(bad)


def test_string_constant(dl, ctx):
    for text in ("", "héllo \U0001F600", "nul\x00inside"):
        assert dl.string_constant_internal(text).execute(ctx).as_string() == text
    with pytest.raises(TypeError, match="^argument 'value': 'bytes' object cannot be converted"):
        dl.string_constant_internal(b"x")
    with pytest.raises(UnicodeEncodeError):
        dl.string_constant_internal("\ud800")


def test_bytes_constant_requires_bytes(dl):
    assert dl.bytes_constant_internal(b"").input_graphs() == []
    assert isinstance(dl.bytes_constant_internal(b"\x00\xff"), dl.Graph)
    for bad in (bytearray(b"x"), memoryview(b"x"), "x"):
        with pytest.raises(TypeError, match="^argument 'value': '%s' object cannot be converted" % type(bad).__name__):
            dl.bytes_constant_internal(bad)


@pytest.mark.parametrize("name", ["int_constant_internal", "float_constant_internal", "string_constant_internal",
                                  "bool_constant_internal", "bytes_constant_internal"])
def test_constant_functions_take_exactly_one_value(dl, name):
    f = getattr(dl, name)
    with pytest.raises(TypeError, match=r"^%s\(\) missing 1 required positional argument: 'value'$" % name):
        f()
    with pytest.raises(TypeError, match=r"^%s\(\) takes 1 positional arguments but 2 were given$" % name):
        f(1, 2)
    with pytest.raises(TypeError, match=r"^%s\(\) got an unexpected keyword argument 'v'$" % name):
        f(v=1)


def test_equal_constants_share_results_but_not_ids(dl, ctx):
    a, b = dl.int_constant_internal(3), dl.int_constant_internal(3)
    assert a.persistent_id() != b.persistent_id()
    assert a.execute(ctx).as_int() == b.execute(ctx).as_int() == 3


def test_bytes_constant_executes_to_its_bytes(dl, ctx):
    assert dl.bytes_constant_internal(b"\x00\xffab").execute(ctx).type_name() == "Bytes"
