// Fusion: a recipe rewritten into an equivalent one with fewer passes. Subtrees already
// rendered become texture roots (but for the steps of a colour chain below its top: the
// merged pass computes their colours without storing them, so a texture of theirs would
// change the result), relabelling and forwarding nodes disappear, colour passes merge
// (each kind's `fuse` says how).
//
// One step visits the tree depth first and rebuilds it from the leaves up. `run_fuse`
// runs each step without recursion: it walks the tree with an explicit stack (cache
// lookups on the way down, as a recursive step makes them) and fuses the nodes in
// post-order, keeping each result under its recipe hash for the rest of the step. A
// kind's `fuse` asking for an input's fused form then finds it at once, so the depth of
// the tree never becomes the depth of the call stack, and a subtree used several times
// is fused once per step.

#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "image/textures/texture_cache.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

namespace {

// Distinct nodes of the tree (equal hashes once), walked without recursion.
std::size_t count_nodes(const ImageRecipeRef& top) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<ImageRecipeRef> stack{top};
    while (!stack.empty()) {
        ImageRecipeRef node = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(node->hash()).second) continue;
        for (ImageRecipeDependency& dependency : node->dependencies()) stack.push_back(std::move(dependency.recipe));
    }
    return seen.size();
}

// How fusion treats a node of `node`'s kind: an image, texture, painter or transparent
// root is kept unchanged; a kind that lists FuseOnlyRebuilds rebuilds itself over its
// fused inputs and nothing more; any other kind may rewrite itself.
enum class FuseRule { Unchanged, OnlyRebuilds, Other };

FuseRule fuse_rule(const ImageRecipe& node) {
    switch (node.kind()) {
        case ImageRecipeKind::ImageRoot:
        case ImageRecipeKind::TextureRoot:
        case ImageRecipeKind::Painter:
        case ImageRecipeKind::Transparent: return FuseRule::Unchanged;
        default: break;
    }
    return has_property(image_recipe_kind_properties(node.kind()), ImageOpProperties::FuseOnlyRebuilds)
                   ? FuseRule::OnlyRebuilds
                   : FuseRule::Other;
}

using FusionMemo = std::unordered_map<std::uint64_t, ImageRecipeRef>;

// Whether fusing `node` in the step whose results so far are `memo` gives an equal node
// (the same hash, untagged) that `node` itself can stand for, so that none is built: an
// untagged node of a kind kept unchanged, or an untagged node whose kind only rebuilds it
// once each input fused to itself.
bool fuses_to_itself(const ImageRecipe& node, const FusionMemo& memo) {
    if (node.tag()) return false;
    switch (fuse_rule(node)) {
        case FuseRule::Unchanged: return true;
        case FuseRule::Other: return false;
        case FuseRule::OnlyRebuilds: break;
    }
    for (const ImageRecipeDependency& dependency : node.dependencies()) {
        auto fused = memo.find(dependency.recipe->hash());
        if (fused == memo.end() || fused->second != dependency.recipe) return false;
    }
    return true;
}

// Whether a further step would give `result`, the fused form of the node hashed `key`,
// back unchanged (`settled` holds the results of the step known to be so). A node that
// fused to an equal one (its own hash, or that of a node of the tree that did) fuses the
// same way again. A new screen-space node, which no cache lookup can replace, is settled
// when it is an untagged node of a kind kept unchanged, or an untagged node whose kind only
// rebuilds it over settled inputs.
bool settles(const ImageRecipe& result, std::uint64_t key, const FusionMemo& memo,
             const std::unordered_set<std::uint64_t>& settled) {
    const std::uint64_t hash = result.hash();
    if (hash == key) return true;
    if (auto found = memo.find(hash); found != memo.end() && found->second->hash() == hash) return true;
    if (result.tag() || result.output_space() != OutputSpace::Screen) return false;
    switch (fuse_rule(result)) {
        case FuseRule::Unchanged: return true;
        case FuseRule::Other: return false;
        case FuseRule::OnlyRebuilds: break;
    }
    for (const ImageRecipeDependency& dependency : result.dependencies()) {
        if (!settled.contains(dependency.recipe->hash())) return false;
    }
    return true;
}

