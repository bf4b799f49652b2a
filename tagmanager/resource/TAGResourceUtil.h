#pragma once
// TAGResourceUtil turns a parsed container resource (TAGPResource) into an
// expanded resource (TAGExpandedResource): every index of the resource (a
// value's list items, map entries, template tokens and macro name, a call's
// properties, a property's key and value, a rule's predicates, tags and
// macros) is resolved to the object it names. A resource with any broken
// reference is refused as a whole: expandResource() logs the cause at error
// level through TAGLog and raises platform::Exception "InvalidResourceException"
// with the reason "Resource is invalid"; nothing of it is kept.
//
// What is refused: an index outside its table (negative ones included), a
// value that refers to itself, a map with more keys than values or the
// other way round, a composite value without its serving form, a macro
// reference without a name, a value of an unknown type or a tag reference
// (even one nothing uses), and, since a resource comes from outside, a value
// nested deeper than kMaxValueDepth levels or one whose expanded tree would
// have more than kMaxValueNodes nodes. A value referred to from several
// places is expanded once and shared, so a few hundred bytes of resource can
// describe a tree of billions of nodes; the node bound keeps every later walk
// of an expanded value (sizes, conversions, the runtime's expansion) finite.
//
// Reads only the tables, version and format version of the resource; calls
// may come from any thread (nothing here is shared between calls).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/resource/TAGExpandedResource.h"

namespace fv {

class TAGPBArray;
class TAGPFunctionCall;
class TAGPResource;
class TAGPRule;
class TAGPServingValue;
class TAGPValue;

// One slot of the expanded value table per value of the resource, in the
// same order: null until the value is expanded, then the expanded value,
// the number of nodes of its tree (a node per value, shared ones counted
// wherever they occur) and its depth (1 for a value without elements).
struct TAGExpandedValueSlot {
  std::shared_ptr<TAGPValue> value;
  std::uint64_t nodes = 0;
  std::uint32_t depth = 0;
};
using TAGExpandedValueTable = std::vector<TAGExpandedValueSlot>;

// The value indices whose expansion is under way on the current path.
class TAGPendingExpansions {
 public:
  bool contains(std::size_t index) const { return indices_.contains(index); }
  std::size_t size() const { return indices_.size(); }
  void insert(std::size_t index) { indices_.insert(index); }
  void erase(std::size_t index) { indices_.erase(index); }
  // "{(\n    0,\n    3\n)}": the indices in ascending order, as a set prints.
  std::string description() const;

 private:
  std::set<std::size_t> indices_;
};

class TAGResourceUtil {
 public:
  TAGResourceUtil() = delete;

  // Deepest value accepted, counting the value itself.
  static constexpr std::uint32_t kMaxValueDepth = 100;
  // Most nodes an expanded value may have.
  static constexpr std::uint64_t kMaxValueNodes = 1'000'000;

  static constexpr std::string_view kInvalidResourceException = "InvalidResourceException";
  static constexpr std::string_view kInvalidResourceReason = "Resource is invalid";

  // The expanded resource; raises InvalidResourceException for a broken one.
  static std::shared_ptr<TAGExpandedResource> expandResource(const TAGPResource& resource);

  // A new value with the same type, a copy of the escapings and, when the
  // source has it set to true, containsReferences; nothing else.
  static std::shared_ptr<TAGPValue> valueBuilderBasedOnValue(const TAGPValue& value);

  // The expansion of value `index`, filling its slot of `expandedValues`
  // (and the slots of the values it refers to).
  static std::shared_ptr<TAGPValue> expandIthValue(std::size_t index, const TAGPResource& resource,
                                                   TAGExpandedValueTable& expandedValues,
                                                   TAGPendingExpansions& pendingExpansions);

  // The value's serving form (extension 101); raises when it has none.
  static std::shared_ptr<TAGPServingValue> servingValue(const TAGPValue& value);

  // The call with its properties resolved; "push_after_evaluate" becomes
  // the push value. `index` is the call's position in its list (unused).
  static std::shared_ptr<TAGExpandedFunctionCall> expandFunctionCall(const TAGPFunctionCall& call,
                                                                     const TAGPResource& resource,
                                                                     const TAGExpandedValueTable& expandedValues,
                                                                     std::size_t index);

  // The rule over the expanded lists; an index outside its list raises.
  static std::shared_ptr<TAGExpandedRule> expandRule(const TAGPRule& rule, const TAGExpandedRule::Calls& tags,
                                                     const TAGExpandedRule::Calls& macros,
                                                     const TAGExpandedRule::Calls& predicates);

  // The element, or a raise naming the index and the list when the index
  // is not below the count.
  static platform::Value objectWithTAGPBArrayBoundsCheck(const TAGPBArray& array, std::size_t index,
                                                        std::string_view listName);
  template <class T>
  static const T& objectWithNSArrayBoundsCheck(const std::vector<T>& array, std::size_t index,
                                               std::string_view listName) {
    if (index >= array.size()) logAndThrow(outOfBounds(index, listName));
    return array[index];
  }

  // Logs the message at error level, then raises InvalidResourceException.
  [[noreturn]] static void logAndThrow(std::string_view message);

 private:
  static std::string outOfBounds(std::size_t index, std::string_view listName);
};

}  // namespace fv
