// The classes that carry values out of the core: Type (an execution's result),
// TypeDefinition, Bounds and Bounds2i.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "graph/generic_list.h"
#include "graph/manifest.h"
#include "py/module.h"

namespace dl::py {

namespace {

// ---------------------------------------------------------------------------
// Conversions of values

PyObject* float_to_py(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }

// Bounds: position and size, the size computed in the stored width.
PyObject* bounds2f_to_py(const Bounds2fWrapped& b) {
    // The subtraction is rounded to float before new_bounds widens it to double. With max.x
    // 16777216 and min.x 0.5 the width is 16777216, not the 16777215.5 that double arithmetic
    // would give.
    const float width = b.bounds.max.x - b.bounds.min.x;
    const float height = b.bounds.max.y - b.bounds.min.y;
    return new_bounds(b.bounds.min.x, b.bounds.min.y, width, height);
}

// Subtracts modulo 2^32, because signed overflow would be undefined behaviour. For max 2147483647
// and min -1 the unsigned difference is 2147483648, which comes back as -2147483648; ordinary
// cases such as 10 and 4 simply give 6.
std::int32_t wrapping_difference(std::int32_t max, std::int32_t min) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(max) - static_cast<std::uint32_t>(min));
}

PyObject* bounds2i_to_py(const Bounds2iWrapped& b) {
    return new_bounds2i(b.bounds.min.x, b.bounds.min.y, wrapping_difference(b.bounds.max.x, b.bounds.min.x),
                        wrapping_difference(b.bounds.max.y, b.bounds.min.y));
}

// Builds a tuple of Python floats with one entry per value, in the given order.
PyObject* float_tuple(std::initializer_list<float> values) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    for (float v : values) {
        PyObject* item = float_to_py(v);
        // PyTuple_SetItem takes over the reference to `item` even when it fails, so only the tuple
        // is released below. Slots not yet filled are null, which tuple deallocation accepts.
        if (!item || PyTuple_SetItem(tuple, i++, item) < 0) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    return tuple;
}

PyObject* int_pair(std::int32_t x, std::int32_t y) { return Py_BuildValue("(ii)", x, y); }

