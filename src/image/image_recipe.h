// The composition value: an immutable, content-hashed tree of GPU image operations.
//
// Every builder returns a new recipe whose operation holds its inputs by shared
// reference; nothing renders until a render entry point fuses the tree and executes it
// (render_context.h). The hash is XXH3-64 (seed 0) over the variant index (u64 LE), the
// input hashes in `dependencies()` order (u64 LE each) and the kind's own items; the
// tag and the output space are not hashed. Two recipes with equal hashes are the same
// image everywhere (fusion, texture cache, executions).
//
// The kinds, in their fixed order, are listed once in image/image_ops.def; each kind's
// record lives in its own file under image/ops/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "image/recipe_types.h"
#include "kit/async.h"
#include "kit/result.h"

// The operation records (after recipe_types.h, which they include).
#define DL_IMAGE_OP_HEADERS
#include "image/image_ops.def"
#undef DL_IMAGE_OP_HEADERS

namespace dl {

struct RenderOutput;
class Image;
class ImageWrapped;

namespace detail {
// std::variant of the records after the first argument (the table's lines each begin
// with a comma).
template <class First, class... Records>
using ImageOpVariant = std::variant<Records...>;
// The index of `Record` among the variant's alternatives.
template <class Record, class... Records>
constexpr std::size_t index_in(const std::variant<Records...>*) noexcept {
    constexpr bool same[] = {std::is_same_v<Record, Records>...};
    for (std::size_t i = 0; i < sizeof...(Records); ++i) {
        if (same[i]) return i;
    }
    return sizeof...(Records);
}
// A type that implements the operation contract (image/recipe_types.h).
template <class Op>
concept ImageOpRecord = requires(const Op& op) {
    op.dependencies();
    op.output_space();
    op.cpu_evaluate();
};
}  // namespace detail

// The operation of one recipe node: one of the kinds of image/image_ops.def (the variant
// index is the kind's number).
class ImageRecipeInternal {
public:
    // clang-format off
    using Variant = detail::ImageOpVariant<void
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) , Record
#include "image/image_ops.def"
#undef DL_IMAGE_OP
    >;
    // clang-format on
    static_assert(std::variant_size_v<Variant> == kImageRecipeKindCount);
#define DL_IMAGE_OP(Kind, number, Record, reach, properties)                             \
    static_assert(std::is_same_v<std::variant_alternative_t<number, Variant>, Record> && \
                          static_cast<std::size_t>(ImageRecipeKind::Kind) == number,     \
                  #Kind " is listed at its number");
#include "image/image_ops.def"
#undef DL_IMAGE_OP

    // The kind of an operation record (the line of image/image_ops.def that names it).
    template <class Record>
    static constexpr ImageRecipeKind kind_of() noexcept {
        return static_cast<ImageRecipeKind>(detail::index_in<Record>(static_cast<const Variant*>(nullptr)));
    }
    // The reach of operation record `Record`'s kind.
    template <class Record>
    static constexpr ImageOpReach reach_of() noexcept {
        return image_recipe_kind_reach(kind_of<Record>());
    }
    // Whether the kind of operation record `Record` lists `property`.
    template <class Record>
    static constexpr bool lists(ImageOpProperties property) noexcept {
        return has_property(image_recipe_kind_properties(kind_of<Record>()), property);
    }

    // An operation record, or anything the variant takes. A record that implements the
    // operation contract but has no line in the table is refused by the static_assert below.
    template <class Op>
        requires(std::is_constructible_v<Variant, Op&&> || detail::ImageOpRecord<Op>)
    ImageRecipeInternal(Op op) : v_(listed(std::move(op))) {}

    ImageRecipeKind kind() const noexcept { return static_cast<ImageRecipeKind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }
    // The record when the operation is of kind Op.
    template <class Op>
    const Op* get_if() const noexcept {
        return std::get_if<Op>(&v_);
    }

private:
    template <class Op>
    static Variant listed(Op&& op) {
        static_assert(std::is_constructible_v<Variant, Op&&>,
                      "this operation record is not listed in src/image/image_ops.def: add its "
                      "DL_IMAGE_OP(Kind, number, Record, reach, properties) line and its header there");
        if constexpr (std::is_constructible_v<Variant, Op&&>) {
            return Variant(std::forward<Op>(op));
        } else {
            __builtin_unreachable();
        }
    }

    Variant v_;
};

// Every line of image/image_ops.def against its record: the record declares
// `expand_bounds` exactly when its line's reach is Neighbourhood, and the members of the
// properties its line lists, and no other (image/image_op_traits.h).
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) DL_CHECK_IMAGE_OP_LINE(Kind, Record, reach, properties)
#include "image/image_ops.def"
#undef DL_IMAGE_OP

