#include "http/TXJsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "http/Decimal.h"
#include "platform/core/JsonWriter.h"

namespace fv {

using platform::Value;

namespace {

// A proxy may answer another proxy; a chain this long is taken for a loop.
constexpr unsigned kMaxProxyHops = 64;

const TXJsonProxy* proxyOf(const Value& value) {
  if (!value.isObject()) return nullptr;
  return dynamic_cast<const TXJsonProxy*>(value.asObject().get());
}

// Resolves a chain of proxies to the value that stands in JSON; nothing when
// the chain does not end.
std::optional<Value> resolveProxy(const TXJsonProxy& proxy) {
  Value value = proxy.proxyForJson();
  for (unsigned hops = 1; hops < kMaxProxyHops; ++hops) {
    const TXJsonProxy* next = proxyOf(value);
    if (!next) return value;
    value = next->proxyForJson();
  }
  return std::nullopt;
}

std::string className(const Value& value) {
  if (!value.isObject()) return platform::typeName(value.type());
  const platform::Object& object = *value.asObject();
  const char* mangled = typeid(object).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

// Whether the reader reads `text`, the shortest text of `d`, back as `d`: it
// reads a number with a fraction or an exponent as a Decimal, whose exponent
// is bounded (a value past it is refused, one below it loses digits).
// Between 1e-100 and 1e100 every double's text fits; only the extremes (down
// to the subnormals, up to 1.8e308) are asked.
bool readsBack(double d, std::string_view text) {
  const double magnitude = std::fabs(d);
  if (magnitude == 0 || (magnitude >= 1e-100 && magnitude < 1e100)) return true;
  const auto decimal = Decimal::fromString(text);
  return decimal && decimal->doubleValue() == d;
}

}  // namespace

// The project's writer with doubles in their shortest text (refused where
// the reader would not read them back), Decimals in plain notation, proxies
// written as what they stand for, and its failures into the trace.
class TXJsonWriter::Writer final : public platform::JsonWriter {
 public:
  explicit Writer(TXJsonWriter& owner) : JsonWriter(" : "), owner_(owner) {}

 private:
  bool writeDouble(double d, Out& out) override {
    if (std::isnan(d)) {
      owner_.addError(TXJsonErrorCode::Unsupported, "NaN is not a valid number in JSON");
      return false;
    }
    if (std::isinf(d)) {
      owner_.addError(TXJsonErrorCode::Unsupported, "Infinity is not a valid number in JSON");
      return false;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back as d
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    if (!readsBack(d, text)) {
      owner_.addError(TXJsonErrorCode::Unsupported, "Number out of the range JSON numbers are read in: ", text);
      return false;
    }
    out.put(text.data(), text.size());
    return true;
  }

  bool writeObject(const Value& value, Out& out) override {
    if (const auto decimal = Decimal::from(value)) {
      out.wroteUpTo(decimal->writeTo(out.room(Decimal::kMaxTextLength)));
      return true;
    }
    if (const TXJsonProxy* proxy = proxyOf(value)) {
      // The resolved value is no proxy, so this recursion is one level.
      if (auto standIn = resolveProxy(*proxy)) return writeValue(*standIn, out);
    }
    unsupported(value);
    return false;
  }

  void unsupported(const Value& value) override {
    owner_.addError(TXJsonErrorCode::Unsupported, "JSON serialisation not supported for ", className(value));
  }

  void nestedTooDeep() override { owner_.nestedTooDeep(); }

  void notUtf8(StringRole) override { owner_.addError(TXJsonErrorCode::NotUtf8, "String is not valid UTF-8"); }

  void memberFailed(const std::string& key) override {
    owner_.addErrorWithCode(static_cast<unsigned>(TXJsonErrorCode::Unsupported),
                            "Unsupported value for key " + key + " in object");
  }

  TXJsonWriter& owner_;
};

platform::Result<std::string> TXJsonWriter::stringWithObject(const Value& value) {
  auto text = write(value, 0);
  if (!text) return lastError();
  return std::move(*text);
}

std::optional<std::string> TXJsonWriter::write(const Value& value, unsigned proxyHops) {
  clearErrorTrace();
  if (value.isDictionary() || value.isArray()) {
    Writer writer(*this);
    // 0 stands for no limit of the caller's own; the writer's ceiling stays.
    const unsigned limit = maxDepth() == 0 ? kNestingCeiling : maxDepth();
    auto text = writer.write(value, humanReadable() ? Writer::Layout::Pretty : Writer::Layout::Compact,
                             sortKeys() ? Writer::KeyOrder::Sorted : Writer::KeyOrder::AsStored, limit);
    depth_ = writer.depth();
    if (text) return text;
  }
  if (const TXJsonProxy* proxy = proxyOf(value); proxy && proxyHops < kMaxProxyHops) {
    if (auto text = write(proxy->proxyForJson(), proxyHops + 1)) return text;
  }
  addError(TXJsonErrorCode::Fragment, "Not valid type for JSON");
  return std::nullopt;
}

std::optional<std::string> JSONRepresentation(const Value& value) {
  TXJsonWriter writer;
  auto text = writer.stringWithObject(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace fv