// A Python list of the converted items; nullptr when any conversion fails.
template <class T, class Convert>
PyObject* list_of(const std::vector<T>& items, Convert convert) {
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const T& item : items) {
        PyObject* object = convert(item);
        // Unlike PyTuple_SetItem, PyList_Append takes a reference of its own. The local one must
        // therefore be dropped on failure (where `object` may be null, hence Py_XDECREF) and also
        // after every successful append.
        if (!object || PyList_Append(list, object) < 0) {
            Py_XDECREF(object);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(object);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Type

const Type& value_of(PyObject* self) { return reinterpret_cast<PyType*>(self)->value; }

// Reads the value with `accessor`; raises its error, else converts with `convert`.
template <class Accessor, class Convert>
PyObject* read(PyObject* self, Accessor accessor, Convert convert) {
    // `accessor` is a pointer to a const member function of Type that returns a Result. An
    // accessor's error becomes a Python exception here, so `convert` sees only successful values
    // and has to return a new reference or null with an exception set.
    return guarded([&]() -> PyObject* {
        auto got = (value_of(self).*accessor)();
        if (!got.ok()) return raise_error(got.error());
        return convert(*got);
    });
}

// Reads a list value through its typed view and converts every item.
template <class View, class Convert>
PyObject* read_list(PyObject* self, Result<GenericList> (Type::*accessor)() const, View view, Convert convert) {
    // Two steps can fail, each with its own error: getting the list out of the value, then viewing
    // the generic list as one of the requested item type. Only after both succeed is a Python list
    // created, and an empty list converts to an empty Python list.
    return guarded([&]() -> PyObject* {
        Result<GenericList> list = (value_of(self).*accessor)();
        if (!list.ok()) return raise_error(list.error());
        auto typed = ((*list).*view)();
        if (!typed.ok()) return raise_error(typed.error());
        return list_of(typed->to_vec(), convert);
    });
}

// The doubled prefix comes from the method table's macro, which joins `type_` to the Python name
// `type_name`. It is a method rather than an attribute, so Python code has to call it.
PyObject* type_type_name(PyObject* self, PyObject*) {
    return guarded([&] { return string_to_py(value_of(self).type_definition().name); });
}
PyObject* type_as_bool(PyObject* self, PyObject*) {
    return read(self, &Type::as_bool, [](bool v) { return PyBool_FromLong(v ? 1 : 0); });
}
// A C long has at least 32 bits on every platform, so PyLong_FromLong loses nothing of the value.
PyObject* type_as_int(PyObject* self, PyObject*) {
    return read(self, &Type::as_int, [](std::int32_t v) { return PyLong_FromLong(v); });
}
PyObject* type_as_float(PyObject* self, PyObject*) { return read(self, &Type::as_float, float_to_py); }
PyObject* type_as_string(PyObject* self, PyObject*) {
    return read(self, &Type::as_string, [](const std::string& v) { return string_to_py(v); });
}
PyObject* type_as_float_list(PyObject* self, PyObject*) {
    return read_list(self, &Type::as_float_list, &GenericList::as_float_list, float_to_py);
}
PyObject* type_as_int_list(PyObject* self, PyObject*) {
    return read_list(self, &Type::as_int_list, &GenericList::as_int_list,
                     [](std::int32_t v) { return PyLong_FromLong(v); });
}
// Copying the shared pointer into the new object lets the returned recipe outlive the Type it was
// read from, without copying the recipe itself. The movie and colour accessors below work the same
// way.
PyObject* type_as_composition(PyObject* self, PyObject*) {
    return read(self, &Type::as_composition,
                [](const std::shared_ptr<const ImageRecipe>& v) { return new_image_recipe(v); });
}
PyObject* type_as_sequence(PyObject* self, PyObject*) {
    return read(self, &Type::as_sequence,
                [](const std::shared_ptr<const MovieRecipe>& v) { return new_movie_recipe(v); });
}
PyObject* type_as_profiled_color(PyObject* self, PyObject*) {
    return read(self, &Type::as_profiled_color,
                [](const std::shared_ptr<const ProfiledColor>& v) { return new_profiled_color(v); });
}
// Each list entry becomes a Python object of its own that shares ownership of its colour.
PyObject* type_as_profiled_color_list(PyObject* self, PyObject*) {
    return read_list(self, &Type::as_profiled_color_list, &GenericList::as_profiled_color_list,
                     [](const std::shared_ptr<const ProfiledColor>& v) { return new_profiled_color(v); });
}
PyObject* type_as_vector2i(PyObject* self, PyObject*) {
    return read(self, &Type::as_vector2i, [](const Vector2i& v) { return int_pair(v.x, v.y); });
}
PyObject* type_as_vector2f(PyObject* self, PyObject*) {
    return read(self, &Type::as_vector2f, [](const Vector2f& v) { return float_tuple({v.x, v.y}); });
}
PyObject* type_as_vector3f(PyObject* self, PyObject*) {
    return read(self, &Type::as_vector3f, [](const Vector3f& v) { return float_tuple({v.x, v.y, v.z}); });
}
// The Python name differs from the core accessor's, as_r_g_b_a_color. The tuple keeps the stored
// x, y, z, w order, with no conversion of the components.
PyObject* type_as_rgba_color(PyObject* self, PyObject*) {
    return read(self, &Type::as_r_g_b_a_color, [](const Tuple4f& v) { return float_tuple({v.x, v.y, v.z, v.w}); });
}
// Exposed as as_lmsa_color although the core accessor is as_l_m_s_a; the Python name comes from
// this function's name through the method table.
PyObject* type_as_lmsa_color(PyObject* self, PyObject*) {
    return read(self, &Type::as_l_m_s_a, [](const Tuple4f& v) { return float_tuple({v.x, v.y, v.z, v.w}); });
}
PyObject* type_as_ok_lab_a(PyObject* self, PyObject*) {
    return read(self, &Type::as_ok_lab_a, [](const Tuple4f& v) { return float_tuple({v.x, v.y, v.z, v.w}); });
}
PyObject* type_as_bounds2f(PyObject* self, PyObject*) { return read(self, &Type::as_bounds2f, bounds2f_to_py); }
PyObject* type_as_bounds2i(PyObject* self, PyObject*) { return read(self, &Type::as_bounds2i, bounds2i_to_py); }
// Items go through bounds2i_to_py, so each one is a Bounds2i object with the same wrapping size
// computation as as_bounds2i.
PyObject* type_as_bounds2i_list(PyObject* self, PyObject*) {
    return read_list(self, &Type::as_bounds2i_list, &GenericList::as_bounds2i_list, bounds2i_to_py);
}

// One name yields the Python method name, the C++ function and the signature text.
// DL_PY_NOARGS_METHOD(as_int), for example, gives "as_int", type_as_int and
// "as_int($self)\n--\n\n", so a new accessor must be defined as type_ followed by its Python name.
#define DL_PY_NOARGS_METHOD(name) \
    { #name, type_##name, METH_NOARGS, #name "($self)\n--\n\n" }

// The null entry ends the table, since CPython scans until it finds one. The table must also
// outlive the class, because the method descriptors keep pointing into it.
PyMethodDef type_methods[] = {
        DL_PY_NOARGS_METHOD(type_name),
        DL_PY_NOARGS_METHOD(as_bool),
        DL_PY_NOARGS_METHOD(as_int),
        DL_PY_NOARGS_METHOD(as_float),
        DL_PY_NOARGS_METHOD(as_string),
        DL_PY_NOARGS_METHOD(as_float_list),
        DL_PY_NOARGS_METHOD(as_int_list),
        DL_PY_NOARGS_METHOD(as_composition),
        DL_PY_NOARGS_METHOD(as_sequence),
        DL_PY_NOARGS_METHOD(as_profiled_color),
        DL_PY_NOARGS_METHOD(as_profiled_color_list),
        DL_PY_NOARGS_METHOD(as_vector2i),
        DL_PY_NOARGS_METHOD(as_vector2f),
        DL_PY_NOARGS_METHOD(as_vector3f),
        DL_PY_NOARGS_METHOD(as_rgba_color),
        DL_PY_NOARGS_METHOD(as_lmsa_color),
        DL_PY_NOARGS_METHOD(as_ok_lab_a),
        DL_PY_NOARGS_METHOD(as_bounds2f),
        DL_PY_NOARGS_METHOD(as_bounds2i),
        DL_PY_NOARGS_METHOD(as_bounds2i_list),
        {nullptr, nullptr, 0, nullptr},
};

#undef DL_PY_NOARGS_METHOD

PyType_Slot type_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyType>)},
        {Py_tp_methods, type_methods},
        {Py_tp_doc, const_cast<char*>("The result of executing a graph node.")},
        {0, nullptr},
};

