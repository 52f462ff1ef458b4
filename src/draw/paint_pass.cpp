#include "draw/painter.h"

namespace dl {

Result<TiledTexture> Painter::paint(RenderContext&, const Transform2&, const Bounds2f&) const {
    return Error::InternalUnexpected("painters cannot be rendered yet: the paint pass is missing");
}

}  // namespace dl
