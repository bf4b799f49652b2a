#pragma once
// The hash of a container value (TAGPValue) that goes with its equality
// (field by field, isEqual()), for keeping values in hashed collections:
//   std::unordered_set<std::shared_ptr<TAGPValue>, TAGPValueHasher, TAGPValueEquality>
//
// Starting from h = 1, by the value's type: a string, macro reference or
// function id gives h = 31 + the hash of its text; an integer 31 + its low
// 32 bits; a boolean 31 + 1 or 0; a list (and a template) folds each item
// (token) in order as h = 31 * h + hash of the item; a map folds every key
// in order, then every value; any other type leaves h at 1. The result is
// 31 * h + 1 when the value contains references, else 31 * h + 0. All of it
// wraps around at 32 bits, unsigned. Text hashes with TAGStringHash (the
// same polynomial over the text's UTF-8 bytes), so equal texts hash equally
// in every process.
//
// Easy to get wrong: values are trees from outside. Elements more than
// TAGTypes::kMaxNesting levels down (a list that holds itself, say) are not
// followed: each counts as a value of no known type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace fv {

class TAGPValue;

// s[0] * 31^(n-1) + ... + s[n-1] over the unsigned bytes, wrapping at 32 bits.
std::uint32_t TAGStringHash(std::string_view text);
std::uint32_t TAGPValueHash(const TAGPValue& value);

struct TAGPValueHasher {
  // A null pointer hashes as 0.
  std::size_t operator()(const std::shared_ptr<TAGPValue>& value) const { return value ? TAGPValueHash(*value) : 0; }
};

struct TAGPValueEquality {
  // Both null, or equal field by field.
  bool operator()(const std::shared_ptr<TAGPValue>& a, const std::shared_ptr<TAGPValue>& b) const;
};

}  // namespace fv