class ImageRecipe : public std::enable_shared_from_this<ImageRecipe> {
    struct Private {};

public:
    // The untagged recipe over `op`, its output space, bounds and
    // colour representation asked of the operation once, its hash computed from the
    // children's stored hashes. Cannot fail; costs the same at any depth.
    static ImageRecipeRef create(ImageRecipeInternal op);

    ImageRecipe(Private, ImageRecipeInternal op);
    ImageRecipe(const ImageRecipe&) = delete;
    ImageRecipe& operator=(const ImageRecipe&) = delete;
    // Releases the tree without recursing, however deep it is.
    ~ImageRecipe();

    const std::optional<u128>& tag() const noexcept { return tag_; }
    const ImageRecipeInternal& op() const noexcept { return op_; }
    ImageRecipeKind kind() const noexcept { return op_.kind(); }
    std::uint64_t hash() const noexcept { return hash_; }
    // The GPU texture bytes the tree's leaves hold (decoded images, texture leaves),
    // summed from the children's figures when the node is built: a leaf reached along
    // several paths counts once per path; saturates instead of overflowing.
    std::uint64_t held_texture_bytes() const noexcept { return held_texture_bytes_; }
    OutputSpace output_space() const noexcept { return output_space_; }
    // The result's bounds in the kind's working space and its colour representation,
    // asked of the operation once, when the node is built, from its inputs' stored ones.
    const Bounds2f& working_space_bounds() const noexcept { return bounds_; }
    const Result<ColorRepresentation>& color_representation() const noexcept { return representation_; }

    // A copy of this node carrying `tag` (the hash does not change).
    ImageRecipeRef with_tag(std::optional<u128> tag) const;

    // The operation contract, dispatched on the kind.
    std::vector<ImageRecipeDependency> dependencies() const;
    Result<std::optional<TiledTexture>> perform_render_passes(RenderContext& render_context,
                                                              const std::vector<TiledTexture>& input_textures,
                                                              const Bounds2f& screen_bounds,
                                                              const Transform2& transform) const;
    // The region of the result to render when `requested` of it is needed: the kind's own
    // `expand_bounds` when its reach is Neighbourhood, else `requested`.
    Bounds2f expand_bounds(const Bounds2f& requested) const;
    // The colour of a one-colour tree; the chain of colour steps above it is walked in a loop.
    Result<ProfiledColor> cpu_evaluate() const;
    // Where the result's colours were held (the kind's `color_origin()`, or its own
    // representation when it declares none).
    ColorOrigin color_origin() const;

    // Tree queries, each one walk with an explicit stack (any depth). `hit_test` returns
    // true for a miss and appends this recipe to `hits` when it is tagged and hit (after
    // the hits below it).
    bool hit_test(Point2f point, const Transform2& transform, std::vector<ImageRecipeHitTest>& hits) const;
    // Parents before the matches inside them.
    void find_in_tree(u128 tag, const Transform2& transform, std::vector<ImageRecipeTreeMatch>& matches) const;
    // The nearest ancestor of the recipe tagged `tag` whose operation `predicate` accepts.
    std::optional<ImageRecipeRef> search_ancestor_in_tree(u128 tag, const AncestorPredicate& predicate,
                                                          std::vector<ImageRecipeRef>& ancestors) const;

    // Leaves.
    static ImageRecipeRef transparent();
    // A pooled GPU texture whose pixels are in `representation`.
    static ImageRecipeRef texture_root(std::shared_ptr<const TextureHandle> texture,
                                       ColorRepresentation representation);
    // An already rendered tiled texture.
    static ImageRecipeRef texture_root(std::shared_ptr<const TiledTexture> texture, ColorRepresentation representation);
    static ImageRecipeRef painter(std::shared_ptr<const ImagePainter> painter);
    static ImageRecipeRef profiled_color_root(ProfiledColor color);

