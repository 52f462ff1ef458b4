// The classes as a group (their making and their order on the module), and the
// classes Context and Graph.
#include <optional>
#include <vector>

#include "graph/handle.h"
#include "kit/async.h"
#include "py/module.h"

namespace dl::py {

// Returns nullptr with an exception set on failure. The callers keep the one reference in a global
// and hand it out as borrowed.
PyTypeObject* make_class(PyType_Spec* spec) {
    // The class is made once and lives for the rest of the process.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

// ---------------------------------------------------------------------------
// Context

namespace {

// Arguments are refused by hand because tp_new receives whatever the caller passed. Empty or null
// containers both count as no arguments. A failed Context::create becomes a Python exception, and
// no instance is made.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if ((args && PyTuple_Size(args) != 0) || (kwargs && PyDict_Size(kwargs) != 0)) {
            PyErr_SetString(PyExc_TypeError, "Context() takes no arguments");
            return nullptr;
        }
        Result<Context> created = Context::create(context::current_dir_root_path());
        if (!created.ok()) return raise_error(created.error());
        return new_instance<PyContext>(type, std::move(*created));
    });
}

// In the child of a fork() the Context is left as it is: releasing it there would join
// worker threads that exist only in the parent, take locks their threads may have held at
// the fork and remove the parent's scratch folder.
void context_dealloc(PyObject* self) {
    // The question is put to the value itself, so it must be asked before anything is destroyed.
    if (reinterpret_cast<PyContext*>(self)->value.used_in_creating_process()) {
        dealloc_instance<PyContext>(self);
        return;
    }
    // The type is read before the memory is freed, because self can't be used afterwards. An
    // instance of a heap type holds a reference to its type, which is given back last; the C++
    // value's destructor is never run on this path.
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// `_context_with_workers(workers)`: a Context whose worker pool has exactly `workers`
// threads, for benchmarks and tests that compare pool sizes. Not part of `__all__`.
PyObject* context_with_workers(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"workers"};
    // The count here, the length of params and the size of BoundArguments must agree, since
    // binding fills one slot for each parameter.
    static const ArgSpec spec = {"_context_with_workers", params, 1};
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        std::int32_t workers = 0;
        if (!extract_i32(bound[0], "workers", workers)) return nullptr;
        // The range is checked while the number is still signed; converted first, -1 would become
        // a huge std::size_t. Both 1 and 1024 are accepted.
        if (workers < 1 || workers > 1024) {
            PyErr_SetString(PyExc_ValueError, "argument 'workers': must be between 1 and 1024");
            return nullptr;
        }
        Context::Options options;
        options.root_path = context::current_dir_root_path();
        options.workers = static_cast<std::size_t>(workers);
        Result<Context> created = Context::create(std::move(options));
        if (!created.ok()) return raise_error(created.error());
        return new_instance<PyContext>(context_type(), std::move(*created));
    });
}

PyMethodDef context_with_workers_def = {
        "_context_with_workers",
        as_cfunction(context_with_workers),
        METH_VARARGS | METH_KEYWORDS,
        "_context_with_workers(workers)\n--\n\n",
};

PyType_Slot context_slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(context_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
        {Py_tp_doc, const_cast<char*>("Context()\n--\n\n")},
        {0, nullptr},
};

// The part before the last dot becomes __module__ and the rest __name__, which add_to_module uses
// as the attribute name. Without the base type flag Python code can't subclass Context, and the
// immutable flag stops it from setting attributes on the class.
PyType_Spec context_spec = {
        "builtins.Context", sizeof(PyContext), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, context_slots,
};

PyTypeObject* g_context_type = nullptr;

}  // namespace

// Returns a borrowed reference. A failed creation leaves the global null, so the next call tries
// again; callers must check for nullptr.
PyTypeObject* context_type() {
    if (!g_context_type) g_context_type = make_class(&context_spec);
    return g_context_type;
}

// ---------------------------------------------------------------------------
// Graph

namespace {

// Makes no type check: the method descriptors of the class have already made sure that self is a
// Graph. The reference lasts as long as self.
const Graph& graph_of(PyObject* self) { return reinterpret_cast<PyGraph*>(self)->value; }

PyObject* graph_persistent_id(PyObject* self, PyObject*) {
    return guarded([&] { return u128_to_py(graph_of(self).persistent_id()); });
}

// Wraps each input in a new Python Graph, in the order of the core vector. A graph without inputs
// gives an empty list.
PyObject* graph_input_graphs(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<Graph> inputs = graph_of(self).input_graphs();
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        for (Graph& input : inputs) {
            PyObject* item = new_graph(std::move(input));
            // PyList_Append takes its own reference, so ours is dropped on success as well as on
            // failure. On failure the half-filled list goes too, along with the items it holds.
            if (!item || PyList_Append(list, item) < 0) {
                Py_XDECREF(item);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(item);
        }
        return list;
    });
}

const char* const kReplacingParams[] = {"graph_id", "graph"};
const ArgSpec kReplacingSpec = {"Graph.replacing", kReplacingParams, 2};

// Arguments are converted in parameter order, so a bad graph_id is reported before a bad graph.
// The id must lie between 0 and 2**128 - 1, the range persistent_id returns. The answer is wrapped
// as a separate Graph object.
PyObject* graph_replacing(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<2> bound;
        if (!bind_arguments(kReplacingSpec, args, kwargs, bound)) return nullptr;
        u128 id = 0;
        if (!extract_u128(bound[0], "graph_id", id)) return nullptr;
        Graph replacement;
        if (!extract_graph(bound[1], "graph", replacement)) return nullptr;
        return new_graph(graph_of(self).replacing(id, replacement));
    });
}

