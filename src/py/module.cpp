// The extension module daubline._py: the init hook, the module body, error raising and
// the adding of names to the module.
#include "py/module.h"

#include <exception>
#include <new>
#include <string>

namespace dl::py {

namespace {

PyModuleDef g_module_def = {
        PyModuleDef_HEAD_INIT,
        "_py",
        "",
        0,  // single-phase initialisation, no per-module state: the init hook runs again on re-import
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
};

// The module once made, and the interpreter that made it.
PyObject* g_module = nullptr;
// Kept only to be compared with the current interpreter on a later import.
PyInterpreterState* g_interpreter = nullptr;

// The internal fault exception type, made on first use.
PyObject* g_fault_type = nullptr;

PyObject* fault_type() {
    if (!g_fault_type) {
        // Derives from BaseException, so Python code that catches Exception does not swallow an
        // internal fault. A failed creation leaves the global null, and the next call tries again.
        g_fault_type = PyErr_NewException("daubline.InternalFault", PyExc_BaseException, nullptr);
    }
    return g_fault_type;
}

}  // namespace

// Decodes strictly: bytes that are not UTF-8 give nullptr with a UnicodeDecodeError set.
// raise_fault uses a lenient decoder instead.
PyObject* string_to_py(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Always returns nullptr, so callers can raise and return in one statement. The raise functions
// below follow the same pattern.
PyObject* raise_error(const Error& error) {
    std::string text = error.to_string();
    PyObject* message = string_to_py(text);
    if (message) {
        PyErr_SetObject(PyExc_RuntimeError, message);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* raise_fault(std::string_view text) {
    PyObject* type = fault_type();
    if (!type) return nullptr;
    // The text may come from any C++ exception, so bytes that aren't UTF-8 are replaced rather
    // than allowed to hide the fault behind a decoding error.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    return nullptr;
}

// Turns whatever exception is pending into a fault and adds its text after a colon. With nothing
// pending, or an exception whose text is empty, the basic sentence stands alone.
PyObject* raise_allocation_fault() {
    std::string text = "could not allocate the result object";
    if (PyErr_Occurred()) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* message = value ? PyObject_Str(value) : nullptr;
        Py_ssize_t size = 0;
        const char* utf8 = message ? PyUnicode_AsUTF8AndSize(message, &size) : nullptr;
        // Copied while message is alive, because utf8 points into it.
        if (utf8 && size > 0) text += ": " + std::string(utf8, static_cast<std::size_t>(size));
        // Drops an error that str() or the UTF-8 conversion may have set, so that the fault is
        // built with nothing pending.
        PyErr_Clear();
        Py_XDECREF(message);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    return raise_fault(text);
}

// Call only from inside a catch block: the bare throw raises the exception being handled again to
// sort it by type, and with none active it would end the process. bad_alloc comes first because it
// also derives from std::exception.
PyObject* raise_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return raise_fault("out of memory");
    } catch (const std::exception& e) {
        return raise_fault(e.what());
    } catch (...) {
        return raise_fault("unexpected internal failure");
    }
}

// Makes sure a nullptr returned to Python comes with an exception, as the C API demands. An
// exception already pending is kept.
PyObject* pending_or_system_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
}

// Adds object under its own __name__ and lists that name in __all__. It takes over the caller's
// reference on every path, failures included, so the caller must not release object afterwards.
int add_to_module(PyObject* module, PyObject* object) {
    if (!object) {
        pending_or_system_error();
        return -1;
    }
    PyObject* name = PyObject_GetAttrString(object, "__name__");
    if (!name) {
        Py_DECREF(object);
        return -1;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
        Py_DECREF(name);
        Py_DECREF(object);
        return -1;
    }
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // Only a missing __all__ leads to a new list; an error of another kind while reading it is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(name);
            Py_DECREF(object);
            return -1;
        }
        PyErr_Clear();
        all = PyList_New(0);
        // The module takes its own reference to the list, so the local one is still ours and is
        // released after the append.
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(name);
            Py_DECREF(object);
            return -1;
        }
    } else if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        Py_DECREF(all);
        Py_DECREF(name);
        Py_DECREF(object);
        return -1;
    }
    if (PyList_Append(all, name) < 0) {
        PyErr_Clear();
        raise_fault("could not append __name__ to __all__");
        Py_DECREF(all);
        Py_DECREF(name);
        Py_DECREF(object);
        return -1;
    }
    Py_DECREF(all);
    int rc = PyObject_SetAttr(module, name, object);
    Py_DECREF(name);
    Py_DECREF(object);
    return rc < 0 ? -1 : 0;
}

namespace {

// Builds the module step by step and stops at the first step that fails, leaving its exception
// set. The order of the calls decides the order of names in __all__.
PyObject* module_body() {
    PyObject* module = PyModule_Create(&g_module_def);
    if (!module) return nullptr;
    if (add_classes(module) < 0 || add_constant_functions(module) < 0 || setup_node_definitions(module) < 0 ||
        add_private_functions(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace dl::py

extern "C" PyMODINIT_FUNC PyInit__py(void) {
    using namespace dl::py;
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    // A repeated import in the same interpreter gets the same module object, so its classes keep
    // their identity and isinstance checks still hold. Another interpreter is refused, because the
    // module and the cached types are process-wide globals.
    if (g_module) {
        if (interpreter != g_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "daubline._py does not support being loaded in more than one interpreter");
            return nullptr;
        }
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = guarded([] { return module_body(); });
    // Nothing has been stored at this point, so a later import runs the module body again.
    if (!module) return pending_or_system_error();
    g_module = module;
    g_interpreter = interpreter;
    // The import machinery receives one reference and g_module keeps another, so the module
    // survives its removal from sys.modules.
    Py_INCREF(g_module);
    return module;
}
