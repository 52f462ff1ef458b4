// A dictionary's entries as the named inputs of user-written shader code.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "color/color_representation.h"
#include "graph/dictionary.h"
#include "graph/type.h"
#include "image/custom_shader_input.h"
#include "image/image_recipe.h"
#include "image/shaders/user_code.h"
#include "image/profiled_color.h"
#include "kit/collections/persistent_hash_map.h"
#include "gpu/context.h"

namespace dl {

namespace {

using InputType = CustomTransformerShaderInputType;

// Turns one value into its shader input. Plain numbers, vectors and bounds are copied over, while
// colours and compositions are first converted into the representation, and a failed conversion
// returns its error from here. Each accessor is dereferenced unchecked, which relies on the case
// label having matched the value's variant.
Result<InputType> input_of(const Type& value, const Context& context, const ColorRepresentation& representation) {
    switch (value.index()) {
        case TypeIndex::Int: return InputType{InputType::Int{*value.as_int()}};
        case TypeIndex::Float: return InputType{InputType::Float{*value.as_float()}};
        case TypeIndex::Vector2f: {
            const Vector2f v = *value.as_vector2f();
            return InputType{InputType::Vector2f{v.x, v.y}};
        }
        case TypeIndex::Vector2i: {
            const Vector2i v = *value.as_vector2i();
            return InputType{InputType::Vector2i{v.x, v.y}};
        }
        case TypeIndex::Bounds2f: return InputType{InputType::Bounds2f{value.as_bounds2f()->bounds}};
        case TypeIndex::ProfiledColor: {
            const auto color = *value.as_profiled_color();
            DL_TRY_ASSIGN(const ProfiledColor converted,
                          color->convert_to_color_representation(context, representation));
            return InputType{InputType::Vector4f{converted.values()}};
        }
        case TypeIndex::Composition: {
            const auto recipe = *value.as_composition();
            DL_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_color_representation(context, representation));
            return InputType{InputType::ImageRecipe{std::move(converted)}};
        }
        default: return Error::DictionaryUnexpectedType(value.type_definition().name);
    }
}

}  // namespace

// Walks the map once, checking and converting entry by entry, and sorts only when every entry
// succeeded; a single failure discards the inputs gathered so far.
Result<std::vector<CustomTransformerShaderInput>> Dictionary::to_custom_transformer_shader_params(
        const Context& context, const ColorRepresentation& representation) const {
    std::vector<CustomTransformerShaderInput> inputs;
    inputs.reserve(size());
    std::optional<Error> failure;
    map_->for_each([&](const std::string& key, const Type& value) {
        // Later entries are skipped once one has failed, so the first error survives and no
        // further conversion is started.
        if (failure) return;
        // The key becomes a WGSL identifier in the shader: it must be a plain one.
        if (Result<void> named = check_input_name(key); !named.ok()) {
            failure = std::move(named).error();
            // Leaves only the lambda, not the method; the error reaches the caller through failure
            // after the walk.
            return;
        }
        // Runs after the name check, so an entry with both a bad name and an unsupported value
        // reports the name.
        Result<InputType> input = input_of(value, context, representation);
        if (!input.ok()) {
            failure = std::move(input).error();
            return;
        }
        inputs.push_back(CustomTransformerShaderInput{key, std::move(*input)});
    });
    if (failure) return std::move(*failure);
    // Removes the map's key-dependent order, so equal sets of names give the same input order in
    // each process. The comparison is bytewise: "Z" comes before "a", and "a10" before "a2".
    std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return inputs;
}

}  // namespace dl
