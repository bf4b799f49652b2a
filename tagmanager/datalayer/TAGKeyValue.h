#pragma once
// TAGKeyValue is one leaf of a data-layer update as the persistent store
// keeps it: the full dotted path of the leaf and its value. TAGKeyAndSerialized
// is the same leaf with its value already archived (a keyed archive), the
// form the store's queue writes to the database. Both are plain values, cheap
// to copy; copies are equal to the original.
//
// Easy to get wrong: equality compares values as platform Values do, so an
// integer 1 equals a double 1.0; the hash follows that, so equal key-values
// always hash alike.

#include <cstddef>
#include <string>

#include "platform/core/Value.h"

namespace fv {

class TAGKeyValue {
 public:
  TAGKeyValue(std::string key, platform::Value value) : key_(std::move(key)), value_(std::move(value)) {}

  const std::string& key() const { return key_; }
  const platform::Value& value() const { return value_; }

  // 31 x the key's hash + 7 x the value's hash, wrapping.
  std::size_t hash() const;
  // "TAGKeyValue(<key>, <value>)".
  std::string description() const;

  friend bool operator==(const TAGKeyValue& a, const TAGKeyValue& b) {
    return a.key_ == b.key_ && a.value_ == b.value_;
  }

 private:
  std::string key_;
  platform::Value value_;
};

class TAGKeyAndSerialized {
 public:
  TAGKeyAndSerialized(std::string key, platform::Bytes serialized)
      : key_(std::move(key)), serialized_(std::move(serialized)) {}

  const std::string& key() const { return key_; }
  // The value as a keyed archive.
  const platform::Bytes& serialized() const { return serialized_; }

  // "KeyAndSerialized: key = <key> serialized hash = <hash of the bytes>".
  std::string description() const;

 private:
  std::string key_;
  platform::Bytes serialized_;
};

}  // namespace fv

template <>
struct std::hash<fv::TAGKeyValue> {
  std::size_t operator()(const fv::TAGKeyValue& keyValue) const { return keyValue.hash(); }
};
