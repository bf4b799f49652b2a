/*
 * Protocol descriptions: conformance found by name through adopted protocols with a depth bound,
 * protocols built from lists of property names, and a shared NSObject protocol.
 */
#include "social/graph/PZProtocol.h"

#include <cctype>

namespace fv {

namespace {

bool conformsWithin(const PZProtocol& protocol, const PZProtocol& other, std::size_t depth) {
  // Protocols match by name only; following adoptions stops at kMaxProtocolDepth, so a cycle of
  // adoptions ends in false.
  if (protocol.name == other.name) return true;
  if (depth >= kMaxProtocolDepth) return false;
  for (const auto& adopted : protocol.adoptedProtocols)
    if (adopted && conformsWithin(*adopted, other, depth + 1)) return true;
  return false;
}

}  // namespace

bool PZProtocol::conformsTo(const PZProtocol& other) const { return conformsWithin(*this, other, 0); }

// "first_name" gives "setFirst_name:"; an empty property gives "set:", because with a size of 3
// nothing is upper-cased.
std::string setterSelectorFor(std::string_view property) {
  std::string selector = "set";
  selector += property;
  // Only the first character is upper-cased; the cast to unsigned char keeps std::toupper defined
  // for negative char values.
  if (selector.size() > 3) selector[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(selector[3])));
  selector += ':';
  return selector;
}

PZProtocolRef PZProtocol::withProperties(std::string name, std::initializer_list<std::string_view> properties,
                                         std::vector<PZProtocolRef> adopted) {
  auto protocol = std::make_shared<PZProtocol>();
  protocol->name = std::move(name);
  for (std::string_view property : properties) {
    // Each property adds its getter and then its setter as required methods.
    protocol->requiredInstanceMethods.emplace_back(property);
    protocol->requiredInstanceMethods.push_back(setterSelectorFor(property));
  }
  protocol->adoptedProtocols = std::move(adopted);
  return protocol;
}

// Built once; its one optional method, "debugDescription", is enough to make NSObject not
// inferable.
const PZProtocolRef& PZProtocol::NSObject() {
  static const PZProtocolRef protocol = std::make_shared<const PZProtocol>(PZProtocol{
      "NSObject",
      {"isEqual:", "hash", "class", "superclass", "self", "description", "isProxy", "isKindOfClass:",
       "isMemberOfClass:", "conformsToProtocol:", "respondsToSelector:", "performSelector:",
       "performSelector:withObject:", "performSelector:withObject:withObject:"},
      {"debugDescription"},
      {}});
  return protocol;
}

}  // namespace fv
