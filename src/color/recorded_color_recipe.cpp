/*
 * Records colour conversions as immutable chains of operations and evaluates them on the CPU. A
 * builder method leaves its recipe as it is and returns a new node holding one operation and a
 * shared pointer to the node before, so several recipes can share a common start. To run a chain,
 * it is flattened oldest first and its steps are translated into transformer passes; direct
 * evaluation does table lookups itself and sends the other supported steps through that
 * translation one at a time. Builders rely on shared_from_this, so the recipe they are called on
 * must be owned by a shared_ptr, as those from source() are.
 */
#include <algorithm>

#include "color/color_recipe.h"
#include "color/conversion_planning.h"
#include "kit/error.h"

namespace dl {

// A source node has neither parent nor operation. An operation without a parent also occurs:
// cpu_evaluate builds such a node to translate a single step.
RecordedColorRecipe::RecordedColorRecipe(Private, ColorRepresentation representation,
                                         std::shared_ptr<const RecordedColorRecipe> parent,
                                         std::optional<ColorOperation> op)
    : representation_(std::move(representation)), parent_(std::move(parent)), op_(std::move(op)) {}

std::shared_ptr<const RecordedColorRecipe> RecordedColorRecipe::source(ColorRepresentation representation) {
    return std::make_shared<const RecordedColorRecipe>(Private{}, std::move(representation), nullptr, std::nullopt);
}

std::shared_ptr<const RecordedColorRecipe> RecordedColorRecipe::append(ColorOperation op) const {
    // Only a mark changes the representation the root reports.
    ColorRepresentation rep = representation_;
    // The representation is copied out of the mark here, before op is moved into the new node on
    // the next line.
    if (const auto* mark = std::get_if<ColorOperation::Mark>(&op.op)) rep = mark->representation;
    // The new node shares ownership of this one, so holding the newest node keeps the whole chain
    // alive.
    return std::make_shared<const RecordedColorRecipe>(Private{}, std::move(rep), shared_from_this(), std::move(op));
}

std::vector<ColorOperation> RecordedColorRecipe::operations() const {
    // Plain pointers are enough, because this node keeps its ancestors alive during the walk.
    // Operations are copied only once, in the final order.
    std::vector<const ColorOperation*> newest_first;
    for (const RecordedColorRecipe* r = this; r != nullptr; r = r->parent_.get()) {
        // The source node has no operation and adds nothing, so a bare source gives an empty list.
        if (r->op_) newest_first.push_back(&*r->op_);
    }
    std::vector<ColorOperation> out;
    out.reserve(newest_first.size());
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) out.push_back(**it);
    return out;
}

