// Every kind of the kinds table (src/image/image_ops.def) in every registry of the tests
// that a kind joins, each kind that misses one named once, with each file it misses and
// what to add there:
// - its builders in tests/cpp/image/banded_recipes_test.cpp (which write every kind in
//   bands and crop it against the whole render);
// - its line in tests/cpp/image/shader_keys_test.cpp, which names the shader parameter
//   records made for its passes and changes each field of each: every record there has a
//   row in src/image/shaders/shader_templates.def and no fewer changes than fields, and
//   every template its row renders has a case in the template fixture
//   (tools/gen_template_fixture.py, tests/cpp/image/fixtures/template_cases.json); every
//   row of that table is under a kind there.
// The other registries check themselves when the build compiles them: a record made into
// a recipe without its line in the kinds table, a record rendered without a row in the
// template table, and a row without cases_of<Record>() in
// tests/cpp/image/shader_pipelines_test.cpp each fail to compile with what to add. A
// kind's node is the graph's: catalogue/catalogue.toml and the count in
// tests/cpp/graph/catalogue_test.cpp, checked by test_graph.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/recipe_types.h"
#include "kind_registries.h"

namespace dl {
namespace {

// The kinds of the kinds table, by name.
struct NamedKind {
    ImageRecipeKind kind;
    std::string_view name;
};
constexpr NamedKind kNamedKinds[] = {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) {ImageRecipeKind::Kind, #Kind},
#include "image/image_ops.def"
#undef DL_IMAGE_OP
};

// The rows of the template table, by record.
constexpr std::string_view kTemplateTableRecords[] = {
#define DL_SHADER_TEMPLATE(Record, source, file, code, pipeline) #Record,
#include "image/shaders/shader_templates.def"
#undef DL_SHADER_TEMPLATE
};

// The templates the template fixture's cases render.
std::set<std::string, std::less<>> fixture_templates() {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/image/fixtures/template_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json fixture = nlohmann::json::parse(text.str());
    std::set<std::string, std::less<>> templates;
    for (const auto& c : fixture.at("shader_renders")) {
        templates.insert(c.at("render").get<std::string>());
    }
    return templates;
}

// What `kind` misses, one line for each registry, with what to add there.
std::vector<std::string> missing_of(const NamedKind& named, const test::KindShaderKeys* keys,
                                    const std::set<std::string, std::less<>>& fixture) {
    const ImageRecipeKind kind = named.kind;
    const std::string name(named.name);
    std::vector<std::string> missing;
    if (test::band_recipe_builder_count(kind) == 0) {
        missing.push_back("tests/cpp/image/banded_recipes_test.cpp has no builder of it: add {ImageRecipeKind::" +
                          name + ", {builders}} to kind_builders(), each building a recipe that holds a " + name +
                          " over its input (beside it, for a leaf)");
    }
    if (keys == nullptr) {
        missing.push_back("tests/cpp/image/shader_keys_test.cpp has no line of it: add {ImageRecipeKind::" + name +
                          ", {DL_RECORD_KEYS(Record, base record, {one change of each field})}} to "
                          "kind_shader_keys(), one DL_RECORD_KEYS for each shader parameter record made for its "
                          "passes ({ImageRecipeKind::" +
                          name + ", {}} when they render with none)");
        return missing;
    }
    for (const test::ShaderRecordKeys& record : keys->records) {
        if (!record.has_row) {
            missing.push_back("src/image/shaders/shader_templates.def has no row of its shader " + record.record +
                              ": add DL_SHADER_TEMPLATE(" + record.record +
                              ", source function, template file, code, pipeline)");
        }
        for (const std::string& file : record.templates) {
            if (!fixture.contains(file)) {
                missing.push_back("tools/gen_template_fixture.py has no case of " + file + ", which its shader " +
                                  record.record + " renders: add (\"<case name>\", \"" + file +
                                  "\", {context}) to SHADER_CASES, then run python3 tools/gen_template_fixture.py "
                                  "(it writes tests/cpp/image/fixtures/template_cases.json)");
            }
        }
        if (record.changes < record.fields) {
            missing.push_back("tests/cpp/image/shader_keys_test.cpp changes " + std::to_string(record.changes) +
                              " of the " + std::to_string(record.fields) + " fields of its shader " + record.record +
                              ": add to its DL_RECORD_KEYS a change of each field, and static_assert(field_count<" +
                              record.record + ">() == " + std::to_string(record.fields) + ") above");
        }
    }
    return missing;
}

TEST(KindRegistries, EveryKindOfTheKindsTableIsInEveryRegistry) {
    const auto fixture = fixture_templates();
    ASSERT_EQ(std::size(kNamedKinds), kImageRecipeKindCount);
    std::map<ImageRecipeKind, const test::KindShaderKeys*> keys;
    for (const test::KindShaderKeys& line : test::kind_shader_keys()) {
        EXPECT_TRUE(keys.emplace(line.kind, &line).second)
                << "tests/cpp/image/shader_keys_test.cpp has two lines of "
                << kNamedKinds[static_cast<std::size_t>(line.kind)].name << " in kind_shader_keys(): keep one";
    }
    std::set<std::string, std::less<>> records_under_a_kind;
    for (const NamedKind& named : kNamedKinds) {
        const auto line = keys.find(named.kind);
        const test::KindShaderKeys* kind_keys = line == keys.end() ? nullptr : line->second;
        if (kind_keys != nullptr) {
            for (const test::ShaderRecordKeys& record : kind_keys->records) records_under_a_kind.insert(record.record);
        }
        const std::vector<std::string> missing = missing_of(named, kind_keys, fixture);
        if (missing.empty()) continue;
        std::string message = "kind " + std::string(named.name) + " of src/image/image_ops.def is missing from " +
                              std::to_string(missing.size()) + (missing.size() == 1 ? " registry:" : " registries:");
        for (const std::string& m : missing) message += "\n  - " + m;
        ADD_FAILURE() << message;
    }
    for (std::string_view record : kTemplateTableRecords) {
        EXPECT_TRUE(records_under_a_kind.contains(record))
                << "the row of " << record
                << " in src/image/shaders/shader_templates.def is under no kind in "
                   "tests/cpp/image/shader_keys_test.cpp: add DL_RECORD_KEYS("
                << record
                << ", base record, {one change of each field}) to the line of the kind whose passes render with it "
                   "in kind_shader_keys()";
    }
}

}  // namespace
}  // namespace dl