// No Py_tp_new slot and DISALLOW_INSTANTIATION together mean that Type objects are made from C++
// through new_type, so `value` is constructed before any method can read it.
PyType_Spec type_spec = {
        "builtins.Type",
        sizeof(PyType),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        type_slots,
};

// Null until type_type first succeeds in building the class.
PyTypeObject* g_type_type = nullptr;

// ---------------------------------------------------------------------------
// TypeDefinition

const TypeDefinition& definition_of(PyObject* self) { return reinterpret_cast<PyTypeDefinition*>(self)->value; }

const char* const kFromNameParams[] = {"name"};
const ArgSpec kFromNameSpec = {"TypeDefinition.from_name", kFromNameParams, 1};

// Looks a definition up by its exact name. As a static method it receives no instance, which is
// why the first parameter is unnamed and unused.
PyObject* type_definition_from_name(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(kFromNameSpec, args, kwargs, bound)) return nullptr;
        // The type is checked first so that a wrong argument gets the module's own conversion
        // message. Subclasses of str pass this check too.
        if (!PyUnicode_Check(bound[0])) {
            raise_conversion_error("name", bound[0], "str");
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(bound[0], &size);
        // Encoding fails for a str with lone surrogates, which UTF-8 cannot represent; the
        // exception is already set.
        if (!text) return nullptr;
        // The UTF-8 buffer belongs to the str object, so it is copied. Passing the length keeps
        // any embedded NUL characters in the name instead of cutting it short there.
        std::string name(text, static_cast<std::size_t>(size));
        std::optional<TypeDefinition> found = manifest().type_definition_with_name(name);
        if (!found) return raise_error(Error::UnknownTypeDefinition(name));
        // `found` is a local copy, so its definition can be moved into the new object without
        // touching the manifest.
        return new_type_definition(std::move(*found));
    });
}

