"""Float, Int and Bool nodes and characters, driven from Python and checked against
numpy's float32 arithmetic, the C library's single-precision functions and Python's own
integer and comparison rules."""
import ctypes
import ctypes.util
import itertools
import math
import struct

import numpy as np
import pytest

VALUES = [0.0, -0.0, 1.0, -1.5, 0.1, 3.4028235e38, -3.4028235e38, 1e-45, 1.1754944e-38,
          16777217.0, math.inf, -math.inf, math.nan, 1e20, -7.25, 3.0]

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("powf", "sinf", "cosf"):
    getattr(LIBM, _name).restype = ctypes.c_float
LIBM.powf.argtypes = [ctypes.c_float, ctypes.c_float]
LIBM.sinf.argtypes = [ctypes.c_float]
LIBM.cosf.argtypes = [ctypes.c_float]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def same(got, expected):
    """Bit for bit, except that any NaN matches any NaN."""
    if math.isnan(expected):
        return math.isnan(got)
    return bits(got) == bits(expected)


def f32(x):
    return np.float32(x)


@pytest.fixture(scope="module")
def number(dl, ctx):
    def execute(graph):
        return graph.execute(ctx)
    return execute


def fc(dl, x):
    return dl.float_constant_internal(x)


BINARY = {
    "float_add_internal": lambda a, b: a + b,
    "float_subtract_internal": lambda a, b: a - b,
    "float_multiply_internal": lambda a, b: a * b,
}


@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary_arithmetic_matches_float32(dl, number, name):
    node = getattr(dl, name)
    wrong = []
    with np.errstate(all="ignore"):
        for a, b in itertools.product(VALUES, repeat=2):
            got = number(node(fc(dl, a), fc(dl, b))).as_float()
            expected = float(BINARY[name](f32(a), f32(b)))
            if not same(got, expected):
                wrong.append((a, b, got, expected))
    assert wrong == []


def test_divide_matches_float32_and_refuses_zero(dl, number):
    wrong = []
    with np.errstate(all="ignore"):
        for a, b in itertools.product(VALUES, repeat=2):
            graph = dl.float_divide_internal(fc(dl, a), fc(dl, b))
            if b == 0.0:
                with pytest.raises(RuntimeError, match="^Divide by zero$"):
                    number(graph)
                continue
            got = number(graph).as_float()
            expected = float(f32(a) / f32(b))
            if not same(got, expected):
                wrong.append((a, b, got, expected))
    assert wrong == []


def test_unary_arithmetic_matches_float32(dl, number):
    cases = {
        "float_squared_internal": lambda a: a * a,
        "float_square_root_internal": np.sqrt,
        "abs_internal": np.abs,
    }
    wrong = []
    with np.errstate(all="ignore"):
        for name, op in cases.items():
            for a in VALUES + [-1.0, 2e19]:
                got = number(getattr(dl, name)(fc(dl, a))).as_float()
                expected = float(op(f32(a)))
                if not same(got, expected):
                    wrong.append((name, a, got, expected))
    assert wrong == []
    assert bits(number(dl.abs_internal(fc(dl, -0.0))).as_float()) == 0
    assert bits(number(dl.float_square_root_internal(fc(dl, -0.0))).as_float()) == bits(-0.0)


def test_lerp_rounds_every_step(dl, number):
    wrong = []
    with np.errstate(all="ignore"):
        for x, a, b in itertools.product([0.0, 1.0, 0.5, 0.3, 2.0, -1.0, math.nan], [1e20, 0.1, -7.25, math.inf],
                                         [1.0, 0.2, -0.0]):
            got = number(dl.float_lerp_internal(fc(dl, x), fc(dl, a), fc(dl, b))).as_float()
            x32, a32, b32 = f32(x), f32(a), f32(b)
            expected = float(a32 * (f32(1) - x32) + x32 * b32)
            if not same(got, expected):
                wrong.append((x, a, b, got, expected))
    assert wrong == []
    assert number(dl.float_lerp_internal(fc(dl, 1), fc(dl, 1e20), fc(dl, 1))).as_float() == 1.0


