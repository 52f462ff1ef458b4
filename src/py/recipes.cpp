// The classes ImageRecipe, MovieRecipe and ProfiledColor: values that need the GPU or
// an external program before they become useful.
//
// Rendering, colour conversion and movie export run through the GPU image engine and
// the movie layer; each method checks its arguments, then raises RuntimeError with the
// system's text when the work fails.
#include "py/module.h"

#include <array>

#include "image/profiled_color.h"
#include "image/files/image_file.h"
#include "image/render_to_image.h"
#include "movie/export.h"
#include "movie/movie_recipe.h"

namespace dl::py {

namespace {

// The one object layout behind all three classes of this file. The header comes first, as the C
// API requires, so a PyObject pointer can be cast to the holder and back.
template <class T>
struct Holder {
    // The member has to be called `value`: new_instance constructs it in place after allocation,
    // and dealloc_instance destroys it by that name. Being a shared pointer, it lets the Python
    // object own the recipe or colour jointly with whoever else holds it, with const access only.
    PyObject_HEAD std::shared_ptr<const T> value;
};
using PyImageRecipe = Holder<ImageRecipe>;
using PyMovieRecipe = Holder<MovieRecipe>;
using PyProfiledColor = Holder<ProfiledColor>;

// ---------------------------------------------------------------------------
// ImageRecipe

const char* const kContextParams[] = {"context"};
// The count has to agree with the name array and with the size of the BoundArguments the method
// uses, because bind_borrowed writes one reference per parameter into an array of that size. The
// qualified function name is what identifies the method in binding errors.
const ArgSpec kToImageBytesSpec = {"ImageRecipe.to_image_bytes", kContextParams, 1};

// Renders the recipe with the given context and returns the PNG file as a Python bytes object.
// Each early return leaves a Python exception pending, and `bound` drops the argument references
// on the way out.
PyObject* image_recipe_to_image_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(kToImageBytesSpec, args, kwargs, bound)) return nullptr;
        const Context* context = nullptr;
        // `context` is only a pointer, so it must not be used after `bound` is gone; here `bound`
        // lives until the lambda returns, which covers the whole render.
        if (!extract_context(bound[0], "context", context)) return nullptr;
        // Blocks with the interpreter lock held, as the rest of the module does.
        const auto& recipe = reinterpret_cast<PyImageRecipe*>(self)->value;
        // Rendered in bands straight into the file: no texture of the whole result.
        Result<ByteBlocks> png = render_to_png_blocking(recipe, *context);
        // The failure is handled before the bytes object exists, so there is nothing to release on
        // this path.
        if (!png.ok()) {
            PyErr_SetString(PyExc_RuntimeError, png.error().to_string().c_str());
            return nullptr;
        }
        // The file moves into the bytes object block by block: never held twice over.
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(png->size()));
        // PyBytes_FromStringAndSize has already set MemoryError here; the rendered blocks are
        // freed with `png`.
        if (bytes == nullptr) return nullptr;
        // The bytes object was created without contents, so its buffer is uninitialised until this
        // call fills it. Writing into a bytes object is allowed only now, while this function
        // holds the sole reference to it.
        png->move_into(reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes)));
        return bytes;
    });
}

// The docstring's "name(...)\n--\n\n" form is what CPython parses into __text_signature__, so
// inspect.signature shows the parameters. Keep its parameter names in step with kContextParams,
// which does the actual binding.
PyMethodDef image_recipe_methods[] = {
        {"to_image_bytes", as_cfunction(image_recipe_to_image_bytes), METH_VARARGS | METH_KEYWORDS,
         "to_image_bytes($self, context)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
};

PyType_Slot image_recipe_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyImageRecipe>)},
        {Py_tp_methods, image_recipe_methods},
        {Py_tp_doc, const_cast<char*>("Wraps image_recipe::ImageRecipe for Python.\nMethods return new PyImageRecipe "
                                      "instances following ImageRecipe's immutable builder pattern.")},
        {0, nullptr},
};

// In a type spec the text before the last dot becomes __module__ and the rest __name__. With
// DISALLOW_INSTANTIATION, Python code cannot create an instance whose `value` was never
// constructed; objects come from new_image_recipe.
PyType_Spec image_recipe_spec = {
        "builtins.ImageRecipe",
        sizeof(PyImageRecipe),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        image_recipe_slots,
};

// Cache for image_recipe_type, null until the class has been built.
PyTypeObject* g_image_recipe_type = nullptr;

// ---------------------------------------------------------------------------
// MovieRecipe

// The duration in seconds: the 32-bit float widened exactly.
PyObject* movie_recipe_duration(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const MovieRecipe& recipe = *reinterpret_cast<PyMovieRecipe*>(self)->value;
        return PyFloat_FromDouble(static_cast<double>(recipe.duration()));
    });
}

// Binding order: bound[0] is the context and bound[1] the frame rate, so reordering these names
// means changing the indices in movie_recipe_export_gif too.
const char* const kExportGifParams[] = {"context", "frame_rate"};
const ArgSpec kExportGifSpec = {"MovieRecipe.export_gif", kExportGifParams, 2};

// Exports the movie as a GIF and returns its contents as bytes. Both arguments are converted
// before any work starts, so a bad frame rate costs no rendering.
PyObject* movie_recipe_export_gif(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        BoundArguments<2> bound;
        if (!bind_arguments(kExportGifSpec, args, kwargs, bound)) return nullptr;
        const Context* context = nullptr;
        if (!extract_context(bound[0], "context", context)) return nullptr;
        std::int32_t frame_rate = 0;
        if (!extract_i32(bound[1], "frame_rate", frame_rate)) return nullptr;
        // The export runs on this thread until the GIF is made; the frames' work runs on
        // the context's pool and the external programs as child processes.
        const Context ctx = *context;
        // The shared recipe is const and may have other owners, so a copy is made and that copy is
        // moved into the export. The Python object keeps its recipe and can be exported again.
        MovieRecipe recipe = *reinterpret_cast<PyMovieRecipe*>(self)->value;
        Result<std::vector<std::uint8_t>> gif = block_on(export_gif(std::move(recipe), ctx, frame_rate));
        // Checked before the export's own result: a pending KeyboardInterrupt wins over both an
        // export error and a finished GIF. Returning bytes with an exception still set would make
        // the interpreter raise SystemError.
        if (interrupted()) return nullptr;
        if (!gif.ok()) return raise_error(gif.error());
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(gif->data()),
                                         static_cast<Py_ssize_t>(gif->size()));
    });
}

PyMethodDef movie_recipe_methods[] = {
        {"duration", movie_recipe_duration, METH_NOARGS, "duration($self)\n--\n\n"},
        {"export_gif", as_cfunction(movie_recipe_export_gif), METH_VARARGS | METH_KEYWORDS,
         "export_gif($self, context, frame_rate)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
};

PyType_Slot movie_recipe_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyMovieRecipe>)},
        {Py_tp_methods, movie_recipe_methods},
        {Py_tp_doc, const_cast<char*>("Wraps movie_recipe::MovieRecipe for Python.")},
        {0, nullptr},
};

PyType_Spec movie_recipe_spec = {
        "builtins.MovieRecipe",
        sizeof(PyMovieRecipe),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        movie_recipe_slots,
};

PyTypeObject* g_movie_recipe_type = nullptr;

// ---------------------------------------------------------------------------
// ProfiledColor

const ArgSpec kToOklabaSpec = {"ProfiledColor.to_oklaba", kContextParams, 1};
// Separate from kToOklabaSpec only so that binding errors name the method that was called; the
// parameters are the same.
const ArgSpec kToXyzaSpec = {"ProfiledColor.to_xyza", kContextParams, 1};