const char* const kFromIdParams[] = {"type_id"};
const ArgSpec kFromIdSpec = {"TypeDefinition.from_id", kFromIdParams, 1};

// Static like from_name, but looks up by number. An argument that does not convert to an unsigned
// 64-bit integer fails in extract_u64, before the manifest is consulted.
PyObject* type_definition_from_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(kFromIdSpec, args, kwargs, bound)) return nullptr;
        std::uint64_t id = 0;
        if (!extract_u64(bound[0], "type_id", id)) return nullptr;
        std::optional<TypeDefinition> found = manifest().type_definition_with_id(id);
        if (!found) {
            // An unknown ID of 42 raises RuntimeError with "Unknown type definition ID: 42".
            std::string text = "Unknown type definition ID: " + std::to_string(id);
            PyObject* message = string_to_py(text);
            // If the message itself cannot be made, the exception from that failure stays pending
            // and is what the caller sees. Otherwise PyErr_SetObject takes its own reference, so
            // the local one is dropped.
            if (message) {
                PyErr_SetObject(PyExc_RuntimeError, message);
                Py_DECREF(message);
            }
            return nullptr;
        }
        return new_type_definition(std::move(*found));
    });
}

// The unsigned conversion matters for IDs of 2^63 and above, which a signed one would show as
// negative numbers.
PyObject* type_definition_type_id(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(definition_of(self).type_id);
}
PyObject* type_definition_name(PyObject* self, void*) { return string_to_py(definition_of(self).name); }
PyObject* type_definition_display_name(PyObject* self, void*) { return string_to_py(definition_of(self).display_name); }
PyObject* type_definition_description(PyObject* self, void*) { return string_to_py(definition_of(self).description); }

