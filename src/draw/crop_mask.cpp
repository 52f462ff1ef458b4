#include "draw/crop_mask.h"

#include "draw/paint_pass.h"
#include "draw/shapes.h"
#include "image/profiled_color.h"
#include "image/render_context.h"

namespace dl {

namespace {

// The opaque white fill's style, made on first use and shared by every mask: the colour
// and the representation it is converted to are fixed, so nothing of it depends on the
// Context that asks first.
const Result<RenderStyle>& white_fill_style(const Context& context) {
    static const Result<RenderStyle> style = [&context]() -> Result<RenderStyle> {
        DL_TRY_ASSIGN(ProfiledColor white,
                      ProfiledColor::new_rgba(1.0f, 1.0f, 1.0f, 1.0f, painter_input_color_representation()));
        DL_TRY_ASSIGN(Fill fill, Fill::solid(context, white));
        return RenderStyle::create(std::nullopt, std::move(fill));
    }();
    return style;
}

Rectangle mask_rectangle(const Bounds2f& rect) {
    const float width = rect.max.x - rect.min.x, height = rect.max.y - rect.min.y;
    Rectangle rectangle;
    rectangle.center = PathPoint::at(rect.min.x + width * 0.5f, rect.min.y + height * 0.5f);
    rectangle.dimensions = Vector2f(width, height);
    rectangle.rotation = 0.0f;
    return rectangle;
}

// What a crop keeps of its mask: the rectangle and an identity of its own.
class CropMask final : public ImagePainter {
public:
    explicit CropMask(const Bounds2f& rect) : id_(UniqueId::next()), rect_(rect) {}

    UniqueId unique_id() const override { return id_; }
    // The bounds Painter::add_illustration gives the drawing: the empty painter's
    // degenerate box at the origin grown by the rectangle's corners (no brush radius,
    // one instance, the identity).
    Bounds2f bounds() const override {
        const Bounds2f own = *Illustration(mask_rectangle(rect_)).bounds();
        return Bounds2f(Point2f(0, 0), Point2f(0, 0))
                .expanding_with_bounds(
                        grown(own, 0.0f).applying_transform_and_then_axis_aligned(Transform2::identity()));
    }
    // The drawing made for this paint and dropped after it: the paint pass keeps nothing
    // of the painter itself (its GPU buffers are keyed by the rectangle). It is painted as
    // a one-channel coverage mask: the white fill's red is its alpha, so the mask holds
    // the coverage a four-channel rendering would hold in each channel, at a quarter of
    // the memory (of its multisampled attachment too).
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                               const Bounds2f& screen_bounds) const override {
        DL_TRY_ASSIGN(PainterRef drawing, crop_mask_drawing(render_context.context(), rect_));
        return dl::paint(render_context, *drawing, screen_transform, screen_bounds, TextureFormat::R16Float);
    }

private:
    UniqueId id_;
    Bounds2f rect_;
};

}  // namespace

Result<PainterRef> crop_mask_drawing(const Context& context, const Bounds2f& rect) {
    const Result<RenderStyle>& style = white_fill_style(context);
    if (!style.ok()) return style.error();
    return Painter::add_illustration(Painter::make(), Illustration(mask_rectangle(rect)), *style,
                                     {Transform2::identity()});
}

Result<std::shared_ptr<const ImagePainter>> crop_mask_painter(const Context& context, const Bounds2f& rect) {
    const Result<RenderStyle>& style = white_fill_style(context);
    if (!style.ok()) return style.error();
    return std::shared_ptr<const ImagePainter>(std::make_shared<const CropMask>(rect));
}

}  // namespace dl
