/*
 * Implements the nodes of an image recipe tree, whose inputs are shared and whose results are
 * worked out from the operation each node holds. Construction derives bounds, colour
 * representation, held texture bytes and a hash from the operation and its inputs, so inputs have
 * to exist first. Most methods then forward to the record of the node's kind through one switch
 * generated from the operation table. Walks that may go deep (release, CPU colour, hit testing,
 * tag searches) keep explicit stacks instead of recursing, so the depth of a tree does not use up
 * the call stack.
 */
#define XXH_STATIC_LINKING_ONLY
#include "image/image_recipe.h"

#include <xxhash.h>

#include "image/files/image_file.h"
#include "image/textures/tiled_texture.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

// Gives the name of the record, not of the enumerator. The names are string literals, so the view
// stays valid for the whole run.
std::string_view image_recipe_kind_name(ImageRecipeKind kind) noexcept {
    switch (kind) {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) \
    case ImageRecipeKind::Kind:                              \
        return #Record;
#include "image/image_ops.def"
#undef DL_IMAGE_OP
    }
    // Reached only by a value that has no line in the operation table.
    return "unknown operation";
}

namespace {

// Calls `f` with the operation record of `op`'s kind.
template <class Internal, class F>
decltype(auto) dispatch(Internal& op, F&& f) {
    // The table's number is the record's index in the variant and has to agree with the kind,
    // since get_if gives null for any other alternative. The return type is deduced once for all
    // cases, so `f` must return the same type for every record.
    auto& v = op.variant();
    switch (op.kind()) {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) \
    case ImageRecipeKind::Kind:                              \
        return f(*std::get_if<number>(&v));
#include "image/image_ops.def"
#undef DL_IMAGE_OP
    }
    // A kind without a line in the table is undefined behaviour here, whereas the name lookup
    // above has a fallback.
    __builtin_unreachable();
}

struct HashState {
    // Holding the state by value needs its full definition, which xxhash.h gives only with
    // XXH_STATIC_LINKING_ONLY defined before it is included. The state must be reset before
    // anything is written to it.
    XXH3_state_t state;
    HashState() { XXH3_64bits_reset(&state); }
};

}  // namespace

// The other initialisers read `op_`, and members are initialised in the order of their
// declaration, so `op_` has to stay declared before them. The hash covers the kind, the inputs'
// hashes in order and the record's own items; the tag is not part of it.
ImageRecipe::ImageRecipe(Private, ImageRecipeInternal op)
    : op_(std::move(op)),
      output_space_(dispatch(op_, [](const auto& o) { return o.output_space(); })),
      bounds_(dispatch(op_, [](const auto& o) { return o.working_space_bounds(); })),
      representation_(dispatch(op_, [](const auto& o) { return o.color_representation(); })) {
    HashState h;
    recipe_hash::write_u64(&h.state, static_cast<std::uint64_t>(op_.kind()));
    const auto add_held = [this](std::uint64_t bytes) {
        // A sum that stops at the maximum instead of wrapping: `~held` is the room left, so with 9
        // bytes of room, adding 20 gives the largest 64-bit value.
        held_texture_bytes_ = bytes > ~held_texture_bytes_ ? ~std::uint64_t{0} : held_texture_bytes_ + bytes;
    };
    for (const ImageRecipeDependency& dependency : dependencies()) {
        recipe_hash::write_u64(&h.state, dependency.recipe->hash());
        // Summed per dependency, so a texture reached through two inputs counts twice.
        add_held(dependency.recipe->held_texture_bytes());
    }
    const auto texture_held = [](const std::shared_ptr<const TextureHandle>& texture) -> std::uint64_t {
        return texture ? detail::texture_bytes(texture->key()) : 0;
    };
    // Only these two kinds add textures of their own; an unset image or texture pointer adds
    // nothing.
    if (const auto* root = op_.get_if<ImageRootOp>(); root && root->image) {
        add_held(texture_held(root->image->image().texture()));
    } else if (const auto* leaf = op_.get_if<TextureRootOp>()) {
        if (const auto* handle = std::get_if<std::shared_ptr<const TextureHandle>>(&leaf->texture)) {
            add_held(texture_held(*handle));
        } else if (const auto* tiled = std::get_if<std::shared_ptr<const TiledTexture>>(&leaf->texture);
                   tiled && *tiled) {
            add_held(texture_held((*tiled)->texture()));
        }
    }
    dispatch(op_, [&](const auto& o) { o.hash_internal_items(&h.state); });
    hash_ = XXH3_64bits_digest(&h.state);
}