// METH_STATIC makes both entries callable on the class, as in TypeDefinition.from_id(7). That is
// needed because the class cannot be instantiated from Python.
PyMethodDef type_definition_methods[] = {
        {"from_name", as_cfunction(type_definition_from_name), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
         "from_name(name)\n--\n\n"},
        {"from_id", as_cfunction(type_definition_from_id), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
         "from_id(type_id)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter slot: without a setter, assigning to the attribute
// raises AttributeError. The two last fields are the docstring and the closure, which the getters
// ignore.
PyGetSetDef type_definition_getset[] = {
        {"type_id", type_definition_type_id, nullptr, nullptr, nullptr},
        {"name", type_definition_name, nullptr, nullptr, nullptr},
        {"display_name", type_definition_display_name, nullptr, nullptr, nullptr},
        {"description", type_definition_description, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot type_definition_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyTypeDefinition>)},
        {Py_tp_methods, type_definition_methods},
        {Py_tp_getset, type_definition_getset},
        {0, nullptr},
};

PyType_Spec type_definition_spec = {
        "builtins.TypeDefinition",
        sizeof(PyTypeDefinition),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        type_definition_slots,
};

PyTypeObject* g_type_definition_type = nullptr;

// ---------------------------------------------------------------------------
// Bounds and Bounds2i

struct Bounds2fFields {
    double x, y, width, height;
};
// Holds a size instead of a maximum corner. A width or height can be negative, either because max
// lies below min or because the difference wrapped.
struct Bounds2iFields {
    std::int32_t x, y, width, height;
};
// The fields sit under a single member called `value` so that new_instance and dealloc_instance
// work here as for the other classes.
struct PyBounds2f {
    PyObject_HEAD Bounds2fFields value;
};
struct PyBounds2i {
    PyObject_HEAD Bounds2iFields value;
};

// The shortest decimal text that reads back as the same double (fewest significant
// digits), written positionally: no exponent, no fractional part for integral values,
// zeros after the significant digits of large values; "NaN", "inf", "-inf", "-0".
std::string positional(double v) {
    // Handled before formatting because the digit handling below expects a mantissa and an
    // exponent. The sign of a NaN is not shown.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision argument, to_chars writes the shortest digits that read back exactly. In
    // scientific form that is at most 24 characters for a double, so the 64-byte buffer is large
    // enough.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(v);
    // buffer holds "[-]d[.ddd]e[+-]xx": the significant digits and the decimal exponent.
    std::string text(buffer, end);
    // The sign is written first and skipped, so the rest works on bare digits. Negative zero
    // arrives as "-0e+00" and leaves as "-0".
    std::string out;
    std::size_t pos = 0;
    if (text[0] == '-') {
        out += '-';
        pos = 1;
    }
    const std::size_t e = text.find('e');
    // The significant digits without their point: "1.225e+01" gives "1225".
    std::string digits;
    for (std::size_t i = pos; i < e; ++i) {
        if (text[i] != '.') digits += text[i];
    }
    // std::stoi accepts the leading sign and zeros, so "+03" reads as 3 and "-02" as -2.
    const int exponent = std::stoi(text.substr(e + 1));
    // The value is 0.digits times 10^(exponent + 1).
    const int point = exponent + 1;
    // Values below 1 in magnitude, apart from zero. 0.05 arrives as "5e-02": digits "5" and point
    // -1, so one zero follows "0." and the result is "0.05". For 0.5 the point is 0 and no zero is
    // added.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // Integral values. 1500 arrives as "1.5e+03": digits "15" and point 4, so two zeros are
        // appended. Zero has digit "0" and point 1 and comes out as plain "0".
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls inside the digits: 12.25 has digits "1225" and point 2, which gives "12"
        // and "25" around the dot.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The reference points into the Python object, so it is valid only while the caller keeps `self`
// alive.
const Bounds2fFields& bounds2f_of(PyObject* self) { return reinterpret_cast<PyBounds2f*>(self)->value; }
const Bounds2iFields& bounds2i_of(PyObject* self) { return reinterpret_cast<PyBounds2i*>(self)->value; }

// Integral sizes print without ".0", unlike Python's own float repr: a box at the origin might
// read "Bounds(x=0, y=0, width=1500, height=0.5)".
PyObject* bounds_repr(PyObject* self) {
    return guarded([&] {
        const Bounds2fFields& b = bounds2f_of(self);
        return string_to_py("Bounds(x=" + positional(b.x) + ", y=" + positional(b.y) +
                            ", width=" + positional(b.width) + ", height=" + positional(b.height) + ")");
    });
}
PyObject* bounds2i_repr(PyObject* self) {
    return guarded([&] {
        const Bounds2iFields& b = bounds2i_of(self);
        return string_to_py("Bounds2i(x=" + std::to_string(b.x) + ", y=" + std::to_string(b.y) +
                            ", width=" + std::to_string(b.width) + ", height=" + std::to_string(b.height) + ")");
    });
}

// The getters create a new Python number on each access; the object itself stores plain C++
// fields.
PyObject* bounds_x(PyObject* self, void*) { return PyFloat_FromDouble(bounds2f_of(self).x); }
PyObject* bounds_y(PyObject* self, void*) { return PyFloat_FromDouble(bounds2f_of(self).y); }
PyObject* bounds_width(PyObject* self, void*) { return PyFloat_FromDouble(bounds2f_of(self).width); }
PyObject* bounds_height(PyObject* self, void*) { return PyFloat_FromDouble(bounds2f_of(self).height); }
PyObject* bounds2i_x(PyObject* self, void*) { return PyLong_FromLong(bounds2i_of(self).x); }
PyObject* bounds2i_y(PyObject* self, void*) { return PyLong_FromLong(bounds2i_of(self).y); }
PyObject* bounds2i_width(PyObject* self, void*) { return PyLong_FromLong(bounds2i_of(self).width); }
PyObject* bounds2i_height(PyObject* self, void*) { return PyLong_FromLong(bounds2i_of(self).height); }

// Getters only, so a Bounds cannot be changed from Python after it is made. Bounds2i below follows
// the same pattern.
PyGetSetDef bounds_getset[] = {
        {"x", bounds_x, nullptr, nullptr, nullptr},         {"y", bounds_y, nullptr, nullptr, nullptr},
        {"width", bounds_width, nullptr, nullptr, nullptr}, {"height", bounds_height, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef bounds2i_getset[] = {
        {"x", bounds2i_x, nullptr, nullptr, nullptr},         {"y", bounds2i_y, nullptr, nullptr, nullptr},
        {"width", bounds2i_width, nullptr, nullptr, nullptr}, {"height", bounds2i_height, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_repr also serves str(), since the class defines no Py_tp_str slot. There is no comparison
// slot either, so == on two Bounds compares identity, not fields.
PyType_Slot bounds_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyBounds2f>)},
        {Py_tp_getset, bounds_getset},
        {Py_tp_repr, reinterpret_cast<void*>(bounds_repr)},
        {0, nullptr},
};
PyType_Slot bounds2i_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyBounds2i>)},
        {Py_tp_getset, bounds2i_getset},
        {Py_tp_repr, reinterpret_cast<void*>(bounds2i_repr)},
        {0, nullptr},
};

