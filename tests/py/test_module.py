"""The module as a whole: its names and their order, the classes' shared properties,
text signatures and documentation."""
import importlib
import inspect

import pytest

CLASSES = ["Context", "TypeDefinition", "Graph", "MovieRecipe", "Type", "ImageRecipe",
           "ProfiledColor", "Bounds", "Bounds2i"]
CONSTANT_FUNCTIONS = ["int_constant_internal", "float_constant_internal", "string_constant_internal",
                      "bool_constant_internal", "bytes_constant_internal"]
CONSTRUCTORLESS = [c for c in CLASSES if c != "Context"]


def test_all_lists_classes_then_constant_functions_then_node_functions(dl, catalogue):
    # One node function per kind of the catalogue that has one (their number is checked
    # with the catalogue's other counts, in tests/cpp/graph/catalogue_test.cpp).
    node_functions = [k.node_function.name for k in catalogue.function_kinds]
    assert len(node_functions) == len(catalogue.kinds) - len(catalogue.constant_kinds)
    assert node_functions == sorted(node_functions, key=lambda n: n.encode())
    assert dl.__all__ == CLASSES + CONSTANT_FUNCTIONS + node_functions
    assert len(set(dl.__all__)) == len(dl.__all__)
    assert dl.__all__[14] == "abs_internal" and dl.__all__[-1] == "xor_internal"
    for name in dl.__all__:
        assert getattr(dl, name) is not None


def test_no_constant_kind_has_a_node_function(dl, catalogue):
    for kind in catalogue.constant_kinds:
        assert not hasattr(dl, kind.snake + "_internal") or kind.snake + "_internal" in CONSTANT_FUNCTIONS


def test_node_functions_have_their_parameters_as_text_signature(dl, catalogue):
    for kind in catalogue.function_kinds:
        fn = kind.node_function
        f = getattr(dl, fn.name)
        assert f.__text_signature__ == "(%s)" % ", ".join(p.name for p in fn.params), fn.name
        assert f.__doc__ is None
        assert f.__name__ == fn.name and f.__qualname__ == fn.name
        assert f.__self__ is dl and f.__module__ == dl.__name__
        if fn.params:
            assert list(inspect.signature(f).parameters) == [p.name for p in fn.params]


def test_signatures_of_named_functions(dl):
    assert str(inspect.signature(dl.and_internal)) == "(bool1, bool2)"
    assert dl.pi_internal.__text_signature__ == "()"
    assert dl.composition_linear_transform_internal.__text_signature__ == (
        "(composition, " + ", ".join("entry_%d_%d" % (r, c) for r in range(4) for c in range(4)) + ")")
    for name in CONSTANT_FUNCTIONS:
        assert getattr(dl, name).__text_signature__ == "(value)"
        assert getattr(dl, name).__doc__ is None


METHODS = {
    "Graph": {"persistent_id": "($self)", "input_graphs": "($self)", "replacing": "($self, graph_id, graph)",
              "removing": "($self, graph_id)", "find": "($self, graph_id)", "execute": "($self, context)"},
    "Type": dict({"type_name": "($self)"}, **{m: "($self)" for m in [
        "as_bool", "as_int", "as_float", "as_string", "as_float_list", "as_int_list", "as_composition",
        "as_sequence", "as_profiled_color", "as_profiled_color_list", "as_vector2i", "as_vector2f",
        "as_vector3f", "as_rgba_color", "as_lmsa_color", "as_ok_lab_a", "as_bounds2f", "as_bounds2i",
        "as_bounds2i_list"]}),
    "ImageRecipe": {"to_image_bytes": "($self, context)"},
    "MovieRecipe": {"duration": "($self)", "export_gif": "($self, context, frame_rate)"},
    "ProfiledColor": {"to_oklaba": "($self, context)", "to_xyza": "($self, context)"},
    "TypeDefinition": {"from_name": "(name)", "from_id": "(type_id)"},
}


def test_methods_have_text_signatures_and_no_doc(dl):
    for cls, methods in METHODS.items():
        for name, signature in methods.items():
            method = getattr(getattr(dl, cls), name)
            assert method.__text_signature__ == signature, (cls, name)
            assert method.__doc__ is None, (cls, name)


def test_class_documentation(dl):
    assert dl.Type.__doc__ == "The result of executing a graph node."
    assert dl.ImageRecipe.__doc__ == ("Wraps image_recipe::ImageRecipe for Python.\nMethods return new "
                                      "PyImageRecipe instances following ImageRecipe's immutable builder pattern.")
    assert dl.ProfiledColor.__doc__ == "Wraps image_recipe::ProfiledColor for Python."
    assert dl.MovieRecipe.__doc__ == "Wraps movie_recipe::MovieRecipe for Python."
    assert dl.Context.__text_signature__ == "()"
    assert not dl.Context.__doc__
    for name in ["TypeDefinition", "Graph", "Bounds", "Bounds2i"]:
        assert getattr(dl, name).__doc__ is None


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_plain_builtins_that_cannot_be_subclassed(dl, name):
    cls = getattr(dl, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError):
        cls.new_attribute = 1


@pytest.mark.parametrize("name", CONSTRUCTORLESS)
def test_classes_other_than_context_cannot_be_instantiated(dl, name):
    with pytest.raises(TypeError, match=name):
        getattr(dl, name)()


def test_instances_have_no_dict_and_compare_by_identity(dl):
    g = dl.int_constant_internal(1)
    with pytest.raises(AttributeError):
        g.anything = 1
    assert not hasattr(g, "__dict__")
    h = g.find(g.persistent_id())
    assert h is not g and h != g and g == g


def test_context_refuses_arguments(dl):
    with pytest.raises(TypeError):
        dl.Context(1)
    with pytest.raises(TypeError):
        dl.Context(root="x")


def test_reimport_gives_the_same_module(dl):
    import sys
    del sys.modules["daubline._py"]
    try:
        again = importlib.import_module("daubline._py")
        assert again is dl
    finally:
        sys.modules["daubline._py"] = dl


def test_a_second_interpreter_cannot_load_the_module(dl):
    si = pytest.importorskip("_xxsubinterpreters")
    interpreter = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError"):
            si.run_string(interpreter, "import daubline._py")
    finally:
        si.destroy(interpreter)