ImageRecipeRef ImageRecipe::create(ImageRecipeInternal op) {
    return std::make_shared<const ImageRecipe>(Private{}, std::move(op));
}

ImageRecipe::~ImageRecipe() {
    // Children whose last holder is this tree are taken apart here, one at a time, so
    // that releasing a chain thousands of nodes deep never recurses.
    std::vector<ImageRecipeRef> pending;
    // Taking the inputs out of the record leaves its destructor nothing to release in turn.
    dispatch(op_, [&](auto& o) { o.take_inputs(pending); });
    while (!pending.empty()) {
        ImageRecipeRef node = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means that `node` is the last holder. If the same child was listed twice,
        // the first turn sees a count of 2 and merely drops its reference, and the second takes
        // the child apart. Children held elsewhere keep their inputs.
        if (node && node.use_count() == 1) {
            auto* owned = const_cast<ImageRecipe*>(node.get());
            dispatch(owned->op_, [&](auto& o) { o.take_inputs(pending); });
        }
    }
}

// The tag is set after construction, so the copy has the same hash as this node and differs only
// in its tag. An empty `tag` gives an untagged copy.
ImageRecipeRef ImageRecipe::with_tag(std::optional<u128> tag) const {
    auto copy = std::make_shared<ImageRecipe>(Private{}, op_);
    copy->tag_ = tag;
    return copy;
}

std::vector<ImageRecipeDependency> ImageRecipe::dependencies() const {
    return dispatch(op_, [](const auto& o) { return o.dependencies(); });
}

Result<std::optional<TiledTexture>> ImageRecipe::perform_render_passes(RenderContext& render_context,
                                                                       const std::vector<TiledTexture>& input_textures,
                                                                       const Bounds2f& screen_bounds,
                                                                       const Transform2& transform) const {
    return dispatch(op_, [&](const auto& o) {
        return o.perform_render_passes(render_context, input_textures, screen_bounds, transform);
    });
}

Result<ImageRecipeRef> ImageRecipe::fuse_operation(RenderContext& render_context) const {
    return dispatch(op_, [&](const auto& o) { return o.fuse(render_context); });
}

Bounds2f ImageRecipe::expand_bounds(const Bounds2f& requested) const {
    return dispatch(op_, [&]<class Op>(const Op& o) {
        // A kind that reads at its pixels alone needs of its inputs what is needed of it.
        if constexpr (ImageRecipeInternal::reach_of<Op>() == ImageOpReach::Neighbourhood) {
            return o.expand_bounds(requested);
        } else {
            return requested;
        }
    });
}

Result<ProfiledColor> ImageRecipe::cpu_evaluate() const {
    // Down the kinds that carry their input's colour to the first that gives one, then
    // back up applying each: no recursion however long the colour chain.
    std::vector<const ImageRecipe*> carriers;
    const ImageRecipe* node = this;
    for (;;) {
        const ImageRecipe* input = dispatch(node->op_, []<class Op>(const Op& o) -> const ImageRecipe* {
            // A carrier whose source is null ends the descent as well, and is then asked for a
            // colour itself.
            if constexpr (ImageRecipeInternal::lists<Op>(ImageOpProperties::CpuApply)) return o.source.get();
            return nullptr;
        });
        if (!input) break;
        carriers.push_back(node);
        node = input;
    }
    // The walk ended at `node`, which is not among the carriers; if it has no colour to give, its
    // error is returned before any carrier is applied.
    DL_TRY_ASSIGN(ProfiledColor color, dispatch(node->op_, [](const auto& o) { return o.cpu_evaluate(); }));
    // Carriers were collected from the top down, so they are applied in reverse: for A over B over
    // a colour, the list is A, B, and B transforms the colour before A does.
    for (auto it = carriers.rbegin(); it != carriers.rend(); ++it) {
        DL_TRY_ASSIGN(color, dispatch((*it)->op_, [&]<class Op>(const Op& o) -> Result<ProfiledColor> {
                          if constexpr (ImageRecipeInternal::lists<Op>(ImageOpProperties::CpuApply))
                              return o.cpu_apply(std::move(color));
                          // Not reached by a carrier, since only kinds listing CpuApply were
                          // collected; the lambda still has to compile for every other kind.
                          return Error::OpDoesNotSupportCPUEvaluation();
                      }));
    }
    return color;
}