    // Builders that add one node.
    // A Passthrough node over this recipe.
    ImageRecipeRef passthrough() const;
    // Relabels the pixels as `representation`; changes no value.
    ImageRecipeRef mark_color_representation(ColorRepresentation representation) const;
    // This recipe in an RGB representation with `encoding`: a pass-through when it already
    // is; otherwise the conversion to its own profile with that encoding (RGB profiles that
    // hold it); out of OkLabA, XYZ or LMS, to the RGB profile its colours came from (so an
    // effect that changes nothing gives the input back, labelled as it was); else to the
    // built-in sRGB ICC profile.
    Result<ImageRecipeRef> convert_to_rgb(const Context& context, PixelEncoding encoding) const;
    // This recipe converted into `target`.
    Result<ImageRecipeRef> convert_to_color_representation(const Context& context,
                                                           const ColorRepresentation& target) const;
    // Converted to (XYZ, linear) and to (OkLabA, encoded).
    Result<ImageRecipeRef> convert_to_xyz_a(const Context& context) const;
    Result<ImageRecipeRef> convert_to_oklab_a(const Context& context) const;

    // Structural builders (structural_builders.cpp).
    // A Blend node: this recipe the foreground drawn under `transform` (into the
    // background's space), `background` the background, whose representation it keeps.
    ImageRecipeRef blend(ImageRecipeRef background, const Transform2& transform, BlendMode mode) const;
    // This recipe drawn under `transform` over a transparent background in its own
    // representation.
    Result<ImageRecipeRef> transform(const Transform2& transform) const;
    // A ModifyOrientation node of code 0 to 6 (EXIF orientations 2 to 8).
    ImageRecipeRef modify_orientation(std::uint8_t orientation_change) const;
    // A Crop node to `rect`, whose mask `mask` draws the rectangle in opaque white
    // (crop_mask_painter of the drawing library): "crop rect must have a positive area".
    Result<ImageRecipeRef> cropped(const Bounds2f& rect, std::shared_ptr<const ImagePainter> mask) const;
    // The leaf over a decoded image with its EXIF orientation applied.
    static ImageRecipeRef root(std::shared_ptr<const ImageWrapped> image);
    static ImageRecipeRef root_from_image(Image image);

    // Fusion (fusion.cpp): one step over the whole tree, and the fixed point.
    Result<ImageRecipeRef> fuse(RenderContext& render_context) const;
    Result<ImageRecipeRef> run_fuse(RenderContext& render_context) const;

    // Execution (render.cpp), inside one render.
    Result<std::optional<TiledTexture>> execute_to_tiled_texture(RenderContext& render_context) const;
    Result<RenderOutput> execute(RenderContext& render_context) const;
    // Converted to encoded RGB, then executed.
    Result<RenderOutput> render_to_texture_internal(RenderContext& render_context) const;

    // Render entry points (render.cpp). Each holds a permit of the Context's render
    // semaphore from before its render context exists until the GPU finished and the
    // texture cache was cleaned.
    // Converted to encoded RGB first.
    Task<Result<RenderOutput>> render_to_texture(Context context) const;
    // In the recipe's own colour representation.
    Task<Result<RenderOutput>> render_to_texture_raw(Context context) const;
    // `render_to_texture` driven to completion on the calling thread (not a pool worker).
    Result<RenderOutput> render_to_texture_blocking(const Context& context) const;

private:
    // The kind's part of the tree queries.
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
    TreeStep tree_step(const Transform2& transform) const;
    // The kind's own `fuse`.
    Result<ImageRecipeRef> fuse_operation(RenderContext& render_context) const;
    // Fusion's step 1 alone: a texture leaf when this source-space result is cached.
    Result<std::optional<ImageRecipeRef>> fuse_from_cache(RenderContext& render_context) const;
    // Steps 2 to 4: the kind's fuse, and the alias when the hash changed.
    Result<ImageRecipeRef> fuse_rebuilt(RenderContext& render_context) const;
    // One step over the whole tree without recursion (see fusion.cpp); `settled` tells
    // whether a further step would give the result back unchanged.
    Result<ImageRecipeRef> fuse_step(RenderContext& render_context, bool& settled) const;

    std::optional<u128> tag_;
    ImageRecipeInternal op_;
    std::uint64_t hash_ = 0;
    std::uint64_t held_texture_bytes_ = 0;
    OutputSpace output_space_ = OutputSpace::Screen;
    Bounds2f bounds_;
    Result<ColorRepresentation> representation_;
};

}  // namespace dl
