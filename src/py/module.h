// Shared pieces of the extension module daubline._py: error raising, argument binding
// and conversion, the class objects and the wrapping of core values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "graph/definition.h"
#include "graph/graph.h"
#include "graph/type.h"
#include "gpu/context.h"
#include "kit/error.h"
#include "kit/ints.h"

namespace dl::py {

// ---------------------------------------------------------------------------
// Exceptions

// Raises RuntimeError whose only argument is the error's display text; returns nullptr.
PyObject* raise_error(const Error& error);
// Raises the binding's internal fault exception (derived from BaseException, made on
// first use) with `text`; returns nullptr.
PyObject* raise_fault(std::string_view text);
// Inside a catch block: raises the caught C++ exception as an internal fault.
PyObject* raise_current_exception();
// A pending Python exception, or SystemError when none is pending (returns nullptr).
PyObject* pending_or_system_error();

// ---------------------------------------------------------------------------
// The classes. Each accessor builds the class object on first use; it lives for the
// rest of the process. nullptr with the exception set when it cannot be built.

PyTypeObject* context_type();
PyTypeObject* type_definition_type();
PyTypeObject* graph_type();
PyTypeObject* movie_recipe_type();
PyTypeObject* type_type();
PyTypeObject* image_recipe_type();
PyTypeObject* profiled_color_type();
PyTypeObject* bounds_type();
PyTypeObject* bounds2i_type();

// New objects holding a value (nullptr with an exception set when the object cannot be
// allocated; the value is released then).
PyObject* new_graph(Graph graph);
PyObject* new_type(Type value);
PyObject* new_type_definition(TypeDefinition definition);
PyObject* new_image_recipe(std::shared_ptr<const ImageRecipe> recipe);
PyObject* new_movie_recipe(std::shared_ptr<const MovieRecipe> recipe);
PyObject* new_profiled_color(std::shared_ptr<const ProfiledColor> color);
PyObject* new_bounds(double x, double y, double width, double height);
PyObject* new_bounds2i(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// Allocates an instance of `type` (whose object struct is T, holding `value` after the
// header) and constructs its value in place.
// A failed allocation of a result object is an internal fault of the binding.
PyObject* raise_allocation_fault();

template <class Object, class... Args>
PyObject* new_instance(PyTypeObject* type, Args&&... args) {
    if (!type) return raise_allocation_fault();
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (!self) return raise_allocation_fault();
    ::new (&reinterpret_cast<Object*>(self)->value) decltype(Object::value)(std::forward<Args>(args)...);
    return self;
}

// The dealloc of every class: destroys the held value, frees the object and drops the
// instance's reference to its heap type.
template <class Object>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    using Value = decltype(Object::value);
    reinterpret_cast<Object*>(self)->value.~Value();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// A method taking keyword arguments as a method table's entry (METH_VARARGS |
// METH_KEYWORDS), through a plain function pointer as the C API expects.
inline PyCFunction as_cfunction(PyCFunctionWithKeywords f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Builds a class from its spec: not instantiable from Python (unless it has a
// Py_tp_new slot), not subclassable, immutable.
PyTypeObject* make_class(PyType_Spec* spec);

// Adds the module's private helpers (outside `__all__`): `_context_with_workers`.
int add_private_functions(PyObject* module);

// The object structs.
struct PyContext {
    PyObject_HEAD Context value;
};
struct PyGraph {
    PyObject_HEAD Graph value;
};
struct PyTypeDefinition {
    PyObject_HEAD TypeDefinition value;
};
struct PyType {
    PyObject_HEAD Type value;
};

// ---------------------------------------------------------------------------
// Module contents

// Appends the object's __name__ to the module's __all__ (made when missing) and sets
// the module attribute of that name. Steals `object` (which may be nullptr: then the
// pending exception is returned as failure). 0 on success, -1 with an exception set.
int add_to_module(PyObject* module, PyObject* object);

// Adds the nine classes in their fixed order.
int add_classes(PyObject* module);
// Adds the five constant functions in their fixed order.
int add_constant_functions(PyObject* module);
// Makes a module function from `def` (its __self__ the module, its __module__ the
// module's name) and adds it as add_to_module does.
int add_function(PyObject* module, PyMethodDef* def);
// Adds the node functions in catalogue order (generated).
int setup_node_definitions(PyObject* module);

// ---------------------------------------------------------------------------
// Arguments

// What a function with parameters binds its call against.
struct ArgSpec {
    const char* function;      // "and_internal", or "Graph.replacing" for a method
    const char* const* names;  // parameter names in order
    int count;                 // number of parameters (all required)
};

// Binds positional and keyword arguments to the parameters: `out[i]` receives a
// borrowed reference for parameter i. On a binding error raises TypeError and returns
// false.
bool bind_borrowed(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

// The objects bound to a call's parameters, each held by a reference of its own until
// the call returns: converting one argument may run Python code (an __index__ or
// __float__) that drops every other reference to the others.
template <int N>
struct BoundArguments {
    PyObject* items[N] = {};
    BoundArguments() = default;
    BoundArguments(const BoundArguments&) = delete;
    BoundArguments& operator=(const BoundArguments&) = delete;
    ~BoundArguments() {
        for (PyObject* item : items) Py_XDECREF(item);
    }
    PyObject* operator[](int i) const { return items[i]; }
};

template <int N>
bool bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs, BoundArguments<N>& out) {
    PyObject* borrowed[N];
    if (!bind_borrowed(spec, args, kwargs, borrowed)) return false;
    for (int i = 0; i < N; ++i) {
        Py_INCREF(borrowed[i]);
        out.items[i] = borrowed[i];
    }
    return true;
}

// Raises TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
void raise_conversion_error(const char* name, PyObject* object, const char* target);
// Rewraps a pending TypeError as "argument '{name}': {message}", the original as its
// cause; other exceptions stay as they are.
void rewrap_argument_error(const char* name);

// Conversions of bound arguments; false with the exception set on failure.
bool extract_graph(PyObject* object, const char* name, Graph& out);
bool extract_context(PyObject* object, const char* name, const Context*& out);
bool extract_type_definition(PyObject* object, const char* name, TypeDefinition& out);
bool extract_i64(PyObject* object, const char* name, std::int64_t& out);
bool extract_i32(PyObject* object, const char* name, std::int32_t& out);
bool extract_u64(PyObject* object, const char* name, std::uint64_t& out);
bool extract_u128(PyObject* object, const char* name, u128& out);

// A Python int of the same value.
PyObject* u128_to_py(u128 value);
PyObject* string_to_py(std::string_view text);

// After a blocking wait, which holds the interpreter lock: true, with the exception
// set, when a signal that arrived meanwhile has a handler that raised (SIGINT's raises
// KeyboardInterrupt). The interpreter raises it too when the wait returns, unless the
// signal was taken by a thread other than this one (the process's other threads may
// take it while this one blocks signals for a moment): then only an explicit check
// sees it.
inline bool interrupted() { return PyErr_CheckSignals() != 0; }

// Runs `body` (returning a new reference or nullptr) with every C++ exception turned
// into the internal fault exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return raise_current_exception();
    }
}

// The shape of every node function with parameters: bind, convert each argument to a
// graph in parameter order, call the builder, wrap the new graph. The references taken
// for the arguments are released after the build, the last parameter's first.
template <int N, class Builder>
PyObject* node_function(const ArgSpec& spec, PyObject* args, PyObject* kwargs, Builder&& builder) noexcept {
    return guarded([&]() -> PyObject* {
        BoundArguments<N> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        std::array<Graph, N> graphs;
        for (int i = 0; i < N; ++i) {
            if (!extract_graph(bound[i], spec.names[i], graphs[static_cast<std::size_t>(i)])) return nullptr;
        }
        Graph built = builder(graphs);
        return new_graph(std::move(built));
    });
}

// A node function without parameters.
template <class Builder>
PyObject* node_function_noargs(Builder&& builder) noexcept {
    return guarded([&]() -> PyObject* { return new_graph(builder()); });
}

}  // namespace dl::py