// Whether fusion merges `node` into the colour steps above it: a colour step, or a
// relabelling or forwarding node, which fusion removes.
bool merges_into_colour_chain(const ImageRecipe& node) {
    switch (node.kind()) {
        case ImageRecipeKind::ColorTransformerShader:
        case ImageRecipeKind::Passthrough:
        case ImageRecipeKind::MarkColorRepresentation: return true;
        default: return false;
    }
}

// Whether the inputs of `node` lie in a chain of colour steps that fusion merges into one
// pass: under a colour step, or under a crop or a relabelling (which fusion moves the
// steps beneath, or removes) that lies in such a chain itself.
bool continues_colour_chain(const ImageRecipe& node, bool node_in_chain) {
    switch (node.kind()) {
        case ImageRecipeKind::ColorTransformerShader: return true;
        case ImageRecipeKind::Crop:
        case ImageRecipeKind::Passthrough:
        case ImageRecipeKind::MarkColorRepresentation: return node_in_chain;
        default: return false;
    }
}

// The fixed point is checked against a tree's node count only after this many steps.
constexpr std::size_t kStepsBeforeCounting = 8;

// Makes `memo` the render context's fusion memo for one step.
class MemoScope {
public:
    MemoScope(RenderContext& render_context, std::unordered_map<std::uint64_t, ImageRecipeRef>& memo)
        : render_context_(render_context), previous_(render_context.fusion_memo()) {
        render_context.set_fusion_memo(&memo);
    }
    ~MemoScope() { render_context_.set_fusion_memo(previous_); }

private:
    RenderContext& render_context_;
    std::unordered_map<std::uint64_t, ImageRecipeRef>* previous_;
};

}  // namespace

Result<std::optional<ImageRecipeRef>> ImageRecipe::fuse_from_cache(RenderContext& render_context) const {
    if (output_space_ != OutputSpace::Source) return std::optional<ImageRecipeRef>();
    DL_TRY_ASSIGN(std::optional<TiledTexture> cached,
                  render_context.texture_cache().get_tiled_texture(render_context, hash_));
    if (!cached) return std::optional<ImageRecipeRef>();
    DL_TRY_ASSIGN(ColorRepresentation representation, color_representation());
    return std::optional<ImageRecipeRef>(
            texture_root(std::make_shared<const TiledTexture>(std::move(*cached)), std::move(representation)));
}

Result<ImageRecipeRef> ImageRecipe::fuse_rebuilt(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, fuse_operation(render_context));
    if (fused->hash() == hash_) return fused;
    // A texture rendered for the fused form is then found under this recipe's hash too.
    DL_TRY(render_context.texture_cache().mark_equivalent_computation_hash(hash_, fused->hash()));
    return fused;
}

Result<ImageRecipeRef> ImageRecipe::fuse(RenderContext& render_context) const {
    if (auto* memo = render_context.fusion_memo()) {
        if (auto found = memo->find(hash_); found != memo->end()) return found->second;
    }
    // A source-space result still in the cache stands for the whole subtree.
    DL_TRY_ASSIGN(std::optional<ImageRecipeRef> cached, fuse_from_cache(render_context));
    if (cached) return *cached;
    return fuse_rebuilt(render_context);
}

