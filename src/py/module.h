// Shared pieces of the extension module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kit/error.h"

namespace dl::py {

// Raises RuntimeError with the error's display text; returns nullptr.
PyObject* raise_error(const Error& error);
// Inside a catch block: raises the caught C++ exception as a Python exception.
PyObject* raise_current_exception();
// Appends `name` to the module's __all__ and sets the attribute; steals `object`.
int add_to_module(PyObject* module, const char* name, PyObject* object);

// Adds the classes (in their fixed order) and the module functions.
int add_classes(PyObject* module);

}  // namespace dl::py
