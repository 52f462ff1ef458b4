// Render style, fill, brush and painter node kinds: fresh ids, colours in the painter's
// input representation, named inputs from dictionaries, bounds and ports in order.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "color/color_representation.h"
#include "draw/painter.h"
#include "graph/dictionary.h"
#include "image/profiled_color.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::run_kind;

// Builds styles, fills, brushes and painters by running their nodes, then inspects the objects
// that come out. Small helpers wrap plain values as node inputs and feed one node's output into
// the next, the way a graph would: a colour makes a fill, a fill makes a style, and a style is
// used to add a shape to a painter. Nodes return new objects and leave their inputs alone, so one
// painter or brush can serve several checks. The error checks give several wrong inputs at once to
// pin down which port is examined first.
Type F(float v) { return Type::make_float(v); }

Type srgb(float r, float g, float b) {
    auto rep = ColorRepresentation::create(ColorProfile::png_srgb(), PixelEncoding::Encoded);
    return Type::make_profiled_color(std::make_shared<const ProfiledColor>(*ProfiledColor::new_rgba(r, g, b, 1, *rep)));
}

// A failed run is recorded without ending the test, because gtest's ASSERT macros need a function
// returning void. The caller then gets a default Type.
Type ok(const GraphNode& node, std::vector<Type> inputs) {
    Result<Type> r = run_kind(node, std::move(inputs));
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r : Type();
}

Type fill_style() { return ok(node::RenderStyleFillOnly{}, {ok(node::FillSolid{}, {srgb(1, 0, 0)})}); }

Type transforms(std::vector<Transform2> items) {
    std::vector<Type> values;
    for (const Transform2& t : items) values.push_back(Type::make_transform2(t));
    return Type::make_transform2_list(GenericList(std::move(values)));
}

// The matrices are written row by row, so x and y sit at indexes 2 and 5. Nothing here derives the
// inverse, so both must be filled in step: translate(100, 0) stores 100 forward and -100 in the
// inverse.
Transform2 translate(float x, float y) {
    Transform2 t;
    t.forward.m = {1, 0, x, 0, 1, y, 0, 0, 1};
    t.inverse.m = {1, 0, -x, 0, 1, -y, 0, 0, 1};
    return t;
}

Bounds2f bounds_of(const Type& painter) { return (*painter.as_painter())->bounds(); }

TEST(RenderStyleNodes, StylesTakeFreshIds) {
    const Type fill = ok(node::FillSolid{}, {srgb(1, 0, 0)});
    const Type brush = ok(node::BrushSolid{}, {srgb(0, 0, 1), F(-1)});
    // A negative radius is stored as given, neither clamped nor rejected.
    EXPECT_EQ((*brush.as_brush())->radius, -1.0f);
    const Type a = ok(node::RenderStyleFillOnly{}, {fill});
    // The same fill goes in twice and the ids still differ, so an id cannot serve to compare
    // styles by content.
    const Type b = ok(node::RenderStyleFillOnly{}, {fill});
    EXPECT_NE((*a.as_render_style())->id, (*b.as_render_style())->id);
    EXPECT_TRUE((*a.as_render_style())->fill && !(*a.as_render_style())->brush);
    const Type both = ok(node::RenderStyleBrushAndFill{}, {brush, fill});
    EXPECT_TRUE((*both.as_render_style())->fill && (*both.as_render_style())->brush);
    const Type brush_only = ok(node::RenderStyleBrushOnly{}, {brush});
    // The eraser node changes the mode but keeps the brush, and the result is a new style with its
    // own id.
    const Type eraser = ok(node::RenderStyleSetEraser{}, {brush_only});
    const RenderStyle& e = **eraser.as_render_style();
    EXPECT_EQ(e.mode, RenderStyleMode::Eraser);
    EXPECT_TRUE(e.brush && !e.fill);
    EXPECT_NE(e.id, (*brush_only.as_render_style())->id);
    // Erasing an eraser leaves it an eraser; the node sets the mode and does not toggle it.
    EXPECT_EQ((*ok(node::RenderStyleSetEraser{}, {eraser}).as_render_style())->mode, RenderStyleMode::Eraser);
    // Both inputs are wrong, and the error names the brush because that port comes first.
    EXPECT_EQ(error_text(run_kind(node::RenderStyleBrushAndFill{}, {F(1), F(1)})),
              "Invalid input: expected type Brush");
}

