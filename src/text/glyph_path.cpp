// Glyph outlines as paths: the pen that turns outline commands into Path operations.
#include "draw/path.h"
#include "text/font.h"

namespace dl {

namespace {

// Each pen operation replaces the path with the one the matching Path operation
// returns, so the finished outline carries the id of its last operation. A Path error
// stops the drawing; Font::path then reports FontParsingFailed.
//
// A segment that ends exactly where the pen stands is dropped: a path starts a new
// polyline at a repeated point, which would cut the contour in two and break its fill
// (fonts do hold such duplicate points, and every point collapses onto one at size 0).
class PathBuilder final : public OutlineSink {
public:
    PathRef path = Path::make();

    bool move_to(Point2f to) override {
        path = Path::move_to(path, PathPoint::at(to));
        current_ = to;
        return true;
    }
    bool line_to(Point2f to) override {
        if (to == current_) return true;
        return take(Path::line_to(path, PathPoint::at(to)), to);
    }
    bool quad_to(Point2f control, Point2f to) override {
        if (to == current_) return true;
        return take(Path::quadratic_bezier_to(path, control, PathPoint::at(to)), to);
    }

private:
    bool take(Result<PathRef> next, Point2f to) {
        if (!next.ok()) return false;
        path = std::move(next).value();
        current_ = to;
        return true;
    }
    Point2f current_{};
};

}  // namespace

Result<std::shared_ptr<const Path>> Font::path(std::uint32_t glyph_id, float size) const {
    PathBuilder builder;
    DL_TRY(draw_outline(glyph_id, size, builder));
    return builder.path;
}

}  // namespace dl