def test_power_sine_and_cosine_are_the_c_librarys(dl, number):
    wrong = []
    for a, b in itertools.product(VALUES + [-8.0, 0.5, 1 / 3], repeat=2):
        got = number(dl.float_pow_internal(fc(dl, a), fc(dl, b))).as_float()
        if not same(got, LIBM.powf(a, b)):
            wrong.append(("pow", a, b, got))
    for a in VALUES + [1e6, 12345.678, -3.0, 0.7853982]:
        if not same(number(dl.float_sin_internal(fc(dl, a))).as_float(), LIBM.sinf(a)):
            wrong.append(("sin", a))
        if not same(number(dl.float_cos_internal(fc(dl, a))).as_float(), LIBM.cosf(a)):
            wrong.append(("cos", a))
    assert wrong == []
    # The IEEE special cases of pow.
    assert number(dl.float_pow_internal(fc(dl, math.nan), fc(dl, 0))).as_float() == 1.0
    assert number(dl.float_pow_internal(fc(dl, 1), fc(dl, math.nan))).as_float() == 1.0
    assert math.isnan(number(dl.float_pow_internal(fc(dl, -8), fc(dl, 1 / 3))).as_float())
    assert number(dl.float_pow_internal(fc(dl, 0), fc(dl, -1))).as_float() == math.inf


@pytest.mark.parametrize("a, b, expected_max, expected_min", [
    (math.nan, 3.0, 3.0, 3.0),
    (3.0, math.nan, 3.0, 3.0),
    (0.0, -0.0, 0.0, -0.0),
    (-0.0, 0.0, 0.0, -0.0),
    (-math.inf, 1.0, 1.0, -math.inf),
    (math.nan, math.nan, math.nan, math.nan),
])
def test_max_and_min_follow_max_num_and_min_num(dl, number, a, b, expected_max, expected_min):
    assert same(number(dl.float_max_internal(fc(dl, a), fc(dl, b))).as_float(), expected_max)
    assert same(number(dl.float_min_internal(fc(dl, a), fc(dl, b))).as_float(), expected_min)


@pytest.mark.parametrize("value", [16777217, 2147483647, -2147483648, 123456789, -1, 0])
def test_int_to_float_rounds_to_nearest_even(dl, number, value):
    got = number(dl.int_to_float_internal(dl.int_constant_internal(value))).as_float()
    assert bits(got) == bits(float(np.float32(np.int32(value))))


def test_pi(dl, number):
    assert bits(number(dl.pi_internal()).as_float()) == 0x40490FDB


@pytest.mark.parametrize("value, expected", [
    (0.5, 1), (-0.5, -1), (1.5, 2), (2.5, 3), (-2.5, -3), (0.49999997, 0), (-0.49999997, 0), (-0.0, 0),
    (8388609.0, 8388609), (3.0e9, 2147483647), (-3.0e9, -2147483648), (2147483648.0, 2147483647),
    (math.inf, 2147483647), (-math.inf, -2147483648), (math.nan, 0), (-math.nan, 0),
])
def test_round_half_away_from_zero_saturating(dl, number, value, expected):
    assert number(dl.float_round_to_int_internal(fc(dl, value))).as_int() == expected


def wrap(x):
    return (x + 2 ** 31) % 2 ** 32 - 2 ** 31


INTS = [0, 1, -1, 3, -4, 65536, 32768, 2147483647, -2147483648, 123456789]


def test_int_arithmetic_wraps(dl, number):
    ops = {
        "int_add_internal": lambda a, b: wrap(a + b),
        "int_subtract_internal": lambda a, b: wrap(a - b),
        "int_multiply_internal": lambda a, b: wrap(a * b),
        "int_max_internal": max,
        "int_min_internal": min,
    }
    wrong = []
    for name, op in ops.items():
        for a, b in itertools.product(INTS, repeat=2):
            got = number(getattr(dl, name)(dl.int_constant_internal(a), dl.int_constant_internal(b))).as_int()
            if got != op(a, b):
                wrong.append((name, a, b, got))
    for a in INTS:
        if number(dl.int_abs_internal(dl.int_constant_internal(a))).as_int() != wrap(abs(a)):
            wrong.append(("abs", a))
    assert wrong == []