TEST(RenderStyleNodes, SolidColoursArriveInLinearAcescg) {
    const Type fill = ok(node::FillSolid{}, {srgb(1, 0.5f, 0)});
    const Fill& f = **fill.as_fill();
    // A solid fill is a one-line shader body that returns a named input, so the colour travels as
    // data and not as shader text.
    EXPECT_EQ(f.function_body, "return _dl_solid_fill_color;");
    ASSERT_EQ(f.inputs.size(), 1u);
    EXPECT_EQ(f.inputs[0].name, "_dl_solid_fill_color");
    // The variant is checked for the four-float alternative before its values are read.
    const auto* v = std::get_if<CustomTransformerShaderInputType::Vector4f>(&f.inputs[0].type.value);
    ASSERT_NE(v, nullptr);
    // The expected value goes through the colour's own conversion to the painter representation,
    // so the comparison below can be exact.
    const auto expected =
            (*srgb(1, 0.5f, 0).as_profiled_color())
                    ->convert_to_color_representation(testing::nodes_context(), painter_input_color_representation());
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(v->values, expected->values());

    // The inputs are colour, length, colour, length, radius. The first four become shader inputs
    // in that order, while the radius is kept on the brush itself.
    const Type dashed = ok(node::BrushDashed{}, {srgb(1, 0, 0), F(10), srgb(0, 1, 0), F(5), F(2)});
    const Brush& d = **dashed.as_brush();
    std::vector<std::string> names;
    for (const auto& input : d.inputs) names.push_back(input.name);
    EXPECT_EQ(names, (std::vector<std::string>{"_dl_dashed_color_1", "_dl_dashed_color_1_length", "_dl_dashed_color_2",
                                               "_dl_dashed_color_2_length"}));
    EXPECT_EQ(d.radius, 2.0f);
}

TEST(RenderStyleNodes, CustomFillsTakeSortedInputsAndUncheckedWgsl) {
    // Added as b, a, c but expected as a, b, c: shader inputs follow the sorted keys, not the
    // order of insertion. An int, a float and a colour are each accepted as values.
    Dictionary dict = Dictionary().add("b", F(2)).add("a", Type::make_int(1)).add("c", srgb(0, 0, 0));
    // The body calls textureLoad on a name that is declared nowhere here, and the node still
    // succeeds, keeping the text unchanged.
    const Type fill = ok(node::FillCustom{}, {Type::make_string("return textureLoad(x);"), Type::make_string(""),
                                              Type::make_dictionary(dict)});
    const Fill& f = **fill.as_fill();
    ASSERT_EQ(f.inputs.size(), 3u);
    EXPECT_EQ(f.inputs[0].name, "a");
    EXPECT_EQ(f.inputs[1].name, "b");
    EXPECT_EQ(f.inputs[2].name, "c");
    EXPECT_EQ(f.function_body, "return textureLoad(x);");

    // A string has no shader input form, so converting the dictionary fails and the error names
    // the offending type.
    const Dictionary bad = Dictionary().add("s", Type::make_string("no"));
    EXPECT_EQ(error_text(run_kind(node::FillCustom{},
                                  {Type::make_string(""), Type::make_string(""), Type::make_dictionary(bad)})),
              "Dictionary unexpected type: String");
    // The radius is checked before the dictionary is converted.
    EXPECT_EQ(error_text(run_kind(node::BrushCustom{}, {Type::make_string(""), Type::make_string(""),
                                                        Type::make_dictionary(bad), Type::make_string("r")})),
              "Invalid input: expected type Float");
    // An empty dictionary is valid and the brush is still built.
    const Type brush = ok(node::BrushCustom{},
                          {Type::make_string("b"), Type::make_string("h"), Type::make_dictionary(Dictionary()), F(3)});
    EXPECT_EQ((*brush.as_brush())->radius, 3.0f);
    EXPECT_EQ((*brush.as_brush())->helpers, "h");
}

