"""Point, vector and bounds node kinds from Python, against numpy in single precision."""
import numpy as np
import pytest

f32 = np.float32


@pytest.mark.parametrize("x,y", [(3.0, 4.0), (0.1, 0.7), (1e-20, 1.0), (-2.5, 1e19)])
def test_normalize_matches_single_precision(dl, run, x, y):
    v = dl.vector2f_from_components_internal(dl.float_constant_internal(x), dl.float_constant_internal(y))
    got = run(dl.vector2f_normalize_internal(v)).as_vector2f()
    length = np.sqrt(f32(x) * f32(x) + f32(y) * f32(y), dtype=np.float32)
    assert got == (float(f32(x) / length), float(f32(y) / length))


def xywh(b):
    return (b.x, b.y, b.width, b.height)


def test_bounds_from_a_negative_width_are_ordered(dl, run):
    i = dl.int_constant_internal
    f = dl.float_constant_internal
    assert xywh(run(dl.bounds2i_from_x_y_width_height_internal(i(10), i(5), i(-4), i(0))).as_bounds2i()) == \
        (6, 5, 4, 0)
    b = run(dl.bounds2f_from_x_y_width_height_internal(f(10), f(5), f(-4), f(-0.5))).as_bounds2f()
    assert xywh(b) == (6.0, 4.5, 4.0, 0.5)


def test_integer_vector_addition_wraps(dl, run):
    i = dl.int_constant_internal
    a = dl.vector2i_from_components_internal(i(2147483647), i(0))
    b = dl.vector2i_from_components_internal(i(1), i(-5))
    assert run(dl.vector2i_add_internal(a, b)).as_vector2i() == (-2147483648, -5)
    assert run(dl.vector2i_to_vector2f_internal(dl.vector2i_from_components_internal(i(16777217), i(0)))) \
        .as_vector2f() == (16777216.0, 0.0)
