#include "image/ops/crop_op.h"

#include <algorithm>
#include <cmath>

#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/passes/blend_pass.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

namespace {
std::int32_t toward_zero(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}
class CropMaskPainter final : public ImagePainter {
public:
    CropMaskPainter(std::shared_ptr<const ImagePainter> painter, const Bounds2f& rect)
        : painter_(std::move(painter)), rect_(rect) {}
    UniqueId unique_id() const override { return painter_->unique_id(); }
    Bounds2f bounds() const override { return painter_->bounds(); }
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                               const Bounds2f& screen_bounds) const override {
        if (screen_transform.is_identity() || crop_rect_covers(rect_, screen_transform, screen_bounds)) {
            return render_context.transparent_texture();
        }
        return paint_always(render_context, screen_transform, screen_bounds);
    }
    // The painter's own rendering, whatever the placement.
    Result<TiledTexture> paint_always(RenderContext& render_context, const Transform2& screen_transform,
                                      const Bounds2f& screen_bounds) const {
        return painter_->paint(render_context, screen_transform, screen_bounds);
    }

private:
    std::shared_ptr<const ImagePainter> painter_;
    Bounds2f rect_;
};

// The crop's own mask painter (made by `crop_mask`), none for a mask of another kind.
const CropMaskPainter* own_mask_of(const ImageRecipe& mask) {
    const PainterOp* painter_op = mask.op().get_if<PainterOp>();
    return painter_op ? dynamic_cast<const CropMaskPainter*>(painter_op->painter.get()) : nullptr;
}

// A source already on the screen's texels, read where it lies with its tiles cut to
// `region`: no pass.
Result<std::optional<TiledTexture>> read_in_place(RenderContext& render_context, const TiledTexture& source,
                                                  const Bounds2i& region) {
    DL_TRY_ASSIGN(TiledTexture cut, source.restricted_to(render_context.context(), region));
    render_context.keep_until_submitted(cut);
    return std::optional<TiledTexture>(std::move(cut));
}

// Whether `source`, placed elsewhere than at the identity, renders a texture that carries
// its placement instead of one on the screen's texels: a raster, sampled where it lies,
// under colour steps, which keep their input's placement.
bool renders_placed(const ImageRecipe& source) {
    const ImageRecipe* node = &source;
    while (const auto* step = node->op().get_if<ColorTransformerShaderOp>()) node = step->source.get();
    return node->kind() == ImageRecipeKind::ImageRoot || node->kind() == ImageRecipeKind::TextureRoot;
}

}  // namespace

std::shared_ptr<const ImagePainter> crop_mask(std::shared_ptr<const ImagePainter> painter, const Bounds2f& rect) {
    return std::make_shared<const CropMaskPainter>(std::move(painter), rect);
}

bool crop_rect_covers(const Bounds2f& rect, const Transform2& screen_transform, const Bounds2f& screen_bounds) {
    const Bounds2i texels = bounds2f_to_2i_for_texture(screen_bounds);
    if (texels.min.x >= texels.max.x || texels.min.y >= texels.max.y) return true;
    const SquareMatrix<3>& m = screen_transform.forward;
    if (m(2, 0) != 0.0f || m(2, 1) != 0.0f || m(2, 2) != 1.0f) return false;
    const double a = m(0, 0), b = m(0, 1), c = m(1, 0), d = m(1, 1);
    // A screen step of s texels moves at least s * (smallest singular value) in the
    // working space, and |det| / (Frobenius norm) is below that value.
    const double frobenius = std::sqrt(a * a + b * b + c * c + d * d);
    const double margin = std::fabs(a * d - b * c) / frobenius / 64.0;
    if (!std::isfinite(margin) || !(margin > 0.0)) return false;
    const double x0 = std::fmin(rect.min.x, rect.max.x) - margin, x1 = std::fmax(rect.min.x, rect.max.x) + margin;
    const double y0 = std::fmin(rect.min.y, rect.max.y) - margin, y1 = std::fmax(rect.min.y, rect.max.y) + margin;
    if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
    for (const std::int32_t sy : {texels.min.y, texels.max.y}) {
        for (const std::int32_t sx : {texels.min.x, texels.max.x}) {
            const double wx = a * sx + b * sy + m(0, 2);
            const double wy = c * sx + d * sy + m(1, 2);
            if (!(wx >= x0 && wx <= x1 && wy >= y0 && wy <= y1)) return false;
        }
    }
    return true;
}

