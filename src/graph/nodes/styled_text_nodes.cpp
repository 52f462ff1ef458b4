// Styled text and font nodes: characters with a font, size and render style; strings of
// them with the layout to carry out when they are drawn; and fonts read by location.
// Nothing here shapes or measures text.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "draw/painter.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/location.h"
#include "graph/nodes/node_support.h"
#include "text/font.h"
#include "text/styled_text.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

// The characters of the list at port 0, checked item by item after the other ports.
Result<std::vector<StyledCharacter>> characters_of(const GenericList& list) {
  DL_TRY_ASSIGN(const auto typed, list.as_styled_character_list());
  std::vector<StyledCharacter> out;
  out.reserve(list.size());
  for (const std::shared_ptr<const StyledCharacter>& c : typed.to_vec()) out.push_back(*c);
  return out;
}

Type string_value(std::vector<StyledCharacter> characters, StyledStringLayout layout) {
  return Type::make_styled_string(std::make_shared<const StyledString>(std::move(characters), std::move(layout), 1.0f));
}

}  // namespace

#define DL_TEXT_RUN(Kind)                                                                                \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context& context,  \
                              const Handle&)

DL_TEXT_RUN(StyledCharacterNew) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(Character character, read_port(inputs, 0, &Type::as_character));
    DL_TRY_ASSIGN(std::shared_ptr<const Font> font, read_port(inputs, 1, &Type::as_font));
    DL_TRY_ASSIGN(const float size, read_port(inputs, 2, &Type::as_float));
    DL_TRY_ASSIGN(std::shared_ptr<const RenderStyle> style, read_port(inputs, 3, &Type::as_render_style));
    return Type::make_styled_character(
        std::make_shared<const StyledCharacter>(std::move(character), std::move(font), size, std::move(style)));
  };
  return ready(run());
}

DL_TEXT_RUN(StyledStringFromCharactersFree) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const GenericList list, read_port(inputs, 0, &Type::as_styled_character_list));
    DL_TRY_ASSIGN(const Point2f origin, read_port(inputs, 1, &Type::as_point2f));
    DL_TRY_ASSIGN(std::vector<StyledCharacter> characters, characters_of(list));
    return string_value(std::move(characters), StyledStringLayout{StyledStringLayout::Free{origin}});
  };
  return ready(run());
}

DL_TEXT_RUN(StyledStringFromCharactersMaxWidth) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const GenericList list, read_port(inputs, 0, &Type::as_styled_character_list));
    DL_TRY_ASSIGN(const Point2f origin, read_port(inputs, 1, &Type::as_point2f));
    DL_TRY_ASSIGN(const float max_width, read_port(inputs, 2, &Type::as_float));
    DL_TRY_ASSIGN(std::vector<StyledCharacter> characters, characters_of(list));
    return string_value(std::move(characters), StyledStringLayout{StyledStringLayout::MaxWidth{origin, max_width}});
  };
  return ready(run());
}

DL_TEXT_RUN(StyledStringFromCharactersFixed) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const GenericList list, read_port(inputs, 0, &Type::as_styled_character_list));
    DL_TRY_ASSIGN(const Bounds2fWrapped bounds, read_port(inputs, 1, &Type::as_bounds2f));
    DL_TRY_ASSIGN(std::vector<StyledCharacter> characters, characters_of(list));
    return string_value(std::move(characters), StyledStringLayout{StyledStringLayout::Fixed{bounds.bounds}});
  };
  return ready(run());
}

// The characters again, in order; the layout and line spacing are dropped.
DL_TEXT_RUN(StyledStringToCharacters) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::shared_ptr<const StyledString> string, read_port(inputs, 0, &Type::as_styled_string));
    std::vector<Type> items;
    items.reserve(string->characters().size());
    for (const StyledCharacter& c : string->characters()) {
      items.push_back(Type::make_styled_character(std::make_shared<const StyledCharacter>(c)));
    }
    return Type::make_styled_character_list(GenericList(std::move(items)));
  };
  return ready(run());
}

// The bytes at a location, parsed as a font; the result is cached, so one load per key.
Task<Result<Type>> run_node(const node::FontFromPath&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
  Result<std::string> location = read_port(inputs, 0, &Type::as_string);
  inputs.clear();
  if (!location.ok()) co_return std::move(location).error();
  DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(*location)));
  const std::span<const std::uint8_t> span = bytes.span();
  DL_CO_TRY_ASSIGN(Font font, Font::create(std::vector<std::uint8_t>(span.begin(), span.end())));
  co_return Type::make_font(std::make_shared<const Font>(std::move(font)));
}

#undef DL_TEXT_RUN

}  // namespace dl
