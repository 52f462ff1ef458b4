// Texts, characters, the scalar list constants, the empty lists and the integer range.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/character.h"
#include "graph/generated/graph/nodes/character.h"
#include "graph/generated/graph/nodes/float_list.h"
#include "graph/generated/graph/nodes/int.h"
#include "graph/generated/graph/nodes/int_list.h"
#include "graph/generated/graph/nodes/string.h"
#include "graph/generated/graph/nodes/string_list.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::ready;

// Makes exactly one character from the text. Whatever Character::create refuses is passed on as
// the error, so the node fails and no substitute character is made.
Result<Type> string_to_character(const std::string& text) {
    DL_TRY_ASSIGN(Character character, Character::create(text));
    return Type::make_character(std::move(character));
}

// Splitting returns a plain vector, so unlike string_to_character this has no error path. The
// pieces are moved out of the local vector in order; no pieces give an empty list.
Type string_to_character_list(const std::string& text) {
    std::vector<Character> characters = Character::split(text);
    std::vector<Type> items;
    items.reserve(characters.size());
    for (Character& c : characters) items.push_back(Type::make_character(std::move(c)));
    return Type::make_character_list(GenericList(std::move(items)));
}

// Both ends are included: min 2 and max 5 give a count of 5 - 2 + 1 = 4 and the items 2, 3, 4, 5.
// Equal ends give one item.
Result<Type> int_range(std::int32_t min, std::int32_t max) {
    // Has to come before the count: for min 3 and max 1 the difference -2 would turn into a huge
    // unsigned number.
    if (min > max) return Error::UserInputError("min must be less than or equal to max");
    // Up to 2^32 items: counted in 64 bits, and the loop stops at max without stepping past it.
    const std::uint64_t count = static_cast<std::uint64_t>(std::int64_t{max} - std::int64_t{min}) + 1;
    std::vector<Type> items;
    // A failed reservation returns its error here, before the first item is built.
    DL_TRY(nodes::reserve_items(items, count, "IntRange"));
    // With max 2147483647 the last ++i reaches 2147483648, which a 32-bit i could not hold, and
    // the test then ends the loop. Inside the body i lies between min and max, so the cast back is
    // exact.
    for (std::int64_t i = min; i <= max; ++i) items.push_back(Type::make_int(static_cast<std::int32_t>(i)));
    return Type::make_int_list(GenericList(std::move(items)));
}

}  // namespace

DL_NODE_RUN(StringConstant) { return ready(Type::make_string(node.value)); }

DL_NODE_RUN(CharacterConstant) { return ready(Type::make_character(node.value)); }

DL_NODE_RUN(StringToCharacter) { return ready(string_to_character(in.string)); }

DL_NODE_RUN(StringToCharacterList) { return ready(string_to_character_list(in.string)); }

// The element type lives in the variant, not in the list: this value and the empty float list hold
// the same GenericList() and differ in their TypeIndex.
DL_NODE_RUN(IntListEmpty) { return ready(Type::make_int_list(GenericList())); }

DL_NODE_RUN(FloatListEmpty) { return ready(Type::make_float_list(GenericList())); }

DL_NODE_RUN(StringListEmpty) { return ready(Type::make_string_list(GenericList())); }

// The list constants share their held list; no item is copied.
DL_NODE_RUN(IntListConstant) { return ready(Type::make_int_list(node.value)); }

DL_NODE_RUN(FloatListConstant) { return ready(Type::make_float_list(node.value)); }

DL_NODE_RUN(IntRange) { return ready(int_range(in.min, in.max)); }

}  // namespace dl