PyType_Spec bounds_spec = {
        "builtins.Bounds",
        sizeof(PyBounds2f),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        bounds_slots,
};
// The basic size has to be that of PyBounds2i, since the allocator reserves exactly this much for
// the header and the fields together.
PyType_Spec bounds2i_spec = {
        "builtins.Bounds2i",
        sizeof(PyBounds2i),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        bounds2i_slots,
};

PyTypeObject* g_bounds_type = nullptr;
PyTypeObject* g_bounds2i_type = nullptr;

}  // namespace

// Returns a borrowed pointer to the cached class. A failed build leaves the cache null, so a later
// call tries again.
PyTypeObject* type_type() {
    if (!g_type_type) g_type_type = make_class(&type_spec);
    return g_type_type;
}
// `value` is taken by value and moved into the object after allocation; if that fails, it is
// destroyed when this function returns.
PyObject* new_type(Type value) { return new_instance<PyType>(type_type(), std::move(value)); }

PyTypeObject* type_definition_type() {
    if (!g_type_definition_type) g_type_definition_type = make_class(&type_definition_spec);
    return g_type_definition_type;
}
// from_name and from_id both return through here, so each lookup gives a new Python object, and
// two lookups of one definition are not identical under `is`.
PyObject* new_type_definition(TypeDefinition definition) {
    return new_instance<PyTypeDefinition>(type_definition_type(), std::move(definition));
}

PyTypeObject* bounds_type() {
    if (!g_bounds_type) g_bounds_type = make_class(&bounds_spec);
    return g_bounds_type;
}
PyTypeObject* bounds2i_type() {
    if (!g_bounds2i_type) g_bounds2i_type = make_class(&bounds2i_spec);
    return g_bounds2i_type;
}
// Takes a size, not a second corner; callers holding min and max subtract first, as bounds2f_to_py
// does.
PyObject* new_bounds(double x, double y, double width, double height) {
    // The fields are packed into the struct before the call because new_instance constructs with
    // parentheses, which do not initialise an aggregate member by member before C++20. The brace
    // order must follow the declaration order in Bounds2fFields.
    return new_instance<PyBounds2f>(bounds_type(), Bounds2fFields{x, y, width, height});
}
PyObject* new_bounds2i(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    return new_instance<PyBounds2i>(bounds2i_type(), Bounds2iFields{x, y, width, height});
}

}  // namespace dl::py
