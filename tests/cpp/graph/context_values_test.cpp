// Graphs executed with values bound from another Context: an image or a composition
// decoded by one Context is refused by a graph that writes or renders it in another,
// with ValueFromAnotherContext, and taken by the Context that made it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/manifest.h"
#include "graph_test_support.h"
#include "image/render_context.h"
#include "kit/cache.h"
#include "kit/error.h"
#include "render_test_support.h"

namespace dl {
namespace {

using testing::context_with_workers;
using testing::png_of;
using testing::run;

const Context& other_context() {
    static const Context* context = [] {
        Context::Options options;
        options.workers = 1;
        auto created = Context::create(options);
        if (!created.ok()) std::abort();
        return new Context(std::move(created).value());
    }();
    return *context;
}

// `graph` over the Input `in` bound to `value`, executed with `context`.
Result<Type> run_bound(const Graph& graph, const Graph& in, const Type& value, const Context& context) {
    InputMap::Bindings bindings;
    bindings[in.persistent_id()] = AnyShared::of(std::make_shared<Type>(value));
    return run(graph, context.with_input_map(std::move(bindings)));
}

TEST(ContextValues, BoundValuesOfAnotherContext) {
    const Context& a = context_with_workers(2);
    const Context& b = other_context();
    const std::vector<std::uint8_t> png = png_of(2, 1, {10, 20, 30, 255, 200, 150, 100, 255});
    const Graph decoded = Graph::image_from_bytes(Graph::bytes_constant(Bytes(std::vector<std::uint8_t>(png))));
    auto image = run(decoded, a);
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    auto composition = run(Graph::composition_from_image(decoded), a);
    ASSERT_TRUE(composition.ok()) << composition.error().to_string();

    const Graph image_in = Graph::input(Manifest::type_definition_image());
    const Graph written = Graph::image_to_bytes(image_in);
    const Graph composition_in = Graph::input(Manifest::type_definition_composition());
    const Graph rendered =
            Graph::image_to_bytes(Graph::composition_render_to_image(Graph::composition_color_invert(composition_in)));
    struct Case {
        const char* name;
        Graph graph;
        Graph in;
        Type value;
    };
    const std::vector<Case> cases = {
            {"image written", written, image_in, *image},
            {"composition rendered", rendered, composition_in, *composition},
    };
    for (const Case& c : cases) {
        auto refused = run_bound(c.graph, c.in, c.value, b);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error().code(), ErrorCode::ValueFromAnotherContext) << c.name;
        EXPECT_EQ(refused.error().to_string(),
                  "Value belongs to another Context: an image holds GPU resources of the Context that made it "
                  "(which may be gone); use it with that Context")
                << c.name;
        // The Context that made the value takes it.
        auto taken = run_bound(c.graph, c.in, c.value, a);
        ASSERT_TRUE(taken.ok()) << c.name << ": " << taken.error().to_string();
        EXPECT_FALSE(taken->as_bytes()->empty()) << c.name;
    }
    // The same graph decoding in `b` itself works there.
    auto own = run(Graph::image_to_bytes(decoded), b);
    ASSERT_TRUE(own.ok()) << own.error().to_string();
}

}  // namespace
}  // namespace dl
