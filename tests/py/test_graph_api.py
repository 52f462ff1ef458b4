"""Node functions and the Graph methods: argument binding and its exact messages, node
identity, edits and execution."""
import os
import re
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="module")
def g(dl):
    return dl.bool_constant_internal(True)


BINDING_ERRORS = [
    # (call, exact TypeError message)
    ("and_internal(g, g, g)", "and_internal() takes 2 positional arguments but 3 were given"),
    ("abs_internal(g, g)", "abs_internal() takes 1 positional arguments but 2 were given"),
    ("abs_internal(1)", "argument 'number': 'int' object cannot be converted to 'Graph'"),
    ("and_internal(g, bool3=g)", "and_internal() got an unexpected keyword argument 'bool3'"),
    ("and_internal(g, bool1=g)", "and_internal() got multiple values for argument 'bool1'"),
    ("and_internal()", "and_internal() missing 2 required positional arguments: 'bool1' and 'bool2'"),
    ("stream_fold_internal(g)", "stream_fold_internal() missing 4 required positional arguments: "
                                "'initial_accumulator', 'accumulator', 'item', and 'output'"),
    ("abs_internal()", "abs_internal() missing 1 required positional argument: 'number'"),
    ("input_internal(g)", "argument 'output_type': 'Graph' object cannot be converted to 'TypeDefinition'"),
    # binding errors come before conversion errors
    ("and_internal(3, bool3=4)", "and_internal() got an unexpected keyword argument 'bool3'"),
    ("and_internal(3)", "and_internal() missing 1 required positional argument: 'bool2'"),
    # the first bad argument in parameter order is named, whatever the keyword order
    ("and_internal(bool2=1, bool1=2)", "argument 'bool1': 'int' object cannot be converted to 'Graph'"),
    ("and_internal(g, bool2=None)", "argument 'bool2': 'NoneType' object cannot be converted to 'Graph'"),
    ("float_add_internal(float_1=g, float_2=g)", "float_add_internal() got an unexpected keyword argument 'float_1'"),
    ("float_less_than_internal(float1=g, float2=g)",
     "float_less_than_internal() got an unexpected keyword argument 'float1'"),
    ("composition_gaussian_blur_internal(g)",
     "composition_gaussian_blur_internal() missing 1 required positional argument: 'sigma'"),
    ("composition_rotate90_clockwise_internal(5)",
     "argument 'composition': 'int' object cannot be converted to 'Graph'"),
    ("composition_point_effect_shader_internal(g, g, g, g, g, g)",
     "composition_point_effect_shader_internal() missing 1 required positional argument: "
     "'working_color_representation'"),
    ("g.replacing(1)", "Graph.replacing() missing 1 required positional argument: 'graph'"),
    ("g.find()", "Graph.find() missing 1 required positional argument: 'graph_id'"),
    ("g.find('x')", "argument 'graph_id': 'str' object cannot be interpreted as an integer"),
    ("g.find(1.0)", "argument 'graph_id': 'float' object cannot be interpreted as an integer"),
    ("g.replacing(1, 2)", "argument 'graph': 'int' object cannot be converted to 'Graph'"),
    ("g.execute(None)", "argument 'context': 'NoneType' object cannot be converted to 'Context'"),
    ("g.execute(g)", "argument 'context': 'Graph' object cannot be converted to 'Context'"),
    ("g.execute(ctx=1)", "Graph.execute() got an unexpected keyword argument 'ctx'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS, ids=[c for c, _ in BINDING_ERRORS])
def test_binding_and_conversion_errors(dl, g, call, message):
    with pytest.raises(TypeError) as info:
        eval(call, {"g": g}, {name: getattr(dl, name) for name in dl.__all__})
    assert str(info.value) == message


def test_functions_without_parameters_refuse_any_argument(dl, g):
    with pytest.raises(TypeError):
        dl.pi_internal(1)
    with pytest.raises(TypeError):
        dl.pi_internal(x=1)
    with pytest.raises(TypeError):
        dl.pixel_encoding_premultiplied_alpha_internal(g)
    a, b = dl.pi_internal(), dl.pi_internal()
    assert a.input_graphs() == [] and a.persistent_id() != b.persistent_id()


def test_keyword_and_positional_calls_bind_alike(dl):
    a, b = dl.bool_constant_internal(True), dl.bool_constant_internal(False)
    for node in (dl.and_internal(a, b), dl.and_internal(a, bool2=b), dl.and_internal(bool2=b, bool1=a)):
        ins = node.input_graphs()
        assert [x.persistent_id() for x in ins] == [a.persistent_id(), b.persistent_id()]
    c, k = dl.int_constant_internal(1), dl.float_constant_internal(2.0)
    node = dl.composition_contrast_adjustment_internal(contrast=k, composition=c)
    assert [x.persistent_id() for x in node.input_graphs()] == [c.persistent_id(), k.persistent_id()]


def test_one_graph_may_feed_several_parameters(dl):
    x = dl.float_constant_internal(1.5)
    node = dl.float_add_internal(x, x)
    assert [i.persistent_id() for i in node.input_graphs()] == [x.persistent_id()] * 2


def test_every_node_function_builds_a_graph_of_its_arity(dl, catalogue):
    graph_arg = dl.int_constant_internal(0)
    type_def = dl.TypeDefinition.from_name("Int")
    ids = set()
    for kind in catalogue.function_kinds:
        fn = kind.node_function
        args = [type_def if p.kind == "type_definition" else graph_arg for p in fn.params]
        built = getattr(dl, fn.name)(*args)
        assert isinstance(built, dl.Graph)
        expected_inputs = 0 if fn.name == "input_internal" else len(fn.params)
        assert len(built.input_graphs()) == expected_inputs, fn.name
        ids.add(built.persistent_id())
    assert len(ids) == len(catalogue.function_kinds)


def test_persistent_id_is_128_bits_and_round_trips_through_find(dl):
    leaf = dl.float_constant_internal(1.0)
    root = dl.float_add_internal(leaf, dl.float_constant_internal(2.0))
    for graph in (leaf, root):
        pid = graph.persistent_id()
        assert isinstance(pid, int) and 0 <= pid < 2 ** 128
        found = root.find(pid)
        assert found is not None and found is not graph
        assert found.persistent_id() == pid
    assert root.find(leaf.persistent_id() ^ 1) is None
    assert root.find(0) is None
    assert root.find(2 ** 128 - 1) is None


def test_ids_over_64_bits_are_drawn(dl):
    # With 128 random bits, 64 graphs all below 2**64 would be a failed generator.
    assert any(dl.pi_internal().persistent_id() >= 2 ** 64 for _ in range(64))


@pytest.mark.parametrize("bad", [-1, 2 ** 128, -(2 ** 200), 2 ** 300])
def test_ids_out_of_range_overflow(dl, g, bad):
    for call in (lambda: g.find(bad), lambda: g.removing(bad), lambda: g.replacing(bad, g)):
        with pytest.raises(OverflowError):
            call()


def test_id_arguments_take_integer_indexes(dl, g):
    class Index:
        def __index__(self):
            return g.persistent_id()
    assert g.find(Index()).persistent_id() == g.persistent_id()
    assert g.find(graph_id=g.persistent_id()) is not None


def test_input_graphs(dl):
    a, b = dl.int_constant_internal(1), dl.int_constant_internal(2)
    assert a.input_graphs() == []
    ins = dl.int_add_internal(a, b).input_graphs()
    assert len(ins) == 2 and all(isinstance(x, dl.Graph) for x in ins)
    assert [x.persistent_id() for x in ins] == [a.persistent_id(), b.persistent_id()]


def test_replacing(dl):
    a, b, c = dl.int_constant_internal(1), dl.int_constant_internal(2), dl.int_constant_internal(3)
    root = dl.int_add_internal(a, b)
    # the root itself: the replacement comes back
    assert root.replacing(root.persistent_id(), c).persistent_id() == c.persistent_id()
    # an id that is not there: the same node
    assert root.replacing(12345, c).persistent_id() == root.persistent_id()
    edited = root.replacing(a.persistent_id(), c)
    assert edited.persistent_id() == root.persistent_id()
    assert [x.persistent_id() for x in edited.input_graphs()] == [c.persistent_id(), b.persistent_id()]
    # the original is unchanged
    assert [x.persistent_id() for x in root.input_graphs()] == [a.persistent_id(), b.persistent_id()]
    assert edited.replacing(graph=a, graph_id=c.persistent_id()).input_graphs()[0].persistent_id() == \
        a.persistent_id()


def test_removing(dl, ctx):
    a, b = dl.int_constant_internal(1), dl.int_constant_internal(2)
    root = dl.int_add_internal(a, b)
    fresh = root.removing(root.persistent_id())
    assert fresh.persistent_id() not in (root.persistent_id(), a.persistent_id(), b.persistent_id())
    assert fresh.input_graphs() == []
    edited = root.removing(a.persistent_id())
    assert edited.persistent_id() == root.persistent_id()
    first, second = edited.input_graphs()
    assert first.persistent_id() != a.persistent_id() and second.persistent_id() == b.persistent_id()
    assert first.execute(ctx).type_name() == "Null"


def test_execute_a_numeric_graph(dl, ctx):
    total = dl.float_add_internal(dl.float_constant_internal(0.5), dl.float_constant_internal(2))
    result = total.execute(ctx)
    assert isinstance(result, dl.Type)
    assert result.type_name() == "Float"
    assert result.as_float() == 2.5
    # the same context serves again, and each call gives a new object
    again = total.execute(context=ctx)
    assert again is not result and again.as_float() == 2.5


def test_wrong_value_type_surfaces_at_execution(dl, ctx):
    s = dl.string_constant_internal("x")
    wrong = dl.float_add_internal(s, s)  # built without complaint
    with pytest.raises(RuntimeError) as info:
        wrong.execute(ctx)
    assert str(info.value) == "Invalid input: expected type Float"
    assert info.value.args == ("Invalid input: expected type Float",)
    # the context stays usable after a failed execution
    assert dl.int_constant_internal(7).execute(ctx).as_int() == 7


def test_equal_builds_have_equal_hashes_but_new_ids(dl, ctx):
    a = dl.float_add_internal(dl.float_constant_internal(1), dl.float_constant_internal(2))
    b = dl.float_add_internal(dl.float_constant_internal(1), dl.float_constant_internal(2))
    assert a.persistent_id() != b.persistent_id()
    assert a.execute(ctx).as_float() == b.execute(ctx).as_float() == 3.0


def test_if_evaluates_the_chosen_branch(dl, run):
    then, otherwise = dl.int_constant_internal(1), dl.string_constant_internal("no")
    chosen = run(dl.if_internal(dl.bool_constant_internal(True), then, otherwise))
    assert chosen.as_int() == 1
    assert run(dl.if_internal(otherwise=otherwise, then=then,
                              condition=dl.bool_constant_internal(False))).as_string() == "no"


def test_failing_nodes_raise_runtime_error_not_a_crash(dl, ctx):
    # A composition node over an int refuses the input: RuntimeError with the system's text.
    node = dl.composition_rotate90_clockwise_internal(dl.int_constant_internal(1))
    with pytest.raises(RuntimeError) as info:
        node.execute(ctx)
    assert re.search(r"expected type Composition", str(info.value))


def test_calls_release_the_argument_objects(dl):
    import sys
    g = dl.int_constant_internal(1)
    t = dl.TypeDefinition.from_name("Int")
    before = sys.getrefcount(g), sys.getrefcount(t)
    for _ in range(100):
        dl.int_add_internal(g, int_2=g)
        dl.input_internal(t)
        g.find(g.persistent_id())
        g.replacing(g.persistent_id(), g)
        for bad in (lambda: dl.int_add_internal(g, 3), lambda: dl.int_add_internal(g, int_3=g),
                    lambda: dl.if_internal(g, g)):
            with pytest.raises(TypeError):
                bad()
    assert (sys.getrefcount(g), sys.getrefcount(t)) == before


def test_arguments_stay_alive_while_another_is_converted(dl):
    # The graph reaches the method only through the keyword dictionaries, and converting
    # graph_id empties them; with the debug allocator a freed argument would crash.
    code = textwrap.dedent("""
        import gc
        import daubline._py as dl
        g = dl.int_constant_internal(1)
        class DropsTheOthers:
            def __index__(self):
                for r in gc.get_referrers(self):
                    if isinstance(r, dict):
                        r.clear()
                return g.persistent_id()
        d = {"graph_id": DropsTheOthers(), "graph": dl.int_add_internal(g, g)}
        edited = g.replacing(**d)
        assert len(edited.input_graphs()) == 2
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONMALLOC="debug"),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr
