#pragma once
// Named values handed to user-written and built-in WGSL (custom shader passes, the
// painter's fills and brushes): numbers, vectors, bounds, colours, matrices, arrays of up
// to 64 colours, pre-existing GPU buffers or texture views, and whole images as recipes.
// Each becomes one or more bindings when a pass is built.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "image/textures/tracked_buffer.h"
#include "image/recipe_types.h"
#include "gpu/gpu.h"
#include "kit/result.h"
#include "kit/unique_id.h"
#include "linalg/bounds.h"
#include "linalg/tuple.h"

namespace dl {

class Context;
class RenderContext;

// The value of one input; the variant index enters the hash.
struct CustomTransformerShaderInputType {
    struct Int {
        std::int32_t value = 0;
    };
    struct Float {
        float value = 0;
    };
    struct Vector2f {
        float x = 0, y = 0;
    };
    struct Vector2i {
        std::int32_t x = 0, y = 0;
    };
    struct Bounds2f {
        dl::Bounds2f bounds;
    };
    struct Vector4f {
        std::array<float, 4> values{};
    };
    // Sixteen values row by row.
    struct Matrix4x4 {
        std::array<float, 16> values{};
    };
    struct Vector4fArray {
        std::vector<std::array<float, 4>> values;
    };
    // A pre-existing uniform buffer and the WGSL type text of its contents, made on the
    // device of identity `device` (gpu::Device::identity; 0: unknown).
    struct Buffer {
        TrackedBuffer buffer;
        UniqueId id;
        std::string type_text;
        std::uint64_t device = 0;
    };
    // A pre-existing texture view; the dimension index follows WGSL's order (1d, 2d,
    // 2d array, cube, cube array, 3d). The view was made on the device of identity
    // `device` (0: unknown); `remake`, when set, makes a view of the same content for
    // another Context (a render with a Context of another device uses it).
    struct Texture {
        std::shared_ptr<const gpu::TextureView> view;
        UniqueId id;
        std::uint32_t view_dimension = 1;
        std::uint64_t device = 0;
        std::function<Result<gpu::TextureView>(const Context&)> remake;
    };
    struct ImageRecipe {
        ImageRecipeRef recipe;
    };

    using Variant = std::variant<Int, Float, Vector2f, Vector2i, Bounds2f, Vector4f, Matrix4x4, Vector4fArray, Buffer,
                                 Texture, ImageRecipe>;
    Variant value;
};

// What a pass binds for one declaration: a whole uniform buffer or a texture view.
struct CustomShaderBinding {
    std::string name;
    std::string declaration;
    std::optional<std::string> extra_wgsl;
    std::optional<TrackedBuffer> buffer;
    std::shared_ptr<const gpu::TextureView> view;
};

namespace gpu {
// The entry of a user shader's binding: its buffer, else its view; InternalUnexpected
// ("shader input '<name>' has no resource to bind") when it has neither.
Result<WGPUBindGroupEntry> entry(std::uint32_t binding, const CustomShaderBinding& b);
}  // namespace gpu

struct CustomTransformerShaderInput {
    std::string name;
    CustomTransformerShaderInputType type;

    static CustomTransformerShaderInput vector4f(std::string name, std::array<float, 4> values) {
        return {std::move(name), {CustomTransformerShaderInputType::Vector4f{values}}};
    }
    static CustomTransformerShaderInput float_input(std::string name, float value) {
        return {std::move(name), {CustomTransformerShaderInputType::Float{value}}};
    }
    // An i32 uniform.
    static CustomTransformerShaderInput int_input(std::string name, std::int32_t value) {
        return {std::move(name), {CustomTransformerShaderInputType::Int{value}}};
    }

    // The name (bytes, then 0xFF), the variant index as u64, then the value's bytes.
    void hash(XXH3_state_t* state) const;

    // The bindings of this input, in order: one for every variant but an image, which
    // gives its texture view and its tiles buffer (with the sampling helpers).
    Result<std::vector<CustomShaderBinding>> to_binding(RenderContext& render_context) const;
    // The names its bindings declare in a shader: its own, and for an image "{name}_tiles"
    // and its helpers "_load{Name}", "_textureLoad{Name}" and "sample{Name}".
    std::vector<std::string> declared_names() const;
};

// A list of inputs into a recipe's hash: its length as u64, then each input's hash.
void hash_inputs(XXH3_state_t* state, const std::vector<CustomTransformerShaderInput>& inputs);

// The extra WGSL of the bindings that carry some, each followed by a line feed; none
// when no binding has any.
std::optional<std::string> collect_extra_wgsl(const std::vector<CustomShaderBinding>& bindings);

// The first character upper-cased (ASCII letters; others unchanged), the rest kept.
std::string capitalize_first(const std::string& text);

}  // namespace dl
