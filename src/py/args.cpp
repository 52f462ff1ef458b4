// Argument binding and conversion shared by every function and method with parameters.
#include <cstring>
#include <string>

#include "py/module.h"

namespace dl::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const char* const* names, const int* indices, int count) {
    // Each entry of indices is a position in names, so the caller can list a subset. The separator
    // goes before every name but the first: with three names, i = 1 adds ", " and i = 2 adds ",
    // and "; with two, i = 1 adds " and " without a comma. A count of 0 gives an empty string.
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (count == 2) {
                out += " and ";
            } else if (i == count - 1) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += '\'';
        out += names[indices[i]];
        out += '\'';
    }
    return out;
}

// Sets a TypeError from text built in C++. If the text can't become a Python str, the error from
// that conversion stays pending instead, so the caller can report failure either way.
void set_type_error(const std::string& text) {
    PyObject* message = string_to_py(text);
    if (message) {
        PyErr_SetObject(PyExc_TypeError, message);
        Py_DECREF(message);
    }
}

}  // namespace

// Fills out[0] to out[spec.count - 1], so out must have room for that many pointers. They are
// borrowed from args and kwargs and stay usable only while those two are alive. Problems are
// reported in a fixed order: too many positionals, then bad keywords, then missing parameters. On
// false a Python exception is set and out may be partly filled.
bool bind_borrowed(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
    // The function as messages name it, built only when a message needs it.
    auto function_name = [&] { return std::string(spec.function) + "()"; };
    // Null marks a parameter that has no value yet. Both the duplicate check and the missing check
    // below depend on it.
    for (int i = 0; i < spec.count; ++i) out[i] = nullptr;

    // args may be null, which counts as no positional arguments. A negative size means
    // PyTuple_Size failed and has already set the error.
    Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) return false;
    // Tested before the copy loop, which would otherwise write past the end of out. Three values
    // for Graph.replacing give "Graph.replacing() takes 2 positional arguments but 3 were given".
    if (given > spec.count) {
        set_type_error(function_name() + " takes " + std::to_string(spec.count) + " positional arguments but " +
                       std::to_string(given) + (given == 1 ? " was" : " were") + " given");
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        out[i] = PyTuple_GetItem(args, i);
        if (!out[i]) return false;
    }

    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // Stays -1 when the key is not a string, has no UTF-8 form or matches no parameter;
            // all three cases end in the same unexpected keyword error.
            int slot = -1;
            if (PyUnicode_Check(key)) {
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(key, &size);
                if (!text) {
                    PyErr_Clear();  // a keyword without UTF-8 form names no parameter
                } else {
                    for (int i = 0; i < spec.count; ++i) {
                        // Lengths are compared first, so a keyword with an embedded NUL can't
                        // match a shorter name and memcmp stays inside both strings.
                        if (std::strlen(spec.names[i]) == static_cast<std::size_t>(size) &&
                            std::memcmp(spec.names[i], text, static_cast<std::size_t>(size)) == 0) {
                            slot = i;
                            break;
                        }
                    }
                }
            }
            if (slot < 0) {
                // The key is formatted as an object with %S because it may be a non-string or have
                // no UTF-8 form. If its str() fails, that error is left pending.
                PyObject* message =
                        PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'", spec.function, key);
                if (message) {
                    PyErr_SetObject(PyExc_TypeError, message);
                    Py_DECREF(message);
                }
                return false;
            }
            // A filled slot means the parameter already came by position: Graph.find(1,
            // graph_id=2) stops here.
            if (out[slot]) {
                set_type_error(function_name() + " got multiple values for argument '" + spec.names[slot] + "'");
                return false;
            }
            out[slot] = value;
        }
    }

    int missing[64];
    int missing_count = 0;
    for (int i = 0; i < spec.count; ++i) {
        // The bound keeps the writes inside the array. One recorded entry is enough to make the
        // binding fail.
        if (!out[i] && missing_count < 64) missing[missing_count++] = i;
    }
    if (missing_count > 0) {
        // Graph.replacing() with no arguments gives "Graph.replacing() missing 2 required
        // positional arguments: 'graph_id' and 'graph'".
        set_type_error(function_name() + " missing " + std::to_string(missing_count) + " required positional " +
                       (missing_count == 1 ? "argument" : "arguments") + ": " +
                       quoted_name_list(spec.names, missing, missing_count));
        return false;
    }
    return true;
}

