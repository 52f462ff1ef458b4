// What a kind of the recipe tree declares on its line of image/image_ops.def besides its
// number and record: its reach and its properties, which the engine plans with and the
// tests read, and the check of a line against its record.
#pragma once

#include <cstdint>

namespace dl {

// Where around a pixel it renders an operation reads its inputs. Pixel: at that pixel
// alone (resampled there when the input lies off the pixel grid), or nothing; what is
// needed of its result is needed of its inputs, and the record declares no
// `expand_bounds`. Neighbourhood: also around it, as far as its parameters say (a kernel,
// a window, a displacement, an effect square); the record declares
// `Bounds2f expand_bounds(const Bounds2f& requested) const`, the region of its result to
// render when `requested` of it is needed, by which the planner gives it its input there.
// A line whose reach disagrees with its record fails to compile.
enum class ImageOpReach : std::uint8_t { Pixel, Neighbourhood };

// What a kind does beyond the operation contract. Each property but FuseOnlyRebuilds is a
// member of the record, which the engine asks only of a kind whose line lists it: a record
// that declares such a member without its line listing it, or whose line lists one it
// does not declare, fails to compile.
enum class ImageOpProperties : std::uint8_t {
    None = 0,
    // `ColorOrigin color_origin() const`: where the result's colours were held (a kind that
    // only moves, filters or cuts its input's pixels names that input), for finding the RGB
    // profile they came from. Without it, the kind's own representation.
    ColorOrigin = 1 << 0,
    // `Result<ProfiledColor> cpu_apply(ProfiledColor input) const`, for a kind that only
    // transforms the colour of its input (`source`): that colour transformed, so that a
    // one-colour tree is evaluated on the CPU through it.
    CpuApply = 1 << 1,
    // `bool reads_input(std::size_t index, const Transform2& transform,
    // const Bounds2f& screen_bounds) const`: whether the operation placed so reads its input
    // `index`. An input left unread is not planned; its pass is handed the render's
    // transparent texture in its place. Without it, every input is read.
    ReadsInput = 1 << 2,
    // `std::optional<ImageRecipeExecution> read_instead(std::size_t index,
    // const Transform2& transform, const Bounds2f& screen_bounds) const`: another execution
    // that renders what the operation placed so reads of its input `index` (a crop at the
    // identity reads through the crops below it), or none for the input's own.
    ReadInstead = 1 << 3,
    // No member: fusion rebuilds the kind over its fused inputs and nothing more, so a node
    // whose inputs fuse to themselves fuses to itself.
    FuseOnlyRebuilds = 1 << 4,
};

constexpr ImageOpProperties operator|(ImageOpProperties a, ImageOpProperties b) noexcept {
    return static_cast<ImageOpProperties>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// Whether `properties` hold `property`.
constexpr bool has_property(ImageOpProperties properties, ImageOpProperties property) noexcept {
    return (static_cast<std::uint8_t>(properties) & static_cast<std::uint8_t>(property)) != 0;
}

// Whether a record declares each member the table's reach and properties speak of.
namespace image_op_members {
template <class Record>
concept declares_expand_bounds = requires {
    &Record::expand_bounds;
};
template <class Record>
concept declares_color_origin = requires {
    &Record::color_origin;
};
template <class Record>
concept declares_cpu_apply = requires {
    &Record::cpu_apply;
};
template <class Record>
concept declares_reads_input = requires {
    &Record::reads_input;
};
template <class Record>
concept declares_read_instead = requires {
    &Record::read_instead;
};
}  // namespace image_op_members

}  // namespace dl

// The check of one line of image/image_ops.def, DL_IMAGE_OP(Kind, number, Record, reach,
// properties), against its record: the record declares `expand_bounds` exactly when the
// kind reads around its pixels, and the member of each property exactly when the line
// lists the property. image/image_recipe.h checks every line, at namespace scope.
// `properties` is `None` or names of ImageOpProperties joined by `|`.
#define DL_CHECK_IMAGE_OP_LINE(Kind, Record, reach, properties)                                               \
    static_assert(::dl::ImageOpReach::reach == ::dl::ImageOpReach::Neighbourhood ||                           \
                          !::dl::image_op_members::declares_expand_bounds<Record>,                            \
                  #Kind                                                                                       \
                  " is declared Pixel in src/image/image_ops.def, reading its input at the pixel it renders " \
                  "alone, but " #Record                                                                       \
                  " declares expand_bounds, by which it reads around that pixel: "                            \
                  "declare it Neighbourhood");                                                                \
    static_assert(::dl::ImageOpReach::reach == ::dl::ImageOpReach::Pixel ||                                   \
                          ::dl::image_op_members::declares_expand_bounds<Record>,                             \
                  #Kind                                                                                       \
                  " is declared Neighbourhood in src/image/image_ops.def, reading its input around the "      \
                  "pixel it renders, but " #Record                                                            \
                  " declares no expand_bounds saying how far: give it one, "                                  \
                  "or declare it Pixel");                                                                     \
    DL_CHECK_IMAGE_OP_PROPERTY(Kind, Record, properties, ColorOrigin, color_origin)                           \
    DL_CHECK_IMAGE_OP_PROPERTY(Kind, Record, properties, CpuApply, cpu_apply)                                 \
    DL_CHECK_IMAGE_OP_PROPERTY(Kind, Record, properties, ReadsInput, reads_input)                             \
    DL_CHECK_IMAGE_OP_PROPERTY(Kind, Record, properties, ReadInstead, read_instead)

#define DL_IMAGE_OP_LISTS(properties, Property)     \
    ::dl::has_property(                             \
            [] {                                    \
                using enum ::dl::ImageOpProperties; \
                return properties;                  \
            }(),                                    \
            ::dl::ImageOpProperties::Property)

#define DL_CHECK_IMAGE_OP_PROPERTY(Kind, Record, properties, Property, member)                                   \
    static_assert(DL_IMAGE_OP_LISTS(properties, Property) || !::dl::image_op_members::declares_##member<Record>, \
                  #Record " declares " #member ", but the line of " #Kind                                        \
                          " in src/image/image_ops.def does not "                                                \
                          "list " #Property ": list it there, or the engine never asks for it");                 \
    static_assert(!DL_IMAGE_OP_LISTS(properties, Property) || ::dl::image_op_members::declares_##member<Record>, \
                  "the line of " #Kind " in src/image/image_ops.def lists " #Property ", but " #Record           \
                  " declares no " #member);
