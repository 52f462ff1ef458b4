"""Lists, streams and the fold, driven from Python."""
import pytest


@pytest.fixture(scope="module")
def execute(ctx):
    def run(graph):
        return graph.execute(ctx)
    return run


def floats(dl, values):
    """A FloatList graph built from the node functions."""
    graph = dl.float_list_empty_internal()
    for v in values:
        graph = dl.list_append_internal(graph, dl.float_constant_internal(v))
    return graph


def body_input(dl, name="Float"):
    return dl.input_internal(dl.TypeDefinition.from_name(name))


def stream_map(dl, stream, make_body):
    item = body_input(dl)
    return dl.stream_map_internal(stream, item, make_body(item))


def stream_filter(dl, stream, make_body):
    item = body_input(dl)
    return dl.stream_filter_internal(stream, item, make_body(item))


def stream_fold(dl, stream, initial, make_body):
    accumulator, item = body_input(dl), body_input(dl)
    return dl.stream_fold_internal(stream, initial, accumulator, item, make_body(accumulator, item))


def test_list_nodes(dl, execute):
    lst = floats(dl, [1.5, 2.5, 3.5])
    assert execute(lst).as_float_list() == [1.5, 2.5, 3.5]
    assert execute(dl.list_length_internal(lst)).as_int() == 3
    assert execute(dl.list_first_internal(lst)).as_float() == 1.5
    assert execute(dl.list_get_internal(lst, dl.int_constant_internal(2))).as_float() == 3.5
    with pytest.raises(RuntimeError, match="^Index out of bounds$"):
        execute(dl.list_get_internal(lst, dl.int_constant_internal(-1)))
    with pytest.raises(RuntimeError, match="^Invalid input: expected a list type, found Float$"):
        execute(dl.list_length_internal(dl.float_constant_internal(1)))
    assert execute(dl.object_to_list_internal(dl.int_constant_internal(7))).as_int_list() == [7]


def test_collect_keeps_the_stream_order(dl, execute):
    collected = dl.stream_collect_internal(dl.list_to_stream_internal(floats(dl, [3, 1, 2])))
    assert execute(collected).as_float_list() == [3.0, 1.0, 2.0]
    with pytest.raises(RuntimeError, match="^Stream Empty$"):
        execute(dl.stream_first_internal(dl.list_to_stream_internal(dl.float_list_empty_internal())))


def test_a_stream_has_a_single_consumer(dl, execute):
    # Values of its own: a consumer cached by another test would leave one consumer here.
    shared = dl.list_to_stream_internal(floats(dl, [11, 12]))
    both = dl.float_add_internal(dl.stream_first_internal(shared),
                                 dl.list_first_internal(dl.stream_collect_internal(shared)))
    with pytest.raises(RuntimeError, match="^Stream had multiple dependencies$"):
        execute(both)
    lst = floats(dl, [1, 2])
    separate = dl.float_add_internal(dl.stream_first_internal(dl.list_to_stream_internal(lst)),
                                     dl.stream_first_internal(dl.list_to_stream_internal(lst)))
    assert execute(separate).as_float() == 2.0


def test_error_items_pass_through_map_and_filter(dl, execute):
    one = dl.float_constant_internal(1.0)
    reciprocal = stream_map(dl, dl.list_to_stream_internal(floats(dl, [1, 0, 2])),
                            lambda x: dl.float_divide_internal(one, x))
    kept = stream_filter(dl, reciprocal, lambda x: dl.float_greater_than_internal(x, dl.float_constant_internal(0.7)))
    with pytest.raises(RuntimeError, match="^Divide by zero$"):
        execute(dl.stream_collect_internal(kept))
    # Without the failing element, the same chain maps and filters.
    reciprocal = stream_map(dl, dl.list_to_stream_internal(floats(dl, [1, 4, 2])),
                            lambda x: dl.float_divide_internal(one, x))
    kept = stream_filter(dl, reciprocal, lambda x: dl.float_greater_than_internal(x, dl.float_constant_internal(0.3)))
    assert execute(dl.stream_collect_internal(kept)).as_float_list() == [1.0, 0.5]


def test_filter_body_must_give_a_bool(dl, execute):
    odd = stream_filter(dl, dl.list_to_stream_internal(floats(dl, [1])), lambda x: x)
    with pytest.raises(RuntimeError, match="^Invalid input: expected type Bool$"):
        execute(dl.stream_collect_internal(odd))


def test_fold_runs_in_stream_order(dl, execute):
    ten = dl.float_constant_internal(10.0)
    digits = stream_fold(dl, dl.list_to_stream_internal(floats(dl, [1, 2, 3])), dl.float_constant_internal(0),
                         lambda acc, x: dl.float_add_internal(dl.float_multiply_internal(acc, ten), x))
    assert execute(digits).as_float() == 123.0
    empty = stream_fold(dl, dl.list_to_stream_internal(dl.float_list_empty_internal()), dl.float_constant_internal(4),
                        lambda acc, x: dl.float_add_internal(acc, x))
    assert execute(empty).as_float() == 4.0


def test_map_over_a_range(dl, execute):
    item = body_input(dl, "Int")
    squares = dl.stream_map_internal(
        dl.list_to_stream_internal(dl.int_range_internal(dl.int_constant_internal(1), dl.int_constant_internal(2000))),
        item, dl.int_multiply_internal(item, item))
    got = execute(dl.stream_collect_internal(squares)).as_int_list()
    assert got == [i * i for i in range(1, 2001)]


def test_unbound_input_names_its_graph(dl, execute):
    x = body_input(dl)
    with pytest.raises(RuntimeError, match=f"^Invalid input: No input value was provided for graph {x.persistent_id()}\\.$"):
        execute(x)


def test_dictionaries_and_null(dl, execute):
    d = dl.dictionary_add_internal(dl.dictionary_create_internal(), dl.string_constant_internal("k"),
                                   dl.int_constant_internal(1))
    assert execute(d).type_name() == "Dictionary"
    with pytest.raises(RuntimeError, match="^Invalid input: expected type Dictionary$"):
        execute(dl.dictionary_add_internal(dl.int_constant_internal(1), dl.string_constant_internal("k"),
                                           dl.int_constant_internal(1)))
    assert execute(dl.null_value_internal()).type_name() == "Null"
