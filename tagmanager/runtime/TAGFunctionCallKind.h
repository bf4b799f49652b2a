#pragma once
// The table of every function-call kind a container may name: its function
// id, the class that implements it, the runtime map (tags, predicates,
// macros) it is filed in, the parameters every call of it must carry,
// whether its results may be cached, and what the runtime hands it when it
// makes it. Each kind's class takes its id and required keys from its row,
// and the rule runtime registers the kinds in the orders given here, so the
// two cannot drift apart.
//
// Easy to get wrong: "_func" is both a tag and a macro (one object in each
// map, made with the tag evaluator and the macro evaluator respectively),
// and the macro map's registration order is not the table's order.

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace fv {

// The runtime maps a kind is filed in; a kind may be in more than one.
enum class TAGFunctionRole : std::uint8_t {
  Tag = 1,
  Predicate = 2,
  Macro = 4,
};

// What the runtime passes when it makes the kind.
enum class TAGFunctionConstruction : std::uint8_t {
  Plain,            // the kind's own default constructor
  CustomEvaluator,  // the application's evaluator (tag or macro, by map)
  DataLayer,        // the container's data layer
  ResourceVersion,  // the expanded resource's version text
  CurrentEvent,     // a function answering the runtime's current event name
};

struct TAGFunctionCallKind {
  std::string_view functionId;
  std::string_view className;
  std::uint8_t roles;  // TAGFunctionRole bits
  // Up to two names; unused entries are empty.
  std::array<std::string_view, 2> requiredKeys;
  bool cacheable;
  TAGFunctionConstruction constructedWith;

  constexpr bool hasRole(TAGFunctionRole role) const { return (roles & static_cast<std::uint8_t>(role)) != 0; }
  std::set<std::string, std::less<>> requiredKeySet() const;
};

class TAGFunctionCallKinds {
 public:
  TAGFunctionCallKinds() = delete;

  // Every kind, tags first, then predicates, then macros.
  static std::span<const TAGFunctionCallKind> all();
  // Null for an id no kind has.
  static const TAGFunctionCallKind* find(std::string_view functionId);
  // The row of a kind this program implements; an id missing from the
  // table is a programming error and raises NSInternalInconsistencyException.
  static const TAGFunctionCallKind& named(std::string_view functionId);
  // The ids in the order the runtime files them into the map of `role`.
  static std::span<const std::string_view> registrationOrder(TAGFunctionRole role);
};

}  // namespace fv
