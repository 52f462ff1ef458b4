// Styled text and font nodes: characters with a font, size and render style; strings of
// them with the layout to carry out when they are drawn; and fonts read by location.
// Nothing here shapes or measures text.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "draw/painter.h"
#include "graph/generated/graph/nodes/font.h"
#include "graph/generated/graph/nodes/styled_character.h"
#include "graph/generated/graph/nodes/styled_string.h"
#include "graph/location.h"
#include "graph/nodes/node_support.h"
#include "text/font.h"
#include "text/styled_text.h"

namespace dl {

namespace {

using nodes::ready;

// The characters of a list, checked item by item (after every port has been read).
Result<std::vector<StyledCharacter>> characters_of(const GenericList& list) {
    DL_TRY_ASSIGN(const auto typed, list.as_styled_character_list());
    std::vector<StyledCharacter> out;
    out.reserve(list.size());
    for (const std::shared_ptr<const StyledCharacter>& c : typed.to_vec()) out.push_back(*c);
    return out;
}

Type string_value(std::vector<StyledCharacter> characters, StyledStringLayout layout) {
    return Type::make_styled_string(
            std::make_shared<const StyledString>(std::move(characters), std::move(layout), 1.0f));
}

}  // namespace

DL_NODE_RUN(StyledCharacterNew) {
    return ready(Type::make_styled_character(std::make_shared<const StyledCharacter>(
            std::move(in.character), std::move(in.font), in.size, std::move(in.render_style))));
}

DL_NODE_RUN(StyledStringFromCharactersFree) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(std::vector<StyledCharacter> characters, characters_of(in.styled_character_list));
        return string_value(std::move(characters), StyledStringLayout{StyledStringLayout::Free{in.origin}});
    };
    return ready(run());
}

DL_NODE_RUN(StyledStringFromCharactersMaxWidth) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(std::vector<StyledCharacter> characters, characters_of(in.styled_character_list));
        return string_value(std::move(characters),
                            StyledStringLayout{StyledStringLayout::MaxWidth{in.origin, in.max_width}});
    };
    return ready(run());
}

DL_NODE_RUN(StyledStringFromCharactersFixed) {
    auto run = [&]() -> Result<Type> {
        DL_TRY_ASSIGN(std::vector<StyledCharacter> characters, characters_of(in.styled_character_list));
        return string_value(std::move(characters), StyledStringLayout{StyledStringLayout::Fixed{in.bounds.bounds}});
    };
    return ready(run());
}

// The characters again, in order; the layout and line spacing are dropped.
DL_NODE_RUN(StyledStringToCharacters) {
    std::vector<Type> items;
    items.reserve(in.styled_string->characters().size());
    for (const StyledCharacter& c : in.styled_string->characters()) {
        items.push_back(Type::make_styled_character(std::make_shared<const StyledCharacter>(c)));
    }
    return ready(Type::make_styled_character_list(GenericList(std::move(items))));
}

// The bytes at a location, parsed as a font; the result is cached, so one load per key. An
// empty path is refused with InvalidInput "font path must not be empty".
DL_NODE_RUN(FontFromPath) {
    // An empty text would name the root folder itself.
    if (in.path.empty()) co_return Error::InvalidInput("font path must not be empty");
    DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(in.path)));
    const std::span<const std::uint8_t> span = bytes.span();
    DL_CO_TRY_ASSIGN(Font font, Font::create(std::vector<std::uint8_t>(span.begin(), span.end())));
    co_return Type::make_font(std::make_shared<const Font>(std::move(font)));
}

}  // namespace dl
