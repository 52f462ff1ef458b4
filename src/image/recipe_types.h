// The small types every operation kind of the recipe tree names: the shared recipe
// reference, one input of an operation, the records the tree queries collect, and the
// output spaces. The operation records (image/ops/) include this header; the recipe
// itself is image/image_recipe.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <xxhash.h>

#include "color/color_representation.h"
#include "image/image_op_traits.h"
#include "image/profiled_color.h"
#include "kit/ints.h"
#include "kit/result.h"
#include "kit/unique_id.h"
#include "linalg/bounds.h"
#include "linalg/hash_bytes.h"
#include "linalg/transform.h"

namespace dl {

class Context;
class ImageRecipe;
class ImageRecipeInternal;
class RenderContext;
class TiledTexture;

// Recipes are immutable and shared: a parent holds its inputs by reference.
using ImageRecipeRef = std::shared_ptr<const ImageRecipe>;

// The operation kinds of the recipe tree (image/image_ops.def), by number; the number
// is the variant index and part of every recipe hash.
enum class ImageRecipeKind : std::uint8_t {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) Kind = number,
#include "image/image_ops.def"
#undef DL_IMAGE_OP
};
inline constexpr std::size_t kImageRecipeKindCount = 0
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) +1
#include "image/image_ops.def"
#undef DL_IMAGE_OP
        ;

// The name of a kind's operation record ("TextureRootOp").
std::string_view image_recipe_kind_name(ImageRecipeKind kind) noexcept;

// Where around a pixel it renders a kind reads its inputs, as its line of
// image/image_ops.def says (ImageOpReach): the reach the planner plans it with.
constexpr ImageOpReach image_recipe_kind_reach(ImageRecipeKind kind) noexcept {
    switch (kind) {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) \
    case ImageRecipeKind::Kind:                              \
        return ImageOpReach::reach;
#include "image/image_ops.def"
#undef DL_IMAGE_OP
    }
    return ImageOpReach::Pixel;
}

// What a kind does beyond the operation contract, as its line of image/image_ops.def says.
constexpr ImageOpProperties image_recipe_kind_properties(ImageRecipeKind kind) noexcept {
    using enum ImageOpProperties;
    switch (kind) {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) \
    case ImageRecipeKind::Kind:                              \
        return properties;
#include "image/image_ops.def"
#undef DL_IMAGE_OP
    }
    return None;
}

// Where a recipe's result lives. Source space: the texture is the source's own raster,
// the same for every placement, cached under the recipe hash. Screen space: rendered for
// one placement, cached under the execution hash.
enum class OutputSpace : std::uint8_t { Screen = 0, Source = 1 };

// One input of an operation: the input recipe and the transform whose forward matrix
// takes a point of the input's working space into the operation's working space.
struct ImageRecipeDependency {
    ImageRecipeRef recipe;
    Transform2 transform;
};

// A tagged recipe hit by `ImageRecipe::hit_test`, with the transform the walk reached it by.
struct ImageRecipeHitTest {
    ImageRecipeRef recipe;
    Transform2 transform;
};

// A recipe whose tag matched in `ImageRecipe::find_in_tree`.
struct ImageRecipeTreeMatch {
    ImageRecipeRef recipe;
    Bounds2f bounds;
    Transform2 transform;
};

// The caller's test of an ancestor's operation in `search_ancestor_in_tree`.
using AncestorPredicate = std::function<bool(const ImageRecipeInternal&)>;

// One node's part of a hit test: whether the kind's own area holds the point, and the
// inputs the test goes on into (in order), each with the point in the input's working
// space and the transform collected on the way. A node is hit when its own area is or
// any input it names is.
struct HitTestStep {
    struct Input {
        const ImageRecipe* recipe = nullptr;
        Point2f point;
        Transform2 transform;
    };
    bool covers = false;
    std::size_t count = 0;
    std::array<Input, 2> inputs;

    void add(const ImageRecipe* recipe, Point2f point, const Transform2& transform) {
        inputs[count++] = Input{recipe, point, transform};
    }
};

// The inputs `find_in_tree` and `search_ancestor_in_tree` walk into from one node, in
// order, with the transform collected on the way and whether the node counts as an
// ancestor of what lies in that input.
struct TreeStep {
    struct Input {
        const ImageRecipe* recipe = nullptr;
        Transform2 transform;
        bool ancestor = true;
    };
    std::size_t count = 0;
    std::array<Input, 2> inputs;

    void add(const ImageRecipe* recipe, const Transform2& transform, bool ancestor = true) {
        inputs[count++] = Input{recipe, transform, ancestor};
    }
};

// Where the colours of a result were held, for finding the RGB profile they came from
// before a conversion out of RGB: the input whose colours the result carries in the same
// place (none: the walk ends here), and whether the result's own representation names
// it. A kind without the ColorOrigin property ends the walk with its own representation;
// a kind that only moves, filters or cuts pixels passes to its input.
struct ColorOrigin {
    const ImageRecipe* input = nullptr;
    bool own_representation = true;

