#include "tagmanager/datalayer/TAGKeyValue.h"

#include <cmath>
#include <functional>
#include <string_view>

#include "platform/core/Format.h"

namespace fv {

namespace {

// Containers deeper than this hash by their size alone; equal values still
// hash alike, and a hash never walks a whole deep tree.
constexpr int kHashedLevels = 4;

std::size_t bytesHash(const platform::Bytes& bytes) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Equal Values hash alike: numbers hash by their double (1 == 1.0), and a
// dictionary by the sum of its entries' hashes, since its order does not
// count for equality.
std::size_t valueHash(const platform::Value& value, int levels) {
  using Type = platform::Value::Type;
  const auto kind = static_cast<std::size_t>(value.type());
  switch (value.type()) {
    case Type::Null: return 0;
    case Type::Bool: return value.asBool() ? 1231 : 1237;
    case Type::Int:
    case Type::Double: {
      const double d = value.asDouble();
      return std::hash<double>{}(d == 0 ? 0.0 : d);  // -0.0 == 0.0
    }
    case Type::String: return std::hash<std::string>{}(value.asString());
    case Type::Data: return bytesHash(value.asData());
    case Type::Date: return std::hash<double>{}(value.asDate().secondsSince1970);
    case Type::Array: {
      std::size_t h = kind * 31 + value.count();
      if (levels > 0) {
        for (const auto& item : value.asArray()) h = h * 31 + valueHash(item, levels - 1);
      }
      return h;
    }
    case Type::Dictionary: {
      std::size_t h = kind * 31 + value.count();
      if (levels > 0) {
        for (const auto& [key, item] : value.asDictionary()) {
          h += std::hash<std::string>{}(key) ^ valueHash(item, levels - 1);
        }
      }
      return h;
    }
    case Type::Object: return kind;  // objects decide equality themselves
  }
  return kind;
}

}  // namespace

std::size_t TAGKeyValue::hash() const {
  return 31 * std::hash<std::string>{}(key_) + 7 * valueHash(value_, kHashedLevels);
}

std::string TAGKeyValue::description() const { return platform::format("TAGKeyValue(%@, %@)", key_, value_); }

std::string TAGKeyAndSerialized::description() const {
  return platform::format("KeyAndSerialized: key = %@ serialized hash = %lu", key_, bytesHash(serialized_));
}

}  // namespace fv
