#pragma once
// ContainerResourceBuilder makes a container resource (TAGPResource) in the
// form a container server serves it, from readable pieces: values of every
// type, function calls (macros, tags, predicates) by function id with named
// properties, and rules that name their calls by the indices the builder
// handed out. As a container server does, it interns: one key per text, one
// value per distinct value, one property per key and value, so the same
// string used twice is one entry of the value table.
//
//   fvtest::ContainerResourceBuilder b;
//   auto event = b.macro("event", "_e");
//   auto isClick = b.predicate("_eq", {{"arg0", b.macroReference("event")}, {"arg1", b.string("click")}});
//   auto pixel = b.tag("_img", {{"url", b.string("https://example.test/p")}});
//   b.rule({.positivePredicates = {isClick}, .addTags = {pixel}, .addMacros = {event}});
//   std::shared_ptr<fv::TAGPResource> resource = b.build();
//
// Raw mode: the raw...() calls append exactly what they are given, with any
// index, never interned, so that tests can make broken resources (an index
// past a table, a negative one, a list that lists itself, a value of any
// type). Rule indices are never checked either.
//
// Easy to get wrong: interning means that two values with the same contents
// are one entry. A test that needs two distinct entries of equal contents
// adds one with rawValue(). Composite values refer to values through the
// serving extension (101), so bytes from data() must be parsed with
// TAGPServingRoot::extensionRegistry() to be seen as they were built.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Value.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fvtest {

class ContainerResourceBuilder {
 public:
  // A property of a call: its name and the index of its value.
  using Property = std::pair<std::string, std::int32_t>;
  using Properties = std::vector<Property>;

  // Every list of a rule: indices into the predicate, tag or macro list.
  struct Rule {
    std::vector<std::int32_t> positivePredicates = {};
    std::vector<std::int32_t> negativePredicates = {};
    std::vector<std::int32_t> addTags = {};
    std::vector<std::int32_t> removeTags = {};
    std::vector<std::int32_t> addMacros = {};
    std::vector<std::int32_t> removeMacros = {};
  };

  // The index form of a composite value (a value's serving extension).
  struct Serving {
    std::vector<std::int32_t> listItems = {};
    std::vector<std::int32_t> mapKeys = {};
    std::vector<std::int32_t> mapValues = {};
    std::vector<std::int32_t> templateTokens = {};
    std::optional<std::int32_t> macroNameReference = {};
  };

  ContainerResourceBuilder();

  // --- Values, interned. Each answers the value's index in the value table.
  std::int32_t string(std::string text);
  std::int32_t integer(std::int64_t integer);
  std::int32_t boolean(bool boolean);
  std::int32_t functionId(std::string functionId);
  // Composite values name their elements by index; a composite value
  // contains references when an element does.
  std::int32_t list(std::vector<std::int32_t> items);
  // Entries in order: key index, value index.
  std::int32_t map(std::vector<std::pair<std::int32_t, std::int32_t>> entries);
  std::int32_t templateValue(std::vector<std::int32_t> tokens);
  // A reference to the macro of that name (its name a string value), with
  // escapings applied to what the macro gives.
  std::int32_t macroReference(std::string name, std::vector<fv::TAGPValue_Escaping> escapings = {});
  // Any value, interned by its wire form.
  std::int32_t value(std::shared_ptr<fv::TAGPValue> value);

  // --- Function calls; each answers the call's index in its own list.
  // Properties: "function" (a FunctionId value) first, then, for a macro,
  // "instance_name" (a string value), then the given ones in order.
  std::int32_t macro(std::string name, std::string functionId, const Properties& properties = {});
  std::int32_t tag(std::string functionId, const Properties& properties = {});
  std::int32_t predicate(std::string functionId, const Properties& properties = {});

  // --- Rules; answers the rule's index.
  std::int32_t rule(const Rule& rule);

  void setVersion(std::string version);
  void setResourceFormatVersion(std::int32_t version);

  // --- Raw mode: appended as given, never interned, indices unchecked.
  std::int32_t rawKey(std::string key);
  std::int32_t rawValue(std::shared_ptr<fv::TAGPValue> value);
  std::int32_t rawProperty(std::int32_t key, std::int32_t value);
  enum class CallList { Macros, Tags, Predicates };
  std::int32_t rawCall(CallList list, const std::vector<std::int32_t>& properties);
  // A value of `type` whose serving extension holds `serving`; nothing else
  // set (containsReferences neither).
  static std::shared_ptr<fv::TAGPValue> servingValue(fv::TAGPValue_Type type, const Serving& serving);

  // --- Interned keys and properties, for raw calls.
  std::int32_t key(std::string key);
  std::int32_t property(std::string key, std::int32_t value);

  // The index the next value will get.
  std::int32_t nextValueIndex() const;

  // A copy of the resource as it stands; the builder may go on.
  std::shared_ptr<fv::TAGPResource> build() const;
  // The resource's wire form.
  platform::Bytes data() const;
  // Bytes of a resource read back with the serving extension recognised.
  static std::shared_ptr<fv::TAGPResource> parse(const platform::Bytes& data);

 private:
  std::int32_t composite(fv::TAGPValue_Type type, const Serving& serving, bool containsReferences);
  bool containsReferences(std::int32_t valueIndex) const;
  std::int32_t call(CallList list, const Properties& properties);
  static std::int32_t append(fv::TAGPBMutableArray& array, platform::Value element);

  std::shared_ptr<fv::TAGPResource> resource_;
  std::map<std::string, std::int32_t> keys_;
  std::map<std::string, std::int32_t> values_;  // by wire form
  std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> properties_;
};

}  // namespace fvtest