Bounds2i crop_integer_rect(const Bounds2f& rect) {
    const std::int32_t x0 = toward_zero(rect.min.x), y0 = toward_zero(rect.min.y);
    const std::int32_t x1 = toward_zero(rect.max.x), y1 = toward_zero(rect.max.y);
    return Bounds2i(Point2i(Tuple<2, std::int32_t>(std::min(x0, x1), std::min(y0, y1))),
                    Point2i(Tuple<2, std::int32_t>(std::max(x0, x1), std::max(y0, y1))));
}

void CropOp::hash_internal_items(XXH3_state_t* state) const { recipe_hash::write_bounds(state, rect); }

std::vector<ImageRecipeDependency> CropOp::dependencies() const {
    return {ImageRecipeDependency{source, Transform2::identity()}, ImageRecipeDependency{mask, Transform2::identity()}};
}

Result<std::optional<TiledTexture>> CropOp::perform_render_passes(RenderContext& render_context,
                                                                  const std::vector<TiledTexture>& input_textures,
                                                                  const Bounds2f& screen_bounds,
                                                                  const Transform2& transform) const {
    if (input_textures.empty()) return Error::ImageRecipeStepMissingInput("CropOp source");
    const TiledTexture& source_texture = input_textures[0];
    if (transform.is_identity()) {
        const Bounds2i region = crop_integer_rect(rect);
        // The source read where it lies, its tiles cut to the region: no copy, and a crop
        // of what is already the region is its source, tiles buffer and all, so that a
        // chain of crops holds no more than one picture.
        if (source_texture.screen_to_texture_transform().is_identity()) {
            return read_in_place(render_context, source_texture, region);
        }
        DL_TRY_ASSIGN(SharedTexture copied, source_texture.untile(render_context, region));
        render_context.keep_until_submitted(copied);
        DL_TRY_ASSIGN(TiledTexture placed, TiledTexture::new_raster_at_origin(render_context.context(), copied,
                                                                              Transform2::identity(), region.min));
        return std::optional<TiledTexture>(std::move(placed));
    }
    // The crop's own mask draws exactly `rect`: where the rectangle covers every texel
    // whole, it would be opaque at each of them, and it painted nothing.
    const CropMaskPainter* own_mask = own_mask_of(*mask);
    if (own_mask && crop_rect_covers(rect, transform, screen_bounds)) {
        // A source already on the screen's texels in the stencil's own format is what the
        // stencil would copy texel for texel: read in place, its tiles cut to the region.
        // The empty stand-in for a source that would carry its placement is stencilled as
        // that source is, over the whole bounds.
        if (source_texture.screen_to_texture_transform().is_identity() &&
            source_texture.texture()->format() == to_wgpu_format(TextureFormat::RGBA16Float) &&
            !stands_in_for_placed_source(transform, screen_bounds)) {
            return read_in_place(render_context, source_texture, bounds2f_to_2i_for_texture(screen_bounds));
        }
        DL_TRY_ASSIGN(TiledTexture out,
                      blend_under_opaque(render_context, source_texture, screen_bounds, BlendMode::Stencil));
        return std::optional<TiledTexture>(std::move(out));
    }
    if (input_textures.size() < 2) return Error::ImageRecipeStepMissingInput("CropOp mask");
    // The mask judged itself covered on bounds of its own and painted nothing: painted
    // here on the crop's bounds instead.
    if (own_mask && input_textures[1].tiles().empty()) {
        DL_TRY_ASSIGN(TiledTexture painted, own_mask->paint_always(render_context, transform, screen_bounds));
        DL_TRY_ASSIGN(TiledTexture out,
                      blend(render_context, painted, source_texture, screen_bounds, BlendMode::Stencil));
        return std::optional<TiledTexture>(std::move(out));
    }
    DL_TRY_ASSIGN(TiledTexture out,
                  blend(render_context, input_textures[1], source_texture, screen_bounds, BlendMode::Stencil));
    return std::optional<TiledTexture>(std::move(out));
}