const char* const kRemovingParams[] = {"graph_id"};
const ArgSpec kRemovingSpec = {"Graph.removing", kRemovingParams, 1};

PyObject* graph_removing(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(kRemovingSpec, args, kwargs, bound)) return nullptr;
        u128 id = 0;
        if (!extract_u128(bound[0], "graph_id", id)) return nullptr;
        Result<Graph> removed = graph_of(self).removing(id);
        // The core can refuse a removal, unlike a replacement; its error is raised as a
        // RuntimeError.
        if (!removed.ok()) return raise_error(removed.error());
        return new_graph(std::move(*removed));
    });
}

const char* const kFindParams[] = {"graph_id"};
const ArgSpec kFindSpec = {"Graph.find", kFindParams, 1};

PyObject* graph_find(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(kFindSpec, args, kwargs, bound)) return nullptr;
        u128 id = 0;
        if (!extract_u128(bound[0], "graph_id", id)) return nullptr;
        std::optional<Graph> found = graph_of(self).find(id);
        // An id that isn't found is a normal answer here and gives None, not an exception.
        if (!found) Py_RETURN_NONE;
        return new_graph(std::move(*found));
    });
}

const char* const kExecuteParams[] = {"context"};
const ArgSpec kExecuteSpec = {"Graph.execute", kExecuteParams, 1};

// Binds and checks the context, runs the graph to the end on the calling thread, and wraps the
// resulting Type. Errors from the run come out as RuntimeError.
PyObject* graph_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(kExecuteSpec, args, kwargs, bound)) return nullptr;
        const Context* context = nullptr;
        if (!extract_context(bound[0], "context", context)) return nullptr;
        // The graph and the context are held by this frame for the whole blocking wait;
        // the interpreter lock stays held, and the worker threads see only core values.
        const Graph graph = graph_of(self);
        // extract_context gave only a pointer into the Python object, so the copy is what keeps
        // the value for the wait.
        const Context ctx = *context;
        Handle handle;
        Result<Type> result = block_on(graph.execute(ctx, handle));
        // Tested before the result is looked at: an interrupted wait returns at once, and neither
        // its value nor its error is turned into a Python object.
        if (interrupted()) return nullptr;
        if (!result.ok()) return raise_error(result.error());
        return new_type(std::move(*result));
    });
}

// Function objects keep pointers to these entries, so the table must have static lifetime. The
// null entry marks its end.
PyMethodDef graph_methods[] = {
        {"persistent_id", graph_persistent_id, METH_NOARGS, "persistent_id($self)\n--\n\n"},
        {"input_graphs", graph_input_graphs, METH_NOARGS, "input_graphs($self)\n--\n\n"},
        {"replacing", as_cfunction(graph_replacing), METH_VARARGS | METH_KEYWORDS,
         "replacing($self, graph_id, graph)\n--\n\n"},
        {"removing", as_cfunction(graph_removing), METH_VARARGS | METH_KEYWORDS, "removing($self, graph_id)\n--\n\n"},
        {"find", as_cfunction(graph_find), METH_VARARGS | METH_KEYWORDS, "find($self, graph_id)\n--\n\n"},
        {"execute", as_cfunction(graph_execute), METH_VARARGS | METH_KEYWORDS, "execute($self, context)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
};

PyType_Slot graph_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyGraph>)},
        {Py_tp_methods, graph_methods},
        {0, nullptr},
};

// Instantiation is switched off, so calling Graph() from Python raises TypeError and new_graph is
// the way instances are made here.
PyType_Spec graph_spec = {
        "builtins.Graph",
        sizeof(PyGraph),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        graph_slots,
};

PyTypeObject* g_graph_type = nullptr;

}  // namespace

PyTypeObject* graph_type() {
    if (!g_graph_type) g_graph_type = make_class(&graph_spec);
    return g_graph_type;
}

// Takes the graph by value and moves it into the new Python object, so callers can pass a copy or
// give up their own.
PyObject* new_graph(Graph graph) { return new_instance<PyGraph>(graph_type(), std::move(graph)); }

// ---------------------------------------------------------------------------
// The classes in their fixed order.

int add_private_functions(PyObject* module) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    PyObject* function = PyCMethod_New(&context_with_workers_def, module, name, nullptr);
    Py_DECREF(name);
    if (!function) return -1;
    // This call does not take over the reference, so ours is released whether it succeeds or not.
    const int rc = PyModule_AddObjectRef(module, "_context_with_workers", function);
    Py_DECREF(function);
    return rc;
}

// The array order is also the order of the names in __all__. Stops at the first failure with the
// exception set.
int add_classes(PyObject* module) {
    PyTypeObject* (*const classes[])() = {
            context_type,      type_definition_type, graph_type,  movie_recipe_type, type_type,
            image_recipe_type, profiled_color_type,  bounds_type, bounds2i_type,
    };
    for (auto make : classes) {
        PyTypeObject* type = make();
        if (!type) return -1;
        // The getter's reference is borrowed, while add_to_module uses one up even when it fails.
        // Without this extra reference the cached global pointer could be left dangling.
        Py_INCREF(reinterpret_cast<PyObject*>(type));
        if (add_to_module(module, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    }
    return 0;
}

}  // namespace dl::py
