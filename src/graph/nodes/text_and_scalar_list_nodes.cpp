// Texts, characters, the scalar list constants, the empty lists and the integer range.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/character.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Result<Type> string_to_character(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::string text, read_port(inputs, 0, &Type::as_string));
  DL_TRY_ASSIGN(Character character, Character::create(text));
  return Type::make_character(std::move(character));
}

Result<Type> string_to_character_list(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::string text, read_port(inputs, 0, &Type::as_string));
  std::vector<Character> characters = Character::split(text);
  std::vector<Type> items;
  items.reserve(characters.size());
  for (Character& c : characters) items.push_back(Type::make_character(std::move(c)));
  return Type::make_character_list(GenericList(std::move(items)));
}

Result<Type> int_range(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::int32_t min, read_port(inputs, 0, &Type::as_int));
  DL_TRY_ASSIGN(const std::int32_t max, read_port(inputs, 1, &Type::as_int));
  if (min > max) return Error::UserInputError("min must be less than or equal to max");
  // Up to 2^32 items: counted in 64 bits, and the loop stops at max without stepping past it.
  const std::uint64_t count = static_cast<std::uint64_t>(std::int64_t{max} - std::int64_t{min}) + 1;
  std::vector<Type> items;
  DL_TRY(nodes::reserve_items(items, count, "IntRange"));
  for (std::int64_t i = min; i <= max; ++i) items.push_back(Type::make_int(static_cast<std::int32_t>(i)));
  return Type::make_int_list(GenericList(std::move(items)));
}

}  // namespace

Task<Result<Type>> run_node(const node::StringConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  return ready(Type::make_string(node.value));
}

Task<Result<Type>> run_node(const node::CharacterConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  return ready(Type::make_character(node.value));
}

Task<Result<Type>> run_node(const node::StringToCharacter&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(string_to_character(inputs));
}

Task<Result<Type>> run_node(const node::StringToCharacterList&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(string_to_character_list(inputs));
}

Task<Result<Type>> run_node(const node::IntListEmpty&, u128, std::vector<Type>, const Context&, const Handle&) {
  return ready(Type::make_int_list(GenericList()));
}

Task<Result<Type>> run_node(const node::FloatListEmpty&, u128, std::vector<Type>, const Context&, const Handle&) {
  return ready(Type::make_float_list(GenericList()));
}

Task<Result<Type>> run_node(const node::StringListEmpty&, u128, std::vector<Type>, const Context&, const Handle&) {
  return ready(Type::make_string_list(GenericList()));
}

// The list constants share their held list; no item is copied.
Task<Result<Type>> run_node(const node::IntListConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  return ready(Type::make_int_list(node.value));
}

Task<Result<Type>> run_node(const node::FloatListConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  return ready(Type::make_float_list(node.value));
}

Task<Result<Type>> run_node(const node::IntRange&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(int_range(inputs));
}

}  // namespace dl
