#pragma once
// PZProtocol describes a protocol as the graph-object proxy sees it at run
// time: its name, the selector texts of its required and optional instance
// methods ("name", "setName:", "objectForKey:") and the protocols it adopts.
// Typed graph views (PZGraphUser and the others) publish one each, and
// PZGraphObject decides from it whether it can answer the protocol's
// messages itself.
//
// Easy to get wrong: the name is the identity (two descriptors of one name
// are one protocol), and adoptions may loop back; every walk over them stops
// at kMaxProtocolDepth rather than recursing without end.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

struct PZProtocol;
using PZProtocolRef = std::shared_ptr<const PZProtocol>;

struct PZProtocol {
  std::string name;
  std::vector<std::string> requiredInstanceMethods;
  std::vector<std::string> optionalInstanceMethods;
  std::vector<PZProtocolRef> adoptedProtocols;

  // True for the protocol itself and for every protocol it adopts, directly
  // or through others.
  bool conformsTo(const PZProtocol& other) const;

  // A protocol of read-write properties: a required getter "p" and setter
  // "setP:" for each (first letter upper-cased after "set").
  static PZProtocolRef withProperties(std::string name, std::initializer_list<std::string_view> properties,
                                      std::vector<PZProtocolRef> adopted);

  // The root protocol every object conforms to.
  static const PZProtocolRef& NSObject();
};

// Deepest chain of adoptions any walk follows.
inline constexpr std::size_t kMaxProtocolDepth = 64;

// "setFirst_name:" for "first_name".
std::string setterSelectorFor(std::string_view property);

}  // namespace fv