// Used when an object's type is wrong from the start, with no earlier exception to keep. Passing 3
// as graph gives "argument 'graph': 'int' object cannot be converted to 'Graph'".
void raise_conversion_error(const char* name, PyObject* object, const char* target) {
    PyObject* type_name = PyType_GetQualName(Py_TYPE(object));
    PyObject* message = nullptr;
    if (type_name && PyUnicode_Check(type_name)) {
        message =
                PyUnicode_FromFormat("argument '%s': '%U' object cannot be converted to '%s'", name, type_name, target);
    } else {
        // The failed name lookup may have left an exception, which must go before the fallback
        // message is built.
        PyErr_Clear();
        message = PyUnicode_FromFormat(
                "argument '%s': '<failed to extract type name>' object cannot be converted "
                "to '%s'",
                name, target);
    }
    Py_XDECREF(type_name);
    if (message) {
        PyErr_SetObject(PyExc_TypeError, message);
        Py_DECREF(message);
    }
}

// Needs a pending exception on entry. Exceptions of other kinds pass through untouched, so an
// error raised by the caller's own __index__ or __float__ keeps its type and text. Subclasses
// match as well and come back as the plain base class.
void rewrap_argument_error(const char* name) {
    // A conversion's TypeError, or OverflowError for a number outside its target type, is
    // raised again (same class) with a message naming the argument, its cause the original.
    PyObject* kind = nullptr;
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        kind = PyExc_TypeError;
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        kind = PyExc_OverflowError;
    } else {
        return;
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the error indicator, so that str() below runs with no exception pending.
    // Normalizing makes value a real exception instance, which is needed to use it as a cause.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    // A float passed as workers gives "argument 'workers': 'float' object cannot be interpreted as
    // an integer".
    PyObject* message = text ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
    Py_XDECREF(text);
    // Making the text failed, and the error from that failure is now the pending one; the fetched
    // parts are only released.
    if (!message) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    PyObject* error = PyObject_CallFunctionObjArgs(kind, message, nullptr);
    Py_DECREF(message);
    if (error && value) {
        // The fetch separated the traceback from the exception, so it is attached again before
        // value becomes the cause.
        if (traceback) PyException_SetTraceback(value, traceback);
        PyException_SetCause(error, value);  // steals value
        // Ownership has moved to error, so the release below must not touch it.
        value = nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (error) {
        PyErr_SetObject(kind, error);
        Py_DECREF(error);
    }
}

// Copies the Graph value out of its Python wrapper, so out does not depend on object staying
// alive. As in the other extract functions, out is written only on success, and false means an
// exception is set.
bool extract_graph(PyObject* object, const char* name, Graph& out) {
    PyTypeObject* type = graph_type();
    if (!type) return false;
    if (!PyObject_TypeCheck(object, type)) {
        raise_conversion_error(name, object, "Graph");
        return false;
    }
    out = reinterpret_cast<PyGraph*>(object)->value;
    return true;
}

// Unlike extract_graph, this hands out a pointer into the Python object, which is good only while
// that object lives.
bool extract_context(PyObject* object, const char* name, const Context*& out) {
    PyTypeObject* type = context_type();
    if (!type) return false;
    if (!PyObject_TypeCheck(object, type)) {
        raise_conversion_error(name, object, "Context");
        return false;
    }
    const Context& context = reinterpret_cast<PyContext*>(object)->value;
    // A Context made before a fork() cannot serve the child: its workers exist only in the
    // parent. Refused at once instead of waiting forever.
    if (!context.used_in_creating_process()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this Context was created in another process (before a fork) and cannot be used in "
                        "this one; create a new Context in this process");
        return false;
    }
    out = &context;
    return true;
}

bool extract_type_definition(PyObject* object, const char* name, TypeDefinition& out) {
    PyTypeObject* type = type_definition_type();
    if (!type) return false;
    if (!PyObject_TypeCheck(object, type)) {
        raise_conversion_error(name, object, "TypeDefinition");
        return false;
    }
    out = reinterpret_cast<PyTypeDefinition*>(object)->value;
    return true;
}

namespace {

// The argument as an exact int (an object with an integer index is asked for it; a
// float is refused). New reference, or nullptr with the argument error set.
PyObject* index_of(PyObject* object, const char* name) {
    PyObject* index = PyNumber_Index(object);
    if (!index) rewrap_argument_error(name);
    return index;
}

}  // namespace

