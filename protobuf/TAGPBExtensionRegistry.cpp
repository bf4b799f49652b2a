/*
 * Keeps extension fields in one vector sorted by extended class address and then field number, so
 * every lookup, insert and merge finds its place with a binary search ordered by before(). add()
 * replaces the field of a class-and-number pair already present, or inserts at the sorted position
 * so the order holds. addExtension() and addExtensions() both feed add(), and getExtension()
 * searches with a key whose extension pointer is null, since only the class and number take part
 * in the order.
 */
#include "protobuf/TAGPBExtensionRegistry.h"

#include <algorithm>
#include <functional>

#include "protobuf/TAGPBExtensionField.h"

namespace fv {

namespace {

// By class (by address), then number.
bool before(const TAGPBExtensionRegistry::Entry& a, const TAGPBExtensionRegistry::Entry& b) {
  // std::less gives a total order on unrelated pointers, which a plain < between them does not
  // promise.
  if (a.containingClass != b.containingClass) {
    return std::less<const TAGPBMessageClass*>{}(a.containingClass, b.containingClass);
  }
  return a.fieldNumber < b.fieldNumber;
}

}  // namespace

bool TAGPBExtensionRegistry::contains(const Entry& entry) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, before);
  return at != entries_.end() && at->containingClass == entry.containingClass && at->fieldNumber == entry.fieldNumber;
}

void TAGPBExtensionRegistry::add(const Entry& entry) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, before);
  // Same class and number: the newer field replaces the older one in place, so each pair keeps
  // exactly one entry.
  if (at != entries_.end() && at->containingClass == entry.containingClass && at->fieldNumber == entry.fieldNumber) {
    at->extension = entry.extension;
  } else {
    entries_.insert(at, entry);
  }
}

void TAGPBExtensionRegistry::addExtension(const TAGPBExtensionField* extension) {
  if (!extension) return;
  add({&extension->containingClass(), extension->fieldNumber(), extension});
}

void TAGPBExtensionRegistry::addExtensions(const TAGPBExtensionRegistry* registry) {
  // Adding a registry to itself would only reassign each entry its own field, so it returns at
  // once; a null registry adds nothing.
  if (!registry || registry == this) return;
  // Room for the entries this registry lacks, exactly: registries of
  // roots mostly add one another's, which they often hold already.
  std::size_t missing = 0;
  for (const Entry& entry : registry->entries_) missing += !contains(entry);
  entries_.reserve(entries_.size() + missing);
  for (const Entry& entry : registry->entries_) add(entry);
}

const TAGPBExtensionField* TAGPBExtensionRegistry::getExtension(const TAGPBDescriptor& containingType,
                                                                std::int32_t fieldNumber) const {
  const Entry key{&containingType.messageClass(), fieldNumber, nullptr};
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key, before);
  if (at == entries_.end() || at->containingClass != key.containingClass || at->fieldNumber != fieldNumber) {
    return nullptr;
  }
  return at->extension;
}

}  // namespace fv
