/*
 * Turns named shader inputs into what a render pass needs: a content hash, WGSL declarations with
 * the resources behind them, and helper functions for images. Plain values are copied byte for
 * byte into new uniform buffers; existing buffers and texture views are bound directly, a view
 * being made again where it belongs to another device; an image recipe is rendered first and
 * becomes a texture plus a uniform describing its tiles. The resulting bindings are what
 * collect_extra_wgsl and gpu::entry take. One naming function serves the bindings, the helpers and
 * declared_names, so the three agree.
 */
#include "image/custom_shader_input.h"

#include <cstring>

#include "image/image_recipe.h"
#include "image/render_context.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

using T = CustomTransformerShaderInputType;

using hash_bytes::write_text;

// The id is wider than 64 bits, so it goes in as two words, the low half first; swapping them
// would change every hash that holds an id.
void write_id(XXH3_state_t* state, UniqueId id) {
    hash_bytes::write_u64(state, static_cast<std::uint64_t>(id._internal));
    hash_bytes::write_u64(state, static_cast<std::uint64_t>(id._internal >> 64));
}

// Copies the object's raw memory, so V must be trivially copyable and already laid out as the
// shader expects. An array argument keeps its type: a float[2] gives 8 bytes, not the size of a
// pointer.
template <class V>
std::vector<std::byte> bytes_of(const V& value) {
    std::vector<std::byte> out(sizeof(V));
    std::memcpy(out.data(), &value, sizeof(V));
    return out;
}

// `bytes` must match the WGSL layout of `wgsl_type`, since nothing here compares them. The
// declaration carries no group or binding number and no closing semicolon.
Result<CustomShaderBinding> uniform_binding(RenderContext& rc, const std::string& name, const char* wgsl_type,
                                            const char* label, std::span<const std::byte> bytes) {
    DL_TRY_ASSIGN(TrackedBuffer buffer, create_uniform_buffer(rc.context().device(), label, bytes));
    CustomShaderBinding b;
    b.name = name;
    b.declaration = "var<uniform> " + name + ": " + wgsl_type;
    b.buffer = std::move(buffer);
    return b;
}

// An index past the table falls back to the 2D type instead of reading out of bounds.
const char* texture_type(std::uint32_t dimension) {
    static const char* names[] = {"texture_1d<f32>",   "texture_2d<f32>",         "texture_2d_array<f32>",
                                  "texture_cube<f32>", "texture_cube_array<f32>", "texture_3d<f32>"};
    return dimension < 6 ? names[dimension] : names[1];
}

// The names an image input named `n` declares besides its texture.
struct ImageInputNames {
    std::string tiles;         // its tiles uniform
    std::string load;          // one texel of a layer
    std::string texture_load;  // one texel at an origin position
    std::string sample;        // bilinear
};

// For an input named "mask" this gives "mask_tiles", "_loadMask", "_textureLoadMask" and
// "sampleMask".
ImageInputNames image_input_names(const std::string& n) {
    const std::string c = capitalize_first(n);
    return {n + "_tiles", "_load" + c, "_textureLoad" + c, "sample" + c};
}