    // The input's colours, unchanged in where they are held.
    static ColorOrigin carried(const ImageRecipeRef& input) { return ColorOrigin{input.get(), false}; }
};

// Hash byte helpers of the operation records (little-endian, as the recipe hash wants).
namespace recipe_hash {
inline void write_u64(XXH3_state_t* state, std::uint64_t value) { hash_bytes::write_u64(state, value); }
inline void write_f32(XXH3_state_t* state, float value) { hash_bytes::write_f32(state, value); }
// The 16 bytes of a unique id, low byte first.
inline void write_unique_id(XXH3_state_t* state, UniqueId id) {
    const auto lo = static_cast<std::uint64_t>(id._internal);
    const auto hi = static_cast<std::uint64_t>(id._internal >> 64);
    hash_bytes::write_u64(state, lo);
    hash_bytes::write_u64(state, hi);
}
inline void write_bounds(XXH3_state_t* state, const Bounds2f& b) {
    write_f32(state, b.min.x);
    write_f32(state, b.min.y);
    write_f32(state, b.max.x);
    write_f32(state, b.max.y);
}
}  // namespace recipe_hash

// The zero bounds at the origin (leaves without an extent).
inline constexpr Bounds2f zero_bounds() {
    return Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(0, 0)));
}

// Whether `p` lies in `b`, edges included (NaN lies nowhere).
inline bool bounds_contain(const Bounds2f& b, const Point2f& p) {
    return p.x >= b.min.x && p.x <= b.max.x && p.y >= b.min.y && p.y <= b.max.y;
}

}  // namespace dl

// The operation contract every kind's record implements, in this order:
//  1. hash_internal_items: the kind's own parameters (not its inputs) into the recipe hash;
//  2. dependencies: the inputs in their fixed order (the order of `input_textures`);
//  3. perform_render_passes: records the kind's passes into the render context's
//     encoder; the result texture (none only for a kind that draws into a target it holds);
//  4. color_representation of the result;
//  5. working_space_bounds of the result in the kind's working space;
//  6. expand_bounds, only for a kind that reads around its pixels (ImageOpReach): the
//     region of the result to render when `requested` is needed;
//  7. fuse: an equivalent recipe with fewer or cheaper passes (inputs fused first, in order);
//  8. hit_step: the node's part of a hit test (the walk itself is the recipe's);
//  9. tree_step: the inputs the tree searches walk into;
// 10. output_space; 11. cpu_evaluate: the colour of a one-colour tree, for a kind that
//     reads no input colour (a kind that only transforms its input's colour lists
//     CpuApply and gives `cpu_apply` instead, and the recipe walks the chain).
// What a kind does beyond the contract (`color_origin`, `cpu_apply`, `reads_input`,
// `read_instead`: ImageOpProperties) its line of image/image_ops.def lists, and its record
// then declares; the engine asks it only of the kinds that list it.
// Questions 4, 5 and 10 are asked once, when the node is built, and may ask the inputs'
// stored answers; no part of the contract walks further than the node's own inputs, so
// that every walk over a tree is the recipe's own, iterative and linear.
// `take_inputs` (not part of the contract) moves the input references out so that a deep
// tree is released without recursion.
#define DL_IMAGE_RECIPE_OP_CONTRACT                                                         \
    void hash_internal_items(XXH3_state_t* state) const;                                    \
    std::vector<ImageRecipeDependency> dependencies() const;                                \
    Result<std::optional<TiledTexture>> perform_render_passes(                              \
            RenderContext& render_context, const std::vector<TiledTexture>& input_textures, \
            const Bounds2f& screen_bounds, const Transform2& transform) const;              \
    Result<ColorRepresentation> color_representation() const;                               \
    Bounds2f working_space_bounds() const;                                                  \
    Result<ImageRecipeRef> fuse(RenderContext& render_context) const;                       \
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;                 \
    TreeStep tree_step(const Transform2& transform) const;                                  \
    OutputSpace output_space() const;                                                       \
    Result<ProfiledColor> cpu_evaluate() const;

// What a kind over one input (image/ops/single_input_op.h) always gives itself; the rest
// of the contract it takes from SingleInputOp unless it declares its own.
#define DL_SINGLE_INPUT_OP_CONTRACT                                                         \
    void hash_internal_items(XXH3_state_t* state) const;                                    \
    Result<std::optional<TiledTexture>> perform_render_passes(                              \
            RenderContext& render_context, const std::vector<TiledTexture>& input_textures, \
            const Bounds2f& screen_bounds, const Transform2& transform) const;              \
    Result<ImageRecipeRef> fuse(RenderContext& render_context) const;