COMPARISONS = {
    "equals": lambda a, b: a == b,
    "less_than": lambda a, b: a < b,
    "greater_than": lambda a, b: a > b,
    "less_than_or_equal": lambda a, b: a <= b,
    "greater_than_or_equal": lambda a, b: a >= b,
}


def test_float_comparisons_are_exact_and_nan_makes_them_false(dl, number):
    wrong = []
    for name, op in COMPARISONS.items():
        node = getattr(dl, f"float_{name}_internal")
        for a, b in itertools.product([0.0, -0.0, 0.1, math.nan, math.inf, -math.inf, -1.0], repeat=2):
            got = number(node(fc(dl, a), fc(dl, b))).as_bool()
            if got != op(float(f32(a)), float(f32(b))):
                wrong.append((name, a, b, got))
    assert wrong == []
    # So with a NaN, <= is not the negation of >.
    nan, one = fc(dl, math.nan), fc(dl, 1.0)
    assert not number(dl.float_less_than_or_equal_internal(nan, one)).as_bool()
    assert not number(dl.float_greater_than_internal(nan, one)).as_bool()


def test_int_comparisons_are_signed(dl, number):
    for name, op in COMPARISONS.items():
        node = getattr(dl, f"int_{name}_internal")
        for a, b in itertools.product([-2147483648, -1, 0, 2147483647], repeat=2):
            assert number(node(dl.int_constant_internal(a), dl.int_constant_internal(b))).as_bool() == op(a, b)


def test_logic(dl, number):
    for a, b in itertools.product([False, True], repeat=2):
        ga, gb = dl.bool_constant_internal(a), dl.bool_constant_internal(b)
        assert number(dl.and_internal(ga, gb)).as_bool() == (a and b)
        assert number(dl.or_internal(ga, gb)).as_bool() == (a or b)
        assert number(dl.xor_internal(ga, gb)).as_bool() == (a != b)
        assert number(dl.not_internal(ga)).as_bool() == (not a)
    with pytest.raises(RuntimeError, match="^Invalid input: expected type Bool$"):
        number(dl.and_internal(dl.bool_constant_internal(False), dl.int_constant_internal(1)))


@pytest.mark.parametrize("text, ok", [
    ("a", True), ("e\u0301", True), ("\u00e9", True), ("\r\n", True), ("\U0001F44D\U0001F3FD", True),
    ("\U0001F1EB\U0001F1F7", True), ("ab", False), ("", False), ("e\u0301x", False),
])
def test_string_to_character_takes_exactly_one_grapheme(dl, number, text, ok):
    graph = dl.string_to_character_internal(dl.string_constant_internal(text))
    if ok:
        assert number(graph).type_name() == "Character"
    else:
        with pytest.raises(RuntimeError, match="^User input error: expected exactly one character$"):
            number(graph)


@pytest.mark.parametrize("text, count", [
    ("ab", 2), ("e\u0301x", 2), ("", 0), ("a\r\nb", 3), ("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2),
    ("\u1100\u1161\u11a8", 1),
])
def test_string_to_character_list_splits_graphemes(dl, number, text, count):
    characters = dl.string_to_character_list_internal(dl.string_constant_internal(text))
    assert number(characters).type_name() == "CharacterList"
    assert number(dl.list_length_internal(characters)).as_int() == count


def test_int_range_and_its_memory_refusal(dl, number):
    r = dl.int_range_internal(dl.int_constant_internal(-2), dl.int_constant_internal(1))
    assert number(r).as_int_list() == [-2, -1, 0, 1]
    top = dl.int_range_internal(dl.int_constant_internal(2147483646), dl.int_constant_internal(2147483647))
    assert number(top).as_int_list() == [2147483646, 2147483647]
    with pytest.raises(RuntimeError, match="^User input error: min must be less than or equal to max$"):
        number(dl.int_range_internal(dl.int_constant_internal(1), dl.int_constant_internal(0)))
    everything = dl.int_range_internal(dl.int_constant_internal(-2147483648), dl.int_constant_internal(2147483647))
    with pytest.raises(RuntimeError, match="more than memory allows"):
        number(everything)
