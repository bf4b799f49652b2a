#pragma once
// An extension registry tells the parser which extensions to recognise:
// for each extended message class, the extension fields by number.
// A parse without a registry (or with one that does not know a number)
// keeps the extension's bytes as an unknown field. Callers that parse
// containers make a registry, add the extensions they need
// (TAGPServingValue::ext()) and pass it to parseFromData.
//
// Easy to get wrong: the registry holds the fields by pointer; they must
// outlive it (extension fields live for the process). A registry is filled
// before parsing and then only read; it is not locked.

#include <cstdint>
#include <vector>

namespace fv {

class TAGPBDescriptor;
class TAGPBExtensionField;
class TAGPBMessageClass;

class TAGPBExtensionRegistry {
 public:
  // Null adds nothing; a later field with the same extended class and
  // number replaces an earlier one.
  void addExtension(const TAGPBExtensionField* extension);
  // Every extension of `registry` (null adds nothing).
  void addExtensions(const TAGPBExtensionRegistry* registry);
  // The extension of `containingType` with that number, or null.
  const TAGPBExtensionField* getExtension(const TAGPBDescriptor& containingType, std::int32_t fieldNumber) const;

  // One extension as the registry keeps it.
  struct Entry {
    const TAGPBMessageClass* containingClass;
    std::int32_t fieldNumber;
    const TAGPBExtensionField* extension;
  };

 private:
  // Sorted by class, then number: a registry holds a handful of
  // extensions, which a sorted vector finds with less memory (and as
  // fast) as maps of maps, whose buckets and nodes took a kilobyte.
  void add(const Entry& entry);
  bool contains(const Entry& entry) const;
  std::vector<Entry> entries_;
};

}  // namespace fv