// The colour converted on the CPU into XYZA or OkLabA, as four floats.
PyObject* profiled_color_convert(PyObject* self, const ArgSpec& spec, PyObject* args, PyObject* kwargs, bool to_xyza) {
    // Both public methods end here and differ in `spec` and `to_xyza`, which must be passed as a
    // matching pair.
    return guarded([&]() -> PyObject* {
        BoundArguments<1> bound;
        if (!bind_arguments(spec, args, kwargs, bound)) return nullptr;
        const Context* context = nullptr;
        if (!extract_context(bound[0], "context", context)) return nullptr;
        const ProfiledColor& color = *reinterpret_cast<PyProfiledColor*>(self)->value;
        Result<std::array<float, 4>> values = to_xyza ? color.to_xyza(*context) : color.to_oklaba(*context);
        if (!values.ok()) return raise_error(values.error());
        const std::array<float, 4>& v = *values;
        // The result is a tuple of four Python floats. Widening to double is exact, so a component
        // stored as the float nearest 0.1 shows up in Python as 0.10000000149011612.
        return Py_BuildValue("(dddd)", double(v[0]), double(v[1]), double(v[2]), double(v[3]));
    });
}

PyObject* profiled_color_to_oklaba(PyObject* self, PyObject* args, PyObject* kwargs) {
    return profiled_color_convert(self, kToOklabaSpec, args, kwargs, false);
}
PyObject* profiled_color_to_xyza(PyObject* self, PyObject* args, PyObject* kwargs) {
    return profiled_color_convert(self, kToXyzaSpec, args, kwargs, true);
}

PyMethodDef profiled_color_methods[] = {
        {"to_oklaba", as_cfunction(profiled_color_to_oklaba), METH_VARARGS | METH_KEYWORDS,
         "to_oklaba($self, context)\n--\n\n"},
        {"to_xyza", as_cfunction(profiled_color_to_xyza), METH_VARARGS | METH_KEYWORDS,
         "to_xyza($self, context)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
};

PyType_Slot profiled_color_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyProfiledColor>)},
        {Py_tp_methods, profiled_color_methods},
        {Py_tp_doc, const_cast<char*>("Wraps image_recipe::ProfiledColor for Python.")},
        {0, nullptr},
};

PyType_Spec profiled_color_spec = {
        "builtins.ProfiledColor",
        sizeof(PyProfiledColor),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        profiled_color_slots,
};

PyTypeObject* g_profiled_color_type = nullptr;

}  // namespace

// Builds the class on the first call and returns the cached object afterwards. The pointer is
// borrowed from the cache. If make_class fails, the cache stays null and the next call tries
// again.
PyTypeObject* image_recipe_type() {
    if (!g_image_recipe_type) g_image_recipe_type = make_class(&image_recipe_spec);
    return g_image_recipe_type;
}
PyTypeObject* movie_recipe_type() {
    if (!g_movie_recipe_type) g_movie_recipe_type = make_class(&movie_recipe_spec);
    return g_movie_recipe_type;
}
PyTypeObject* profiled_color_type() {
    if (!g_profiled_color_type) g_profiled_color_type = make_class(&profiled_color_spec);
    return g_profiled_color_type;
}

// `recipe` must not be null, since the methods use it without a test. It is moved into the object
// only once allocation has succeeded; otherwise the parameter releases it on return.
PyObject* new_image_recipe(std::shared_ptr<const ImageRecipe> recipe) {
    return new_instance<PyImageRecipe>(image_recipe_type(), std::move(recipe));
}
// duration and export_gif dereference the pointer directly, so it has to be non-null here as well.
PyObject* new_movie_recipe(std::shared_ptr<const MovieRecipe> recipe) {
    return new_instance<PyMovieRecipe>(movie_recipe_type(), std::move(recipe));
}
PyObject* new_profiled_color(std::shared_ptr<const ProfiledColor> color) {
    return new_instance<PyProfiledColor>(profiled_color_type(), std::move(color));
}

}  // namespace dl::py