bool CropOp::reads_input(std::size_t index, const Transform2& transform, const Bounds2f& screen_bounds) const {
    if (index != 1) return true;
    // The decisions perform_render_passes takes before it reads the mask.
    if (transform.is_identity()) return false;
    return !(own_mask_of(*mask) && crop_rect_covers(rect, transform, screen_bounds));
}

bool CropOp::only_samples_source(const Transform2& transform, const Bounds2f& screen_bounds) const {
    return !transform.is_identity() && own_mask_of(*mask) && crop_rect_covers(rect, transform, screen_bounds);
}

bool CropOp::stands_in_for_placed_source(const Transform2& transform, const Bounds2f& screen_bounds) const {
    if (!renders_placed(*source)) return false;
    const ImageRecipeDependency dependency{source, Transform2::identity()};
    if (input_execution(transform, screen_bounds, dependency).bounds) return false;
    // A source needed nowhere in the whole rectangle is rendered in no plan: every plan
    // reads its stand-in in place.
    const Bounds2f whole = rect.applying_transform_and_then_axis_aligned(inverse_of(transform));
    return input_execution(transform, whole, dependency).bounds.has_value();
}

bool CropOp::reads_through(const CropOp& inner) const {
    const Bounds2f& a = inner.rect;
    const Bounds2f& b = rect;
    // Comparisons with NaN are false: such a rectangle holds nothing.
    return b.min.x <= b.max.x && b.min.y <= b.max.y && a.min.x <= b.min.x && a.min.y <= b.min.y && a.max.x >= b.max.x &&
           a.max.y >= b.max.y;
}

std::optional<ImageRecipeExecution> CropOp::read_instead(std::size_t index, const Transform2& transform,
                                                         const Bounds2f& screen_bounds) const {
    if (index != 0 || !transform.is_identity()) return std::nullopt;
    std::optional<ImageRecipeExecution> through;
    ImageRecipeExecution input =
            input_execution(transform, screen_bounds, ImageRecipeDependency{source, Transform2::identity()});
    // The bounds stay this crop's, which every rectangle on the way holds.
    while (input.bounds && input.transform.is_identity()) {
        const CropOp* inner = input.recipe->op().get_if<CropOp>();
        if (!inner || !reads_through(*inner)) break;
        input = input_execution(input, ImageRecipeDependency{inner->source, Transform2::identity()});
        through = input;
    }
    return through;
}

Result<ColorRepresentation> CropOp::color_representation() const { return source->color_representation(); }

Bounds2f CropOp::working_space_bounds() const { return rect; }

Result<ImageRecipeRef> CropOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused_source, source->fuse(render_context));
    DL_TRY_ASSIGN(ImageRecipeRef fused_mask, mask->fuse(render_context));
    // An untagged painter leaf fuses into a copy of itself (same painter, same hash): the
    // fused crop keeps the mask it has, so that the trees of a render share one mask per
    // crop instead of holding a copy per fusion step.
    if (mask->kind() == ImageRecipeKind::Painter && !mask->tag() && fused_mask->kind() == ImageRecipeKind::Painter &&
        !fused_mask->tag() && fused_mask->hash() == mask->hash())
        fused_mask = mask;
    return ImageRecipe::create(new_with_mask(std::move(fused_source), rect, std::move(fused_mask)));
}

HitTestStep CropOp::hit_step(Point2f point, const Transform2& transform) const {
    // The point is taken relative to the rectangle's minimum corner.
    const float w = rect.max.x - rect.min.x, h = rect.max.y - rect.min.y;
    const Bounds2f extent(Point2f(Tuple<2, float>(std::min(w, 0.0f), std::min(h, 0.0f))),
                          Point2f(Tuple<2, float>(std::max(w, 0.0f), std::max(h, 0.0f))));
    HitTestStep step;
    if (bounds_contain(extent, point)) {
        step.add(source.get(), Point2f(Tuple<2, float>(point.x + rect.min.x, point.y + rect.min.y)), transform);
    }
    return step;
}

// The source only: the mask is not part of the picture.
TreeStep CropOp::tree_step(const Transform2& transform) const {
    TreeStep step;
    step.add(source.get(), transform);
    return step;
}

OutputSpace CropOp::output_space() const { return OutputSpace::Screen; }

Result<ProfiledColor> CropOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
