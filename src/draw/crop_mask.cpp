#include "draw/crop_mask.h"

#include "draw/shapes.h"
#include "image/profiled_color.h"

namespace dl {

Result<std::shared_ptr<const Painter>> crop_mask_painter(const Context& context, const Bounds2f& rect) {
    DL_TRY_ASSIGN(ProfiledColor white,
                  ProfiledColor::new_rgba(1.0f, 1.0f, 1.0f, 1.0f, painter_input_color_representation()));
    DL_TRY_ASSIGN(Fill fill, Fill::solid(context, white));
    const float width = rect.max.x - rect.min.x, height = rect.max.y - rect.min.y;
    Rectangle rectangle;
    rectangle.center = PathPoint::at(rect.min.x + width * 0.5f, rect.min.y + height * 0.5f);
    rectangle.dimensions = Vector2f(width, height);
    rectangle.rotation = 0.0f;
    RenderStyle style = RenderStyle::create(std::nullopt, std::move(fill));
    DL_TRY_ASSIGN(PainterRef painter, Painter::add_illustration(Painter::make(), Illustration(rectangle),
                                                                std::move(style), {Transform2::identity()}));
    return std::shared_ptr<const Painter>(std::move(painter));
}

}  // namespace dl
