// Fusion: a recipe rewritten into an equivalent one with fewer passes. Subtrees already
// rendered become texture leaves, relabelling and forwarding nodes disappear, colour
// passes merge (each kind's `fuse` says how).

#include <string>
#include <unordered_set>

#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

namespace {

// Distinct nodes of the tree (shared subtrees once), walked without recursion.
std::size_t count_nodes(const ImageRecipeRef& top) {
    std::unordered_set<const ImageRecipe*> seen;
    std::vector<ImageRecipeRef> stack{top};
    while (!stack.empty()) {
        ImageRecipeRef node = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(node.get()).second) continue;
        for (ImageRecipeDependency& dependency : node->dependencies()) stack.push_back(std::move(dependency.recipe));
    }
    return seen.size();
}

}  // namespace

Result<ImageRecipeRef> ImageRecipe::fuse(RenderContext& render_context) const {
    // A source-space result still in the cache stands for the whole subtree.
    if (output_space_ == OutputSpace::Source) {
        DL_TRY_ASSIGN(std::optional<TiledTexture> cached,
                      render_context.texture_cache().get_tiled_texture(render_context, hash_));
        if (cached) {
            DL_TRY_ASSIGN(ColorRepresentation representation, color_representation());
            return texture_root(std::make_shared<const TiledTexture>(std::move(*cached)), std::move(representation));
        }
    }
    DL_TRY_ASSIGN(ImageRecipeRef fused, fuse_operation(render_context));
    if (fused->hash() == hash_) return fused;
    // A texture rendered for the fused form is then found under this recipe's hash too.
    DL_TRY(render_context.texture_cache().mark_equivalent_computation_hash(hash_, fused->hash()));
    return fused;
}

Result<ImageRecipeRef> ImageRecipe::run_fuse(RenderContext& render_context) const {
    ImageRecipeRef current = shared_from_this();
    std::uint64_t previous = hash_;
    // Every step that changes the hash removes or merges at least one node, so a tree
    // reaches its fixed point within its node count; more steps mean a kind's fusion
    // keeps rewriting without end.
    const std::size_t limit = count_nodes(current) + 8;
    for (std::size_t step = 0; step < limit; ++step) {
        DL_TRY_ASSIGN(ImageRecipeRef next, current->fuse(render_context));
        current = std::move(next);
        if (current->hash() == previous) return current;
        previous = current->hash();
    }
    return Error::InternalUnexpected("fusion reached no fixed point within " + std::to_string(limit) + " steps");
}

}  // namespace dl
