// The extension module daubline._py.
#include "py/module.h"

#include <exception>
#include <string>

namespace dl::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_py",
    "",
    -1,  // single-phase initialisation: one module per process
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

}  // namespace

PyObject* raise_error(const Error& error) {
    std::string text = error.to_string();
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message) {
        PyErr_SetObject(PyExc_RuntimeError, message);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* raise_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected internal failure");
    }
    return nullptr;
}

int add_to_module(PyObject* module, const char* name, PyObject* object) {
    if (!object) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyModule_AddObject(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(object);
            return -1;
        }
        Py_INCREF(all);
    }
    PyObject* py_name = PyUnicode_FromString(name);
    int rc = py_name ? PyList_Append(all, py_name) : -1;
    Py_XDECREF(py_name);
    Py_DECREF(all);
    if (rc < 0) {
        Py_DECREF(object);
        return -1;
    }
    if (PyModule_AddObject(module, name, object) < 0) {
        Py_DECREF(object);
        return -1;
    }
    return 0;
}

}  // namespace dl::py

extern "C" PyMODINIT_FUNC PyInit__py(void) {
    using namespace dl::py;
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (!module) return nullptr;
    if (add_classes(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    g_module = module;
    Py_INCREF(g_module);
    return module;
}
