// The five constant functions: a Python value becomes a one-node graph holding it.
#include <vector>

#include "foundation/bytes.h"
#include "py/module.h"

namespace dl::py {

namespace {

// Shared by the five specs below, which differ only in the function name used in messages.
const char* const kValueParam[] = {"value"};

// Two ranges apply: an int outside 64 bits raises OverflowError, while one that fits is cut to 32
// bits without an error. So 4294967297 (2**32 + 1) becomes 1, 2147483648 becomes -2147483648, and
// -1 stays -1.
PyObject* int_constant_internal(PyObject*, PyObject* args, PyObject* kwargs) {
    static const ArgSpec spec = {"int_constant_internal", kValueParam, 1};
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        std::int64_t value = 0;
        if (!extract_i64(bound[0], "value", value)) return nullptr;
        // The low 32 bits, as a two's-complement 32-bit integer.
        const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
        return new_graph(Graph::int_constant(low));
    });
}

PyObject* float_constant_internal(PyObject*, PyObject* args, PyObject* kwargs) {
    static const ArgSpec spec = {"float_constant_internal", kValueParam, 1};
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        // Takes a float, or an object that converts through __float__ or __index__, so a plain int
        // works too. A str is refused with TypeError.
        double value = PyFloat_AsDouble(bound[0]);
        // -1.0 is also a valid input; only together with a pending exception does it mean failure.
        if (value == -1.0 && PyErr_Occurred()) {
            rewrap_argument_error("value");
            return nullptr;
        }
        // Rounded to the nearest single-precision float (IEEE conversion: ties to even,
        // beyond the largest float an infinity, NaN stays NaN).
        return new_graph(Graph::float_constant(static_cast<float>(value)));
    });
}

PyObject* string_constant_internal(PyObject*, PyObject* args, PyObject* kwargs) {
    static const ArgSpec spec = {"string_constant_internal", kValueParam, 1};
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        // Checked by hand so that a wrong type gets the message naming the argument. Other objects
        // are not passed through str().
        if (!PyUnicode_Check(bound[0])) {
            raise_conversion_error("value", bound[0], "str");
            return nullptr;
        }
        Py_ssize_t size = 0;
        // The pointer belongs to the str object, so the text is copied into a std::string below.
        // The explicit size keeps embedded NUL characters, where a plain C string would stop at
        // the first one.
        const char* text = PyUnicode_AsUTF8AndSize(bound[0], &size);
        if (!text) return nullptr;  // no UTF-8 form (an unpaired surrogate)
        return new_graph(Graph::string_constant(std::string(text, static_cast<std::size_t>(size))));
    });
}

PyObject* bool_constant_internal(PyObject*, PyObject* args, PyObject* kwargs) {
    static const ArgSpec spec = {"bool_constant_internal", kValueParam, 1};
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        // Accepts only True and False. Truth testing is not applied, so 1, 0 or an empty list
        // raise TypeError.
        if (!PyBool_Check(bound[0])) {
            raise_conversion_error("value", bound[0], "bool");
            return nullptr;
        }
        // True and False are single objects, so comparing pointers is enough to read the value.
        return new_graph(Graph::bool_constant(bound[0] == Py_True));
    });
}

PyObject* bytes_constant_internal(PyObject*, PyObject* args, PyObject* kwargs) {
    static const ArgSpec spec = {"bytes_constant_internal", kValueParam, 1};
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        // Only bytes and its subclasses pass; a bytearray or memoryview is refused.
        if (!PyBytes_Check(bound[0])) {
            raise_conversion_error("value", bound[0], "bytes");
            return nullptr;
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        // Because a size is requested, zero bytes inside the data are allowed. The pointer leads
        // into the Python object and must not be kept.
        if (PyBytes_AsStringAndSize(bound[0], &data, &size) < 0) return nullptr;
        const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
        // The graph gets its own copy, since it may outlive the bytes object. Empty input gives an
        // empty vector.
        std::vector<std::uint8_t> copy(begin, begin + size);
        return new_graph(Graph::bytes_constant(Bytes(std::move(copy))));
    });
}

// There is no null entry at the end: the table is walked by a range loop, not handed to Python as
// a whole. The function objects point back at these entries, so they must live as long as the
// process.
PyMethodDef constant_functions[] = {
        {"int_constant_internal", as_cfunction(int_constant_internal), METH_VARARGS | METH_KEYWORDS,
         "int_constant_internal(value)\n--\n\n"},
        {"float_constant_internal", as_cfunction(float_constant_internal), METH_VARARGS | METH_KEYWORDS,
         "float_constant_internal(value)\n--\n\n"},
        {"string_constant_internal", as_cfunction(string_constant_internal), METH_VARARGS | METH_KEYWORDS,
         "string_constant_internal(value)\n--\n\n"},
        {"bool_constant_internal", as_cfunction(bool_constant_internal), METH_VARARGS | METH_KEYWORDS,
         "bool_constant_internal(value)\n--\n\n"},
        {"bytes_constant_internal", as_cfunction(bytes_constant_internal), METH_VARARGS | METH_KEYWORDS,
         "bytes_constant_internal(value)\n--\n\n"},
};

}  // namespace

// Makes a module function from `def` (bound to the module, named after the module)
// and adds it.
int add_function(PyObject* module, PyMethodDef* def) {
    // The name becomes the function's __module__. It is a new reference, and the function takes
    // its own, so it can be released right after creation.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return pending_or_system_error(), -1;
    PyObject* function = PyCMethod_New(def, module, module_name, nullptr);
    Py_DECREF(module_name);
    // A null function is passed on deliberately: add_to_module reports the pending error, and it
    // also takes over the reference on success.
    return add_to_module(module, function);
}

// Adds the functions in table order, which is also their order in __all__. The first failure ends
// the loop and leaves the rest unadded.
int add_constant_functions(PyObject* module) {
    for (PyMethodDef& def : constant_functions) {
        if (add_function(module, &def) < 0) return -1;
    }
    return 0;
}

}  // namespace dl::py