// Writes the WGSL that lets a shader read a tiled image as if it were one texture. `array` must
// match the declared texture type, because textureLoad takes a layer only for an array; without
// one the generated function ignores its layer argument.
std::string image_helpers(const std::string& n, bool array) {
    const ImageInputNames names = image_input_names(n);
    const std::string load = array ? "textureLoad(" + n + ", pos, layer, 0)" : "textureLoad(" + n + ", pos, 0)";
    std::string s;
    s += "fn " + names.load + "(pos: vec2<i32>, layer: i32) -> vec4<f32> {\n    return " + load + ";\n}\n";
    s += "fn " + names.texture_load + "(position: vec2<i32>) -> vec4<f32> {\n";
    // The first tile whose rectangle holds the position wins. Rectangles include their origin and
    // exclude their far edge, so adjoining tiles never both claim a texel.
    s += "    for (var i: u32 = 0u; i < " + names.tiles + ".tile_count; i = i + 1u) {\n";
    s += "        let tile = " + names.tiles + ".tiles[i];\n";
    s += "        if (position.x >= tile.origin_x && position.y >= tile.origin_y &&\n";
    s += "            position.x < tile.origin_x + tile.width && position.y < tile.origin_y + tile.height) {\n";
    // Moves from image to texture coordinates. With a tile origin of (256, 0) and a texture start
    // of (2, 2), position (260, 5) reads texel (6, 7).
    s += "            let p = position - vec2<i32>(tile.origin_x, tile.origin_y) + "
         "vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));\n";
    s += "            return " + names.load + "(p, i32(tile.layer));\n";
    // A position in no tile reads as transparent black, so bilinear samples fade out across the
    // image's border.
    s += "        }\n    }\n    return vec4<f32>(0.0, 0.0, 0.0, 0.0);\n}\n";
    s += "fn " + names.sample + "(position: vec2<f32>) -> vec4<f32> {\n";
    // Texel centres lie at half coordinates. For x = 10.75, p is 10.25, which weights texel 10 by
    // 0.75 and texel 11 by 0.25; at x = 10.5 texel 10 is read alone.
    s += "    let p = position - vec2<f32>(0.5, 0.5);\n";
    s += "    let base = floor(p);\n    let f = p - base;\n    let i = vec2<i32>(base);\n";
    // Each of the four neighbours looks up its own tile, so a sample on a seam blends texels from
    // both sides, even when they lie in different layers.
    s += "    let a = " + names.texture_load + "(i);\n";
    s += "    let b = " + names.texture_load + "(i + vec2<i32>(1, 0));\n";
    s += "    let d = " + names.texture_load + "(i + vec2<i32>(0, 1));\n";
    s += "    let e = " + names.texture_load + "(i + vec2<i32>(1, 1));\n";
    s += "    return mix(mix(a, b, f.x), mix(d, e, f.x), f.y);\n}";
    return s;
}

}  // namespace

std::string capitalize_first(const std::string& text) {
    std::string out = text;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    return out;
}

// The variant index goes in before the value, so an Int 0 and a Float 0 differ although their
// bytes are the same. Reordering the variant's alternatives changes the hashes.
void CustomTransformerShaderInput::hash(XXH3_state_t* state) const {
    write_text(state, name);
    hash_bytes::write_u64(state, type.value.index());
    std::visit(
            [state](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, T::Int>) {
                    hash_bytes::write_i32(state, v.value);
                } else if constexpr (std::is_same_v<V, T::Float>) {
                    hash_bytes::write_f32(state, v.value);
                } else if constexpr (std::is_same_v<V, T::Vector2f>) {
                    hash_bytes::write_f32(state, v.x);
                    hash_bytes::write_f32(state, v.y);
                } else if constexpr (std::is_same_v<V, T::Vector2i>) {
                    // This fixed component count is written for Vector2i but not for Vector2f;
                    // dropping it would change existing hashes.
                    hash_bytes::write_u64(state, 2);
                    hash_bytes::write_i32(state, v.x);
                    hash_bytes::write_i32(state, v.y);
                } else if constexpr (std::is_same_v<V, T::Bounds2f>) {
                    for (float f : {v.bounds.min.x, v.bounds.min.y, v.bounds.max.x, v.bounds.max.y}) {
                        hash_bytes::write_f32(state, f);
                    }
                } else if constexpr (std::is_same_v<V, T::Vector4f>) {
                    for (float f : v.values) hash_bytes::write_f32(state, f);
                } else if constexpr (std::is_same_v<V, T::Matrix4x4>) {
                    for (float f : v.values) hash_bytes::write_f32(state, f);
                } else if constexpr (std::is_same_v<V, T::Vector4fArray>) {
                    for (const auto& item : v.values) {
                        for (float f : item) hash_bytes::write_f32(state, f);
                    }
                } else if constexpr (std::is_same_v<V, T::Buffer>) {
                    // A buffer is known by its id and type text, not by its contents: changed
                    // contents need a new id to give a new hash.
                    write_id(state, v.id);
                    write_text(state, v.type_text);
                } else if constexpr (std::is_same_v<V, T::Texture>) {
                    // The device and `remake` stay out of the hash, so the same content hashes
                    // alike whichever device holds it.
                    write_id(state, v.id);
                    hash_bytes::write_u64(state, v.view_dimension);
                } else {
                    hash_bytes::write_u64(state, v.recipe ? v.recipe->hash() : 0);
                }
            },
            type.value);
}