TEST(PainterNodes, BoundsAlwaysContainTheOrigin) {
    const Type empty = ok(node::PainterNew{}, {});
    EXPECT_EQ(bounds_of(empty), Bounds2f(Point2f(0, 0), Point2f(0, 0)));
    // Two new painters have the same empty content but different ids.
    EXPECT_NE((*empty.as_painter())->id(), (*ok(node::PainterNew{}, {}).as_painter())->id());

    // Each call starts again from the same empty painter, so no case inherits bounds or
    // illustrations from an earlier one.
    auto rect = [&](const Type& style, float rotation, std::vector<Transform2> instances) {
        return ok(node::PainterAddRectangleWithRenderStyle{},
                  {empty, Type::make_point2f(Point2f(10, 10)), Type::make_vector2f(Vector2f(4, 2)), F(rotation), style,
                   transforms(std::move(instances))});
    };
    // The vector is the full size: 4 by 2 around (10, 10) covers x 8 to 12 and y 9 to 11. Joined
    // with the origin, that gives (0, 0) to (12, 11).
    EXPECT_EQ(bounds_of(rect(fill_style(), 0, {Transform2::identity()})), Bounds2f(Point2f(0, 0), Point2f(12, 11)));

    const Type brush = ok(node::BrushSolid{}, {srgb(0, 0, 1), F(1)});
    const Type brushed = ok(node::RenderStyleBrushAndFill{}, {brush, ok(node::FillSolid{}, {srgb(1, 0, 0)})});
    // The brush radius of 1 widens the shape on each side, moving the far corner from (12, 11) to
    // (13, 12).
    EXPECT_EQ(bounds_of(rect(brushed, 0, {Transform2::identity()})), Bounds2f(Point2f(0, 0), Point2f(13, 12)));

    // A quarter turn swaps the half sizes 2 and 1, so the far corner becomes (10 + 1, 10 + 2). The
    // angle is a rounded float, hence the tolerance.
    const Bounds2f turned = bounds_of(rect(fill_style(), 1.5707964f, {Transform2::identity()}));
    EXPECT_NEAR(turned.max.x, 11.0f, 1e-5f);
    EXPECT_NEAR(turned.max.y, 12.0f, 1e-5f);

    const Type eraser = ok(node::RenderStyleSetEraser{}, {fill_style()});
    const Type erased = rect(eraser, 0, {Transform2::identity()});
    // Erasing cannot add visible area, so the bounds stay at the origin although the illustration
    // is still recorded.
    EXPECT_EQ(bounds_of(erased), Bounds2f(Point2f(0, 0), Point2f(0, 0)));
    EXPECT_EQ((*erased.as_painter())->illustrations().size(), 1u);

    // Both instances share one illustration, and the bounds cover the two: the shifted copy ends
    // at x = 12 + 100 = 112.
    const Type twice = rect(fill_style(), 0, {translate(0, 0), translate(100, 0)});
    EXPECT_EQ(bounds_of(twice), Bounds2f(Point2f(0, 0), Point2f(112, 11)));
    EXPECT_EQ((*twice.as_painter())->illustrations().size(), 1u);

    // No instances: nothing added, the style not examined, a fresh id.
    const Type nothing_style = Type::make_render_style(
            std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, std::nullopt)));
    const Type none = ok(node::PainterAddEllipseWithRenderStyle{},
                         {twice, Type::make_point2f(Point2f(0, 0)), Type::make_vector2f(Vector2f(1, 1)), F(0),
                          nothing_style, transforms({})});
    EXPECT_EQ(bounds_of(none), bounds_of(twice));
    EXPECT_NE((*none.as_painter())->id(), (*twice.as_painter())->id());
    // The same style with one instance does get examined, and having neither fill nor brush is
    // then an error.
    EXPECT_EQ(error_text(run_kind(node::PainterAddEllipseWithRenderStyle{},
                                  {twice, Type::make_point2f(Point2f(0, 0)), Type::make_vector2f(Vector2f(1, 1)), F(0),
                                   nothing_style, transforms({Transform2::identity()})})),
              "User input error: RenderStyle must have a fill, a brush, or both");
}

TEST(PainterNodes, PortsInOrder) {
    const Type empty = ok(node::PainterNew{}, {});
    // The list is labelled as transforms but holds a float, so the mismatch can only be found by
    // looking at its items.
    const Type mixed = Type::make_transform2_list(GenericList({Type::make_float(1)}));
    // An int is not accepted where the rotation expects a float. In the second case the painter,
    // the point and the rotation are all wrong, and the painter is the one reported.
    const std::vector<ErrorCase> cases = {
            {"rotation",
             node::PainterAddRectangleWithRenderStyle{},
             {empty, Type::make_point2f(Point2f(0, 0)), Type::make_vector2f(Vector2f(1, 1)), Type::make_int(0),
              fill_style(), transforms({})},
             "Invalid input: expected type Float"},
            {"painter first",
             node::PainterAddRectangleWithRenderStyle{},
             {F(0), F(0), Type::make_vector2f(Vector2f(1, 1)), Type::make_int(0), fill_style(), transforms({})},
             "Invalid input: expected type Painter"},
            {"instance items",
             node::PainterAddPathWithRenderStyle{},
             {empty, Type::make_path(Path::make()), fill_style(), mixed},
             "Invalid input: expected every item in GenericList to have type Transform2"},
            {"styled string", node::PainterAddStyledText{}, {empty, F(1)}, "Invalid input: expected type StyledString"},
    };
    expect_errors(cases);
}

}  // namespace
}  // namespace dl
