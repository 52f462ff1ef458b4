// The recipe operations the conversion planner appends. A recipe is an immutable value:
// every builder returns a new recipe whose root is the appended operation.
//
// The image engine's ImageRecipe is connected through an implementation of this
// interface; the implementation also carries the execution context that the lookup-table
// operations need for their GPU textures. `RecordedColorRecipe` records the operations
// and evaluates them on the CPU for a single colour.
#pragma once

#include <array>
#include <memory>
#include <variant>
#include <vector>

#include "color/clut.h"
#include "color/color_representation.h"
#include "color/color_transformer_pass.h"
#include "curve/curve_type.h"
#include "kit/result.h"
#include "linalg/matrix.h"

namespace dl {

class ColorRecipe;
using ColorRecipeRef = std::shared_ptr<const ColorRecipe>;

class ColorRecipe {
public:
    virtual ~ColorRecipe() = default;

    // The representation the root operation reports.
    virtual Result<ColorRepresentation> color_representation() const = 0;

    // A linear transform of (c0, c1, c2, alpha) by a 4x4 matrix stored by rows.
    virtual Result<ColorRecipeRef> linear_transform(const SquareMatrix<4>& matrix) const = 0;
    // Curve i applied to channel i (alpha last), forward or inverted; a pass-through
    // operation when all four are the identity.
    virtual Result<ColorRecipeRef> rgb_curve_internal(std::array<CurveType, 4> curves, bool forward) const = 0;
    virtual ColorRecipeRef cube_root_signed() const = 0;
    virtual ColorRecipeRef cubed() const = 0;
    virtual ColorRecipeRef premultiply_alpha() const = 0;
    virtual ColorRecipeRef unpremultiply_alpha() const = 0;
    // Relabels the recipe without touching a pixel.
    virtual ColorRecipeRef mark_color_representation(ColorRepresentation representation) const = 0;
    // ICC PCS Lab values to XYZ relative to the PCS white.
    virtual ColorRecipeRef convert_pcs_lab_to_xyz() const = 0;
    // Lookup passes; they create the table's GPU texture when appended.
    virtual Result<ColorRecipeRef> clut(std::shared_ptr<const Clut> table) const = 0;
    virtual Result<ColorRecipeRef> clut_4_channel_to_3_channel(
            std::shared_ptr<const Clut4ChannelTo3Channel> table) const = 0;
};

// One recorded operation.
struct ColorOperation {
    struct LinearTransform {
        SquareMatrix<4> matrix;
    };
    struct RgbCurve {
        std::array<CurveType, 4> curves;
        bool forward = true;
    };
    struct PassThrough {};
    struct CubeRootSigned {};
    struct Cubed {};
    struct PremultiplyAlpha {};
    struct UnpremultiplyAlpha {};
    struct Mark {
        ColorRepresentation representation;
    };
    struct PcsLabToXyz {};
    struct ClutLookup {
        std::shared_ptr<const Clut> table;
    };
    struct Clut4Lookup {
        std::shared_ptr<const Clut4ChannelTo3Channel> table;
    };
    using Variant = std::variant<LinearTransform, RgbCurve, PassThrough, CubeRootSigned, Cubed, PremultiplyAlpha,
                                 UnpremultiplyAlpha, Mark, PcsLabToXyz, ClutLookup, Clut4Lookup>;
    Variant op;
};

// A recipe that records the operations appended to a source of a given representation.
class RecordedColorRecipe final : public ColorRecipe, public std::enable_shared_from_this<RecordedColorRecipe> {
public:
    // The source: values in `representation`.
    static std::shared_ptr<const RecordedColorRecipe> source(ColorRepresentation representation);

    // The operations from the source to this recipe, in order.
    std::vector<ColorOperation> operations() const;
    // The operations that change pixels, as colour passes (marks and pass-throughs
    // dropped; lookups have no pass form and are refused).
    Result<std::vector<ColorTransformerPass>> passes() const;
    // The recipe applied to one colour given in the source representation.
    Result<std::array<float, 4>> cpu_evaluate(std::array<float, 4> source_value) const;

    Result<ColorRepresentation> color_representation() const override { return representation_; }
    Result<ColorRecipeRef> linear_transform(const SquareMatrix<4>& matrix) const override;
    Result<ColorRecipeRef> rgb_curve_internal(std::array<CurveType, 4> curves, bool forward) const override;
    ColorRecipeRef cube_root_signed() const override;
    ColorRecipeRef cubed() const override;
    ColorRecipeRef premultiply_alpha() const override;
    ColorRecipeRef unpremultiply_alpha() const override;
    ColorRecipeRef mark_color_representation(ColorRepresentation representation) const override;
    ColorRecipeRef convert_pcs_lab_to_xyz() const override;
    Result<ColorRecipeRef> clut(std::shared_ptr<const Clut> table) const override;
    Result<ColorRecipeRef> clut_4_channel_to_3_channel(
            std::shared_ptr<const Clut4ChannelTo3Channel> table) const override;

    struct Private {};
    RecordedColorRecipe(Private, ColorRepresentation representation, std::shared_ptr<const RecordedColorRecipe> parent,
                        std::optional<ColorOperation> op);

private:
    std::shared_ptr<const RecordedColorRecipe> append(ColorOperation op) const;

    ColorRepresentation representation_;
    std::shared_ptr<const RecordedColorRecipe> parent_;
    std::optional<ColorOperation> op_;
};

}  // namespace dl
