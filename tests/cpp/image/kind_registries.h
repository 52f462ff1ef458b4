#pragma once
// What the test files that hold a registry of the kinds table (image/image_ops.def) say
// of each kind, for the test that walks the table (kind_registries_test.cpp).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "image/recipe_types.h"

namespace dl::test {

// How many builders of `kind` banded_recipes_test.cpp holds (its kind_builders()).
std::size_t band_recipe_builder_count(ImageRecipeKind kind);

// One shader parameter record's line in shader_keys_test.cpp: its name, whether it has a
// row in image/shaders/shader_templates.def, the templates its base record and its
// changes render (by the row), its field count, its one-field changes, and the check
// that each change gives another pipeline key.
struct ShaderRecordKeys {
    std::string record;
    bool has_row = false;
    std::vector<std::string> templates;
    std::size_t fields = 0;
    std::size_t changes = 0;
    std::function<void()> expect_distinct_keys;
};

// The records a kind's passes render with, as shader_keys_test.cpp lists them.
struct KindShaderKeys {
    ImageRecipeKind kind;
    std::vector<ShaderRecordKeys> records;
};
const std::vector<KindShaderKeys>& kind_shader_keys();

}  // namespace dl::test