ColorOrigin ImageRecipe::color_origin() const {
    return dispatch(op_, []<class Op>(const Op& o) {
        // Converted explicitly so that both branches return the same type, as the dispatch
        // requires. A kind that does not list the property gets an empty origin.
        if constexpr (ImageRecipeInternal::lists<Op>(ImageOpProperties::ColorOrigin))
            return ColorOrigin(o.color_origin());
        return ColorOrigin{};
    });
}

HitTestStep ImageRecipe::hit_step(Point2f point, const Transform2& transform) const {
    return dispatch(op_, [&](const auto& o) { return o.hit_step(point, transform); });
}

TreeStep ImageRecipe::tree_step(const Transform2& transform) const {
    return dispatch(op_, [&](const auto& o) { return o.tree_step(transform); });
}

// Returns true on a miss, not on a hit. A node is hit when it covers the point itself or when at
// least one input is hit, and only tagged nodes are added to `hits`, each with the transform it
// was reached by.
bool ImageRecipe::hit_test(Point2f point, const Transform2& transform, std::vector<ImageRecipeHitTest>& hits) const {
    // Post-order with an explicit stack: a node's hits follow those of its inputs, in order.
    struct Frame {
        const ImageRecipe* node;
        Transform2 transform;
        HitTestStep step;
        std::size_t next = 0;
        bool missed = true;
    };
    std::vector<Frame> stack;
    auto enter = [&](const ImageRecipe* node, Point2f p, const Transform2& t) {
        HitTestStep step = node->hit_step(p, t);
        // Read before `step` is moved into the frame.
        const bool missed = !step.covers;
        stack.push_back(Frame{node, t, std::move(step), 0, missed});
    };
    enter(this, point, transform);
    bool miss = true;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.step.count) {
            // Entering an input may reallocate the stack and leave `frame` dangling, so the input
            // is copied out and the index advanced beforehand, and the loop starts afresh
            // afterwards.
            const HitTestStep::Input input = frame.step.inputs[frame.next++];
            enter(input.recipe, input.point, input.transform);
            continue;
        }
        miss = frame.missed;
        if (!miss && frame.node->tag_)
            hits.push_back(ImageRecipeHitTest{frame.node->shared_from_this(), frame.transform});
        stack.pop_back();
        // One hit input clears the parent's miss for good: for a node that does not cover the
        // point, a missed and then a hit input give true and then false, so the node counts as
        // hit.
        if (!stack.empty()) stack.back().missed = stack.back().missed && miss;
    }
    return miss;
}

// A match does not end its branch, so tagged nodes below it are found too, and a node reached by
// two paths is reported once for each, with that path's transform. The bounds reported are the
// node's own, without the transform applied.
void ImageRecipe::find_in_tree(u128 tag, const Transform2& transform,
                               std::vector<ImageRecipeTreeMatch>& matches) const {
    // Pre-order with an explicit stack: a node before what lies in its inputs, in order.
    std::vector<std::pair<const ImageRecipe*, Transform2>> stack{{this, transform}};
    while (!stack.empty()) {
        // Copied out, because the entry is popped before it is used.
        auto [node, collected] = stack.back();
        stack.pop_back();
        if (node->tag_ && *node->tag_ == tag) {
            matches.push_back(ImageRecipeTreeMatch{node->shared_from_this(), node->working_space_bounds(), collected});
        }
        const TreeStep step = node->tree_step(collected);
        // Pushed last to first, so that input 0 is popped next and its whole subtree is walked
        // before input 1. The loop is skipped when there are no inputs.
        for (std::size_t i = step.count; i-- > 0;) stack.emplace_back(step.inputs[i].recipe, step.inputs[i].transform);
    }
}