bool extract_i64(PyObject* object, const char* name, std::int64_t& out) {
    PyObject* index = index_of(object, name);
    if (!index) return false;
    long long value = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is both a valid value and the failure mark, so only a pending exception tells them apart.
    if (value == -1 && PyErr_Occurred()) return rewrap_argument_error(name), false;  // OverflowError
    out = static_cast<std::int64_t>(value);
    return true;
}

bool extract_i32(PyObject* object, const char* name, std::int32_t& out) {
    PyObject* index = index_of(object, name);
    if (!index) return false;
    // This call reports an int beyond 64 bits through the flag instead of an exception, so 2**40,
    // which fits a long long, and 2**70, which doesn't, end in the same 32-bit message.
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) return rewrap_argument_error(name), false;
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': Python int too large to convert to a 32-bit signed integer",
                     name);
        return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
}

bool extract_u64(PyObject* object, const char* name, std::uint64_t& out) {
    PyObject* index = index_of(object, name);
    if (!index) return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The largest 64-bit value, 2**64 - 1, equals the failure mark and is accepted when no
    // exception is pending. Negative ints fail here with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        rewrap_argument_error(name);  // OverflowError
        return false;
    }
    out = static_cast<std::uint64_t>(value);
    return true;
}

// Splits the int into two 64-bit halves with Python arithmetic and joins them in C++. For 2**64 +
// 5 the low half is 5 and the high half 1. All temporaries start as null so that one block at the
// end can release them on every path.
bool extract_u128(PyObject* object, const char* name, u128& out) {
    PyObject* index = index_of(object, name);
    if (!index) return false;
    bool ok = false;
    PyObject* zero = PyLong_FromLong(0);
    PyObject* mask = PyLong_FromUnsignedLongLong(~0ULL);
    PyObject* sixty_four = PyLong_FromLong(64);
    PyObject* low = nullptr;
    PyObject* high = nullptr;
    if (zero && mask && sixty_four) {
        // Done before the split: -1 shifted right by 64 is still -1, which would fail in the high
        // half and be reported as too big. A result of -1 means the comparison failed, and its
        // error stays set.
        int negative = PyObject_RichCompareBool(index, zero, Py_LT);
        if (negative == 1) {
            PyErr_Format(PyExc_OverflowError, "argument '%s': can't convert negative int to unsigned", name);
        } else if (negative == 0) {
            low = PyNumber_And(index, mask);
            high = low ? PyNumber_Rshift(index, sixty_four) : nullptr;
            if (low && high) {
                unsigned long long lo = PyLong_AsUnsignedLongLong(low);
                bool lo_ok = !(lo == static_cast<unsigned long long>(-1) && PyErr_Occurred());
                // The low half always fits because of the mask, so the range is decided here:
                // 2**128 shifted right by 64 leaves 2**64, one more than fits.
                unsigned long long hi = lo_ok ? PyLong_AsUnsignedLongLong(high) : 0;
                bool hi_ok = lo_ok && !(hi == static_cast<unsigned long long>(-1) && PyErr_Occurred());
                if (hi_ok) {
                    out = (static_cast<u128>(hi) << 64) | static_cast<u128>(lo);
                    ok = true;
                } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                    PyErr_Format(PyExc_OverflowError,
                                 "argument '%s': int too big to convert to a 128-bit unsigned integer", name);
                }
            }
        }
    }
    Py_XDECREF(low);
    Py_XDECREF(high);
    Py_XDECREF(zero);
    Py_XDECREF(mask);
    Py_XDECREF(sixty_four);
    Py_DECREF(index);
    return ok;
}

// The reverse of extract_u128: a high half of 1 and a low half of 5 become (1 << 64) | 5. Returns
// a new reference, or nullptr with the error set when a step fails; each step runs only if its
// operands exist.
PyObject* u128_to_py(u128 value) {
    PyObject* high = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value >> 64));
    PyObject* low = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    PyObject* sixty_four = PyLong_FromLong(64);
    PyObject* shifted = (high && sixty_four) ? PyNumber_Lshift(high, sixty_four) : nullptr;
    PyObject* result = (shifted && low) ? PyNumber_Or(shifted, low) : nullptr;
    Py_XDECREF(high);
    Py_XDECREF(low);
    Py_XDECREF(sixty_four);
    Py_XDECREF(shifted);
    return result;
}

}  // namespace dl::py