// GCC 12 at -O3 takes a curve step's `forward` for uninitialised where the vector moves
// the pass variants it holds (a false alarm).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// One operation without a pass fails the whole translation. ClutLookup, Clut4Lookup and
// PcsLabToXyz all end in the error branch, so a chain with a table can be run by cpu_evaluate but
// not turned into passes.
Result<std::vector<ColorTransformerPass>> RecordedColorRecipe::passes() const {
    std::vector<ColorTransformerPass> out;
    using Op = ColorOperation;
    for (const auto& o : operations()) {
        if (const auto* t = std::get_if<Op::LinearTransform>(&o.op)) {
            out.push_back(ColorTransformerPass::LinearTransform{t->matrix});
        } else if (const auto* c = std::get_if<Op::RgbCurve>(&o.op)) {
            out.push_back(
                    ColorTransformerPass::RGBCurve{c->curves[0], c->curves[1], c->curves[2], c->curves[3], c->forward});
        } else if (std::holds_alternative<Op::CubeRootSigned>(o.op)) {
            out.push_back(ColorTransformerPass::CubeRootSigned{});
        } else if (std::holds_alternative<Op::Cubed>(o.op)) {
            out.push_back(ColorTransformerPass::Cubed{});
        } else if (std::holds_alternative<Op::PremultiplyAlpha>(o.op)) {
            out.push_back(ColorTransformerPass::PremultiplyAlpha{});
        } else if (std::holds_alternative<Op::UnpremultiplyAlpha>(o.op)) {
            out.push_back(ColorTransformerPass::UnpremultiplyAlpha{});
        } else if (std::holds_alternative<Op::Mark>(o.op) || std::holds_alternative<Op::PassThrough>(o.op)) {
            // These steps leave the values alone, so the result can be shorter than the list of
            // operations, or empty.
            continue;
        } else {
            return Error::OpDoesNotSupportCPUEvaluation();
        }
    }
    return out;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

Result<std::array<float, 4>> RecordedColorRecipe::cpu_evaluate(std::array<float, 4> v) const {
    using Op = ColorOperation;
    for (const auto& o : operations()) {
        if (const auto* lut = std::get_if<Op::ClutLookup>(&o.op)) {
            const RGB rgb = lut->table->lookup({v[0], v[1], v[2]});
            // The table takes three channels, so the fourth value is carried past it unchanged.
            v = {rgb.r, rgb.g, rgb.b, v[3]};
            continue;
        }
        if (const auto* lut = std::get_if<Op::Clut4Lookup>(&o.op)) {
            const RGB rgb = lut->table->lookup(v);
            // Here the fourth value is an input of the table and is used up, so the result gets a
            // fourth value of 1.
            v = {rgb.r, rgb.g, rgb.b, 1.0f};
            continue;
        }
        if (std::holds_alternative<Op::PcsLabToXyz>(o.op)) return Error::OpDoesNotSupportCPUEvaluation();
        // Without a parent, the walk in operations() sees just this one step. A node on the stack
        // will do because passes() does not call shared_from_this; the builder methods must not be
        // called on it.
        RecordedColorRecipe single(Private{}, representation_, nullptr, o);
        DL_TRY_ASSIGN(auto passes, single.passes());
        DL_TRY_ASSIGN(v, ColorTransformerPass::cpu_evaluate_chain(passes, v));
    }
    return v;
}

Result<ColorRecipeRef> RecordedColorRecipe::linear_transform(const SquareMatrix<4>& matrix) const {
    return ColorRecipeRef(append({ColorOperation::LinearTransform{matrix}}));
}

Result<ColorRecipeRef> RecordedColorRecipe::rgb_curve_internal(std::array<CurveType, 4> curves, bool forward) const {
    // The shortcut needs all four curves to be the identity. If just one is not, all four are
    // recorded together. The PassThrough still adds a node to the chain but yields no pass.
    const bool identity = std::all_of(curves.begin(), curves.end(), [](const CurveType& c) { return c.is_identity(); });
    if (identity) return ColorRecipeRef(append({ColorOperation::PassThrough{}}));
    return ColorRecipeRef(append({ColorOperation::RgbCurve{std::move(curves), forward}}));
}

ColorRecipeRef RecordedColorRecipe::cube_root_signed() const { return append({ColorOperation::CubeRootSigned{}}); }

ColorRecipeRef RecordedColorRecipe::cubed() const { return append({ColorOperation::Cubed{}}); }

ColorRecipeRef RecordedColorRecipe::premultiply_alpha() const { return append({ColorOperation::PremultiplyAlpha{}}); }

ColorRecipeRef RecordedColorRecipe::unpremultiply_alpha() const {
    return append({ColorOperation::UnpremultiplyAlpha{}});
}

ColorRecipeRef RecordedColorRecipe::mark_color_representation(ColorRepresentation representation) const {
    return append({ColorOperation::Mark{std::move(representation)}});
}

ColorRecipeRef RecordedColorRecipe::convert_pcs_lab_to_xyz() const { return append({ColorOperation::PcsLabToXyz{}}); }

Result<ColorRecipeRef> RecordedColorRecipe::clut(std::shared_ptr<const Clut> table) const {
    if (table->input_representation) {
        // The conversion steps are recorded ahead of the lookup, so the table receives values in
        // the representation it was made for. The table is read here before it is moved into the
        // operation below.
        DL_TRY_ASSIGN(auto converted, color_convert_if_needed(shared_from_this(), *table->input_representation));
        const auto* recorded = dynamic_cast<const RecordedColorRecipe*>(converted.get());
        return ColorRecipeRef(recorded->append({ColorOperation::ClutLookup{std::move(table)}}));
    }
    return ColorRecipeRef(append({ColorOperation::ClutLookup{std::move(table)}}));
}

// Unlike clut(), this converts nothing first, so the recipe must already yield the four channels
// the table expects. The lookup also leaves the reported representation as it was; a mark has to
// follow if that should change.
Result<ColorRecipeRef> RecordedColorRecipe::clut_4_channel_to_3_channel(
        std::shared_ptr<const Clut4ChannelTo3Channel> table) const {
    return ColorRecipeRef(append({ColorOperation::Clut4Lookup{std::move(table)}}));
}

}  // namespace dl