// The count goes first, so that the end of the list is marked off from whatever is hashed next.
// The order of the inputs matters.
void hash_inputs(XXH3_state_t* state, const std::vector<CustomTransformerShaderInput>& inputs) {
    hash_bytes::write_u64(state, inputs.size());
    for (const auto& input : inputs) input.hash(state);
}

Result<std::vector<CustomShaderBinding>> CustomTransformerShaderInput::to_binding(RenderContext& rc) const {
    std::vector<CustomShaderBinding> out;
    // Wraps a single uniform's result as the whole answer. It moves `out` away, so it may run once
    // per call; the explicit move is needed because a captured variable would otherwise be copied
    // on return.
    auto one = [&](Result<CustomShaderBinding> b) -> Result<std::vector<CustomShaderBinding>> {
        if (!b.ok()) return std::move(b).error();
        out.push_back(std::move(b).value());
        return std::move(out);
    };
    const auto& v = type.value;
    if (const auto* i = std::get_if<T::Int>(&v)) {
        return one(uniform_binding(rc, name, "i32", "User Defined Shader Int Input", bytes_of(i->value)));
    }
    if (const auto* f = std::get_if<T::Float>(&v)) {
        return one(uniform_binding(rc, name, "f32", "User Defined Shader Float Input", bytes_of(f->value)));
    }
    if (const auto* p = std::get_if<T::Vector2f>(&v)) {
        const float data[2] = {p->x, p->y};
        return one(uniform_binding(rc, name, "vec2<f32>", "User Defined Shader Vector2f Input", bytes_of(data)));
    }
    if (const auto* p = std::get_if<T::Vector2i>(&v)) {
        const std::int32_t data[2] = {p->x, p->y};
        return one(uniform_binding(rc, name, "vec2<i32>", "User Defined Shader Vector2i Input", bytes_of(data)));
    }
    if (const auto* b = std::get_if<T::Bounds2f>(&v)) {
        // In the shader, xy is the minimum corner and zw the maximum.
        const float data[4] = {b->bounds.min.x, b->bounds.min.y, b->bounds.max.x, b->bounds.max.y};
        return one(uniform_binding(rc, name, "vec4<f32>", "User Defined Shader Bounds2f Input", bytes_of(data)));
    }
    if (const auto* c = std::get_if<T::Vector4f>(&v)) {
        return one(uniform_binding(rc, name, "vec4<f32>", "User Defined Shader Vector4f Input", bytes_of(c->values)));
    }
    // The values are stored row by row but WGSL reads a mat4x4 column by column, so the first row
    // arrives as column m[0]. A shader applies the matrix as written with `v * m`, not `m * v`.
    if (const auto* m = std::get_if<T::Matrix4x4>(&v)) {
        return one(
                uniform_binding(rc, name, "mat4x4<f32>", "User Defined Shader Matrix4x4 Input", bytes_of(m->values)));
    }
    if (const auto* a = std::get_if<T::Vector4fArray>(&v)) {
        // A 65th colour would be written at byte 1024, on top of the count.
        if (a->values.size() > 64) {
            return Error::InternalUnexpected("Vector4fArray input has " + std::to_string(a->values.size()) +
                                             " values, but the maximum supported is 64");
        }
        // 64 colours of 16 bytes take 1024 bytes, the count 4 more, and padding rounds the total
        // up to a multiple of 16: 1040. Three colours fill bytes 0 to 47, the other slots stay
        // zero, and the 3 is stored at byte 1024.
        std::vector<std::byte> data(1040, std::byte{0});
        for (std::size_t k = 0; k < a->values.size(); ++k) std::memcpy(data.data() + 16 * k, a->values[k].data(), 16);
        const std::uint32_t count = std::uint32_t(a->values.size());
        std::memcpy(data.data() + 1024, &count, 4);
        return one(uniform_binding(rc, name, "_DlVector4fArray", "User Defined Shader Vector4fArray Input", data));
    }
    if (const auto* b = std::get_if<T::Buffer>(&v)) {
        // A buffer has no `remake`, so unlike a texture it cannot be made again for another
        // device.
        DL_TRY(rc.context().check_device(b->device, "a shader's buffer input"));
        CustomShaderBinding binding;
        binding.name = name;
        binding.declaration = "var<uniform> " + name + ": " + b->type_text;
        binding.buffer = b->buffer;
        out.push_back(std::move(binding));
        return out;
    }
    if (const auto* t = std::get_if<T::Texture>(&v)) {
        CustomShaderBinding binding;
        binding.name = name;
        binding.declaration = "var " + name + ": " + texture_type(t->view_dimension);
        binding.view = t->view;
        // A view whose device is unknown (0) or is this context's own is bound as it stands.
        if (t->device != 0 && t->device != rc.context().device().identity()) {
            // Made with another Context's device: the same content made again for this one.
            if (!t->remake) DL_TRY(rc.context().check_device(t->device, "a shader's texture input"));
            DL_TRY_ASSIGN(gpu::TextureView view, t->remake(rc.context()));
            binding.view = std::make_shared<const gpu::TextureView>(std::move(view));
        }
        out.push_back(std::move(binding));
        return out;
    }
    // Only the image alternative is left here. A new alternative needs its own branch above, or
    // std::get throws.
    const auto& image = std::get<T::ImageRecipe>(v);
    DL_TRY_ASSIGN(std::optional<TiledTexture> rendered, image.recipe->execute_to_tiled_texture(rc));
    if (!rendered)
        return Error::InternalUnexpected("Tiled texture expected to have output for shader input image recipe");
    // This one flag sets the view's dimension, the declared type and the form of the load helper;
    // all three have to agree for the shader to be valid.
    const bool array = rendered->texture()->layers() > 1;
    WGPUTextureViewDescriptor desc = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
    desc.dimension = array ? WGPUTextureViewDimension_2DArray : WGPUTextureViewDimension_2D;
    DL_TRY_ASSIGN(gpu::TextureView view,
                  rc.context().device().create_texture_view(rendered->texture()->texture(), &desc));
    // The bindings are used after this function returns, so the rendered texture and its tiles
    // buffer are handed to the context to outlive the local `rendered`.
    rc.keep_until_submitted(*rendered);
    CustomShaderBinding tex;
    tex.name = name;
    tex.declaration = "var " + name + ": " + (array ? "texture_2d_array<f32>" : "texture_2d<f32>");
    tex.view = std::make_shared<const gpu::TextureView>(std::move(view));
    CustomShaderBinding tiles;
    tiles.name = image_input_names(name).tiles;
    tiles.declaration = "var<uniform> " + tiles.name + ": TilesUniform";
    tiles.buffer = rendered->tiles_buffer();
    // The helpers travel with the tiles uniform they read, and are written once per image input.
    // TilesUniform itself has to be declared elsewhere in the shader.
    tiles.extra_wgsl = image_helpers(name, array);
    out.push_back(std::move(tex));
    out.push_back(std::move(tiles));
    return out;
}

