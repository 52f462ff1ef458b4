// Styled character, styled string and font loading node kinds.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "draw/painter.h"
#include "nodes_test_support.h"
#include "text/font.h"
#include "text/styled_text.h"

namespace dl {
namespace {

using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::run_kind;

// Runs the styled character, styled string and font nodes one at a time through run_kind, which
// calls the node record directly. load_font and character_value build the inputs, and the values
// they return feed the string nodes, whose results are unwrapped to compare layout, characters and
// hash. Wrong inputs go through a table of expected error texts. The font test also executes a
// whole graph twice, since only there can a cached result be seen. The tests need the font file to
// exist at this path.
const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::shared_ptr<const Font> load_font() {
    std::ifstream in(kFontFile, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto font = Font::create(std::move(bytes));
    EXPECT_TRUE(font.ok());
    return std::make_shared<const Font>(std::move(*font));
}

// Gets the character by running the StyledCharacterNew node, so the string tests work on real node
// output. The inputs stand in port order: character, font, size, render style.
Type character_value(std::string_view text, const std::shared_ptr<const Font>& font, float size) {
    auto style = std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, std::nullopt));
    auto r =
            run_kind(node::StyledCharacterNew{}, {Type::make_character(*Character::create(text)), Type::make_font(font),
                                                  Type::make_float(size), Type::make_render_style(style)});
    EXPECT_TRUE(r.ok()) << error_text(r);
    return *r;
}

TEST(StyledTextNodes, StringsRecordTheirLayoutAndGiveTheirCharactersBack) {
    const auto font = load_font();
    const Type a = character_value("a", font, 12);
    // The two bytes are the UTF-8 form of one character, so the list below has two items, not
    // three.
    const Type b = character_value("\xC3\xA9", font, -3);  // a negative size is stored as given
    const Type list = Type::make_styled_character_list(GenericList({a, b}));
    const Type origin = Type::make_point2f(Point2f(10, 20));

    auto free = run_kind(node::StyledStringFromCharactersFree{}, {list, origin});
    ASSERT_TRUE(free.ok()) << error_text(free);
    // The first star unwraps the Result and the second the pointer inside it. The reference is
    // used until the hash comparison, so free has to stay alive that long.
    const auto& s = **free->as_styled_string();
    ASSERT_EQ(s.characters().size(), 2u);
    EXPECT_EQ(s.characters()[1].size(), -3.0f);
    EXPECT_EQ(s.line_spacing(), 1.0f);
    ASSERT_TRUE(std::holds_alternative<StyledStringLayout::Free>(s.layout().value));
    EXPECT_EQ(std::get<StyledStringLayout::Free>(s.layout().value).origin, Point2f(10, 20));

    // A width of zero and a rectangle whose first corner (5, 5) lies beyond its second (1, 1) are
    // both stored as given: these nodes neither refuse nor reorder them.
    auto wide = run_kind(node::StyledStringFromCharactersMaxWidth{}, {list, origin, Type::make_float(0)});
    const auto& mw = std::get<StyledStringLayout::MaxWidth>((*wide->as_styled_string())->layout().value);
    EXPECT_EQ(mw.max_width, 0.0f);
    const Bounds2fWrapped inverted{Bounds2f(Point2f(5, 5), Point2f(1, 1))};
    auto fixed = run_kind(node::StyledStringFromCharactersFixed{}, {list, Type::make_bounds2f(inverted)});
    EXPECT_EQ(std::get<StyledStringLayout::Fixed>((*fixed->as_styled_string())->layout().value).bounds,
              inverted.bounds);

    // Taking the string apart and building it again gives an equal string (same hash).
    auto back = run_kind(node::StyledStringToCharacters{}, {*free});
    ASSERT_TRUE(back.ok());
    auto again = run_kind(node::StyledStringFromCharactersFree{}, {*back, origin});
    // Each call starts from a fresh XXH3 state, so the digest depends only on what the string
    // feeds into it. The state is heap allocated and has to be freed after the digest is read.
    auto hash = [](const StyledString& v) {
        XXH3_state_t* st = XXH3_createState();
        XXH3_64bits_reset(st);
        v.hash(st);
        const auto h = XXH3_64bits_digest(st);
        XXH3_freeState(st);
        return h;
    };
    EXPECT_EQ(hash(**again->as_styled_string()), hash(s));

    // With no items there is nothing for the item type check to refuse, so an empty list makes a
    // valid string and comes back empty.
    auto empty =
            run_kind(node::StyledStringFromCharactersFree{}, {Type::make_styled_character_list(GenericList()), origin});
    ASSERT_TRUE(empty.ok());
    auto none = run_kind(node::StyledStringToCharacters{}, {*empty});
    EXPECT_TRUE(none->as_generic_list()->empty());
}

TEST(StyledTextNodes, PortsInOrderAndTheItemCheckLast) {
    const auto font = load_font();
    const Type a = character_value("a", font, 12);
    // One good item followed by a float: the list itself has the right type, and only the check of
    // its items can fail.
    const Type mixed = Type::make_styled_character_list(GenericList({a, Type::make_float(1)}));
    // Most cases break several ports at once, so the error text shows which is checked first. With
    // mixed and a float origin, the Point2f error wins; the item error appears only once the
    // origin is valid.
    const std::vector<ErrorCase> cases = {
            {"character",
             node::StyledCharacterNew{},
             {Type::make_float(1), Type::make_float(1), Type::make_float(1), Type::make_float(1)},
             "Invalid input: expected type Character"},
            {"font",
             node::StyledCharacterNew{},
             {Type::make_character(*Character::create("a")), Type::make_float(1), Type::make_float(1),
              Type::make_float(1)},
             "Invalid input: expected type Font"},
            {"origin before items",
             node::StyledStringFromCharactersFree{},
             {mixed, Type::make_float(1)},
             "Invalid input: expected type Point2f"},
            {"items",
             node::StyledStringFromCharactersFree{},
             {mixed, Type::make_point2f(Point2f(0, 0))},
             "Invalid input: expected every item in GenericList to have type StyledCharacter"},
            {"bounds",
             node::StyledStringFromCharactersFixed{},
             {mixed, Type::make_float(1)},
             "Invalid input: expected type Bounds2f"},
            {"string",
             node::StyledStringToCharacters{},
             {Type::make_float(1)},
             "Invalid input: expected type StyledString"},
    };
    expect_errors(cases);
}

TEST(StyledTextNodes, FontFromPath) {
    // Relative to the root path (the current folder of the test context).
    const std::string relative = "font_from_path_test_font.ttf";
    // Overwriting lets the test start even when an earlier run stopped before its cleanup.
    std::filesystem::copy_file(kFontFile, relative, std::filesystem::copy_options::overwrite_existing);
    const std::string not_a_font = "font_from_path_test_empty.ttf";
    // The temporary stream closes at the end of the statement, so the byte is on disk before the
    // node reads the file.
    std::ofstream(not_a_font).put('x');
    auto load = [](const std::string& where) { return run_kind(node::FontFromPath{}, {Type::make_string(where)}); };

    auto by_path = load(relative);
    ASSERT_TRUE(by_path.ok()) << error_text(by_path);
    // The path starts with a slash, so the result has three slashes after "file:".
    auto by_url = load(std::string("file://") + kFontFile);
    ASSERT_TRUE(by_url.ok()) << error_text(by_url);
    // Both loads read the same font bytes, yet each makes a Font with its own id.
    EXPECT_NE((*by_path->as_font())->id(), (*by_url->as_font())->id());
    // The same absolute path that works as a file URL is refused as a plain path.
    EXPECT_EQ(error_text(load(kFontFile)), "Invalid input: File path must be relative and cannot contain '..'");
    EXPECT_EQ(error_text(load(not_a_font)), "Font parsing failed");
    EXPECT_EQ(error_text(run_kind(node::FontFromPath{}, {Type::make_int(1)})), "Invalid input: expected type String");

    // A graph executed twice gets the cached font, id included.
    const Context& context = testing::context_with_workers(2);
    // The graph reads the copied file, so the removal has to wait until after the executions.
    const Graph graph = Graph::font_from_path(Graph::string_constant(relative));
    auto first = testing::run(graph, context);
    auto second = testing::run(graph, context);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ((*first->as_font())->id(), (*second->as_font())->id());
    std::filesystem::remove(relative);
    std::filesystem::remove(not_a_font);
}

}  // namespace
}  // namespace dl
