/*
 * Computes a 32-bit hash of a container value tree, plus the text hash it relies on, and the
 * equality that goes with it for hashed collections. TAGPValueHash starts hashAt at depth 1, and
 * hashAt and fold call each other to walk lists, maps and templates one level deeper per call.
 * Below TAGTypes::kMaxNesting the walk stops, so self-holding values still end.
 */
#include "tagmanager/runtime/TAGPValueHash.h"

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

constexpr std::uint32_t kPrime = 31;

// Declared ahead because fold and hashAt call each other.
std::uint32_t hashAt(const TAGPValue* value, int depth);

// h folded with every element of `array` in order.
std::uint32_t fold(std::uint32_t h, const TAGPBArray& array, int depth) {
  // A dynamic_cast that fails yields null, so an element that is no TAGPValue hashes as 0 at its
  // place in the fold.
  for (std::size_t i = 0; i < array.count(); ++i)
    h = kPrime * h + hashAt(dynamic_cast<const TAGPValue*>(array.objectPointerAtIndex(i)), depth + 1);
  return h;
}

// `depth` counts the values around this one, itself included.
std::uint32_t hashAt(const TAGPValue* value, int depth) {
  // A null value returns 0 at once, without the references term.
  if (!value) return 0;
  std::uint32_t h = 1;
  // Past the limit h stays 1, but the containsReferences term is still added.
  if (depth <= TAGTypes::kMaxNesting) {
    switch (value->type()) {
      case TAGPValue_TypeString: h = kPrime + TAGStringHash(value->string()); break;
      case TAGPValue_TypeList: h = fold(h, *value->listItemArray(), depth); break;
      case TAGPValue_TypeMap:
        h = fold(h, *value->mapKeyArray(), depth);
        h = fold(h, *value->mapValueArray(), depth);
        break;
      case TAGPValue_TypeMacroReference: h = kPrime + TAGStringHash(value->macroReference()); break;
      case TAGPValue_TypeFunctionId: h = kPrime + TAGStringHash(value->functionId()); break;
      // The cast keeps the low 32 bits, so 0x700000005 hashes like 5: 31 * (31 + 5).
      case TAGPValue_TypeInteger: h = kPrime + static_cast<std::uint32_t>(value->integer()); break;
      case TAGPValue_TypeTemplateValue: h = fold(h, *value->templateTokenArray(), depth); break;
      case TAGPValue_TypeBoolean: h = kPrime + (value->boolean() ? 1 : 0); break;
      default: break;
    }
  }
  return kPrime * h + (value->containsReferences() ? 1 : 0);
}

}  // namespace

std::uint32_t TAGStringHash(std::string_view text) {
  std::uint32_t h = 0;
  for (unsigned char byte : text) h = kPrime * h + byte;
  return h;
}

// Depth 1 counts the value itself, so its direct elements sit at depth 2.
std::uint32_t TAGPValueHash(const TAGPValue& value) { return hashAt(&value, 1); }

bool TAGPValueEquality::operator()(const std::shared_ptr<TAGPValue>& a, const std::shared_ptr<TAGPValue>& b) const {
  // Two nulls are equal; one null never equals a value.
  if (!a || !b) return a == b;
  // The same pointer is equal without calling isEqual().
  return a == b || a->isEqual(*b);
}

}  // namespace fv