// Works from the name and variant alone, without rendering. A helper added to image_helpers has to
// be listed here too.
std::vector<std::string> CustomTransformerShaderInput::declared_names() const {
    if (!std::holds_alternative<CustomTransformerShaderInputType::ImageRecipe>(type.value)) return {name};
    ImageInputNames names = image_input_names(name);
    return {name, std::move(names.tiles), std::move(names.load), std::move(names.texture_load),
            std::move(names.sample)};
}

// The line feed after each piece keeps functions apart, as the text from image_helpers ends at its
// closing brace.
std::optional<std::string> collect_extra_wgsl(const std::vector<CustomShaderBinding>& bindings) {
    std::optional<std::string> out;
    for (const auto& b : bindings) {
        if (!b.extra_wgsl) continue;
        if (!out) out.emplace();
        *out += *b.extra_wgsl;
        *out += "\n";
    }
    return out;
}

namespace gpu {

// The calls below go to the overloads for a buffer and a view. A texture input holding a null view
// passes through to_binding and is refused here.
Result<WGPUBindGroupEntry> entry(std::uint32_t binding, const CustomShaderBinding& b) {
    if (b.buffer) return entry(binding, *b.buffer);
    if (b.view) return entry(binding, *b.view);
    return Error::InternalUnexpected("shader input '" + b.name + "' has no resource to bind");
}

}  // namespace gpu

}  // namespace dl