Result<ImageRecipeRef> ImageRecipe::fuse_step(RenderContext& render_context, bool& settled) const {
    FusionMemo memo;
    // The results of this step that a further step would give back unchanged.
    std::unordered_set<std::uint64_t> settled_results;
    const auto note = [&](std::uint64_t key, ImageRecipeRef result) {
        if (settles(*result, key, memo, settled_results)) settled_results.insert(result->hash());
        memo.emplace(key, std::move(result));
    };
    MemoScope scope(render_context, memo);
    struct Visit {
        ImageRecipeRef node;
        bool expanded = false;
        bool in_colour_chain = false;  // see `continues_colour_chain`
    };
    std::vector<Visit> stack;
    stack.push_back(Visit{shared_from_this(), false, false});
    // The nodes whose result this step took from the cache.
    std::unordered_set<std::uint64_t> from_cache;
    // The crops and relabellings this step fused where no colour step merged with their
    // inputs (which it may then have taken from the cache).
    std::unordered_set<std::uint64_t> outside_chain;
    while (!stack.empty()) {
        auto [node, expanded, in_colour_chain] = std::move(stack.back());
        stack.pop_back();
        if (memo.contains(node->hash())) {
            // Met first where nothing merges with it and taken from the cache, a colour
            // step is fused again where steps merge with it: the step's other readers
            // then render it themselves, to what the cache holds. So is a crop or a
            // relabelling met first there: the steps above it go beneath it, and merge
            // with the chain under it, not with a texture of that chain's top.
            if (!(in_colour_chain && ((merges_into_colour_chain(*node) && from_cache.erase(node->hash())) ||
                                      outside_chain.erase(node->hash()))))
                continue;
            memo.erase(node->hash());
        }
        if (expanded) {
            if (fuses_to_itself(*node, memo)) {
                const std::uint64_t hash = node->hash();
                note(hash, std::move(node));
                continue;
            }
            DL_TRY_ASSIGN(ImageRecipeRef fused, node->fuse_rebuilt(render_context));
            note(node->hash(), std::move(fused));
            continue;
        }
        // A colour step that the steps above it merge with (or a relabelling of one) is not
        // looked up: its cached texture holds its colours as stored between two passes,
        // which the merged pass never stores.
        if (!(in_colour_chain && merges_into_colour_chain(*node))) {
            DL_TRY_ASSIGN(std::optional<ImageRecipeRef> cached, node->fuse_from_cache(render_context));
            if (cached) {
                from_cache.insert(node->hash());
                note(node->hash(), std::move(*cached));
                continue;
            }
        }
        std::vector<ImageRecipeDependency> dependencies = node->dependencies();
        const bool inputs_in_chain = continues_colour_chain(*node, in_colour_chain);
        if (!inputs_in_chain && continues_colour_chain(*node, true)) outside_chain.insert(node->hash());
        stack.push_back(Visit{std::move(node), true, in_colour_chain});
        // Pushed last first, so inputs are fused in their order.
        for (auto it = dependencies.rbegin(); it != dependencies.rend(); ++it)
            stack.push_back(Visit{it->recipe, false, inputs_in_chain});
    }
    ImageRecipeRef result = memo.at(hash_);
    settled = settled_results.contains(result->hash());
    return result;
}

Result<ImageRecipeRef> ImageRecipe::run_fuse(RenderContext& render_context) const {
    ImageRecipeRef current = shared_from_this();
    std::uint64_t previous = hash_;
    // Every step that changes the hash removes or merges at least one node, so a tree
    // reaches its fixed point within its node count; more steps mean a kind's fusion
    // keeps rewriting without end. (The limit is at least kStepsBeforeCounting, so the
    // tree is counted only when a fusion takes that many steps.)
    std::size_t limit = kStepsBeforeCounting;
    for (std::size_t step = 0; step < limit; ++step) {
        bool settled = false;
        DL_TRY_ASSIGN(ImageRecipeRef next, current->fuse_step(render_context, settled));
        current = std::move(next);
        // A result whose every node would fuse to itself is the fixed point: the step
        // that would give it back unchanged is not taken.
        if (current->hash() == previous || settled) return current;
        previous = current->hash();
        if (step + 1 == kStepsBeforeCounting) limit = count_nodes(shared_from_this()) + 8;
    }
    return Error::InternalUnexpected("fusion reached no fixed point within " + std::to_string(limit) + " steps");
}

}  // namespace dl