// Entries already in `ancestors` count as lying above this node and may be the answer; the list is
// restored to them on return. A tagged node without an accepted ancestor ends only its own branch,
// and the search goes on with the remaining inputs.
std::optional<ImageRecipeRef> ImageRecipe::search_ancestor_in_tree(u128 tag, const AncestorPredicate& predicate,
                                                                   std::vector<ImageRecipeRef>& ancestors) const {
    // Depth first with an explicit stack; `ancestors` holds the path above the node being
    // looked at, without the nodes that are no ancestors of the input walked into.
    const std::size_t outside = ancestors.size();
    struct Frame {
        const ImageRecipe* node;
        TreeStep step;
        std::size_t next = 0;
        bool listed = true;  // the node is the last of `ancestors`
    };
    std::vector<Frame> stack;
    // A node tagged `tag` ends its branch: the nearest accepted ancestor, or none.
    auto look_at = [&](const ImageRecipe* node) -> std::optional<ImageRecipeRef> {
        if (node->tag_ && *node->tag_ == tag) {
            // Walked from the back, so the nearest ancestor is asked first and the caller's
            // entries last.
            for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
                if (predicate((*it)->op())) return *it;
            }
            return std::nullopt;
        }
        ancestors.push_back(node->shared_from_this());
        // Only the inputs and their ancestor flags are used here, so the transform does not
        // matter.
        stack.push_back(Frame{node, node->tree_step(Transform2::identity())});
        return std::nullopt;
    };
    std::optional<ImageRecipeRef> found = look_at(this);
    while (!found && !stack.empty()) {
        Frame& frame = stack.back();
        // Put back after an input that was walked without this node. This has to come before the
        // end check below, whose pop_back would otherwise remove another node's entry.
        if (!frame.listed) {
            ancestors.push_back(frame.node->shared_from_this());
            frame.listed = true;
        }
        if (frame.next == frame.step.count) {
            ancestors.pop_back();
            stack.pop_back();
            continue;
        }
        const TreeStep::Input& input = frame.step.inputs[frame.next++];
        // The node is hidden while this input is walked: with A above B and a tagged input that
        // does not count B as its ancestor, the list holds just A and the predicate is never asked
        // about B.
        if (!input.ancestor) {
            ancestors.pop_back();
            frame.listed = false;
        }
        found = look_at(input.recipe);
    }
    // Also needed when the search stops early, as the path down to the match is then still listed.
    ancestors.resize(outside);
    return found;
}

// ---------------------------------------------------------------------------
// Leaves and one-node builders

ImageRecipeRef ImageRecipe::transparent() { return create(TransparentOp{}); }

ImageRecipeRef ImageRecipe::texture_root(std::shared_ptr<const TextureHandle> texture,
                                         ColorRepresentation representation) {
    return create(TextureRootOp::from_handle(std::move(texture), std::move(representation)));
}

ImageRecipeRef ImageRecipe::texture_root(std::shared_ptr<const TiledTexture> texture,
                                         ColorRepresentation representation) {
    return create(TextureRootOp::from_tiled(std::move(texture), std::move(representation)));
}

ImageRecipeRef ImageRecipe::painter(std::shared_ptr<const ImagePainter> painter) {
    return create(PainterOp{std::move(painter)});
}

ImageRecipeRef ImageRecipe::profiled_color_root(ProfiledColor color) {
    return create(ProfiledColorRoot{std::move(color)});
}

// The new node shares this one as its input, so this node must already be owned by a shared
// pointer, as those from `create` and `with_tag` are.
ImageRecipeRef ImageRecipe::passthrough() const { return create(PassthroughOp{{shared_from_this()}}); }

ImageRecipeRef ImageRecipe::mark_color_representation(ColorRepresentation representation) const {
    return create(MarkColorRepresentationOp{{shared_from_this()}, std::move(representation)});
}

}  // namespace dl
