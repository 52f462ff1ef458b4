// The Python classes.
#include <new>

#include "kit/context.h"
#include "py/module.h"

namespace dl::py {

namespace {

struct PyContext {
    PyObject_HEAD
    Context* context;
};

PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Context() takes no arguments");
        return nullptr;
    }
    try {
        auto created = Context::create(context::current_dir_root_path());
        if (!created.ok()) return raise_error(created.error());
        auto* alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) return nullptr;
        reinterpret_cast<PyContext*>(self)->context = new Context(std::move(*created));
        return self;
    } catch (...) {
        return raise_current_exception();
    }
}

void context_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<PyContext*>(self)->context;
    auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyType_Slot context_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
    {Py_tp_doc, const_cast<char*>("Context()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec context_spec = {
    "Context", sizeof(PyContext), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, context_slots,
};

}  // namespace

int add_classes(PyObject* module) {
    PyObject* context_type = PyType_FromSpec(&context_spec);
    if (add_to_module(module, "Context", context_type) < 0) return -1;
    return 0;
}

}  // namespace dl::py
