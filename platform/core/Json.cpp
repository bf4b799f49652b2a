#include "platform/core/Json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Strings.h"

namespace platform {

namespace {

using Json = nlohmann::ordered_json;

void failRead(Error* error, std::string detail) {
  if (error) *error = readFormatError(std::move(detail));
}

void failWrite(Error* error, std::string detail) {
  if (!error) return;
  *error = Error(kCocoaErrorDomain, kJsonErrorCode,
                 {{kLocalizedDescriptionKey,
                   "The data couldn\xe2\x80\x99t be written because it isn\xe2\x80\x99t in the correct format."},
                  {kDebugDescriptionKey, std::move(detail)}});
}

// Builds the Value straight from the parser's events. The parser itself keeps
// an explicit stack, so only this builder's own stack grows with nesting, and
// it stops at the depth limit.
class ValueBuilder {
 public:
  ValueBuilder(JsonReadOptions options) : options_(options) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t v) { return add(Value(v)); }
  bool number_unsigned(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return add(Value(static_cast<std::int64_t>(v)));
    return add(Value(static_cast<double>(v)));
  }
  bool number_float(double v, const std::string&) { return add(Value(v)); }
  bool string(std::string& s) { return add(Value(std::move(s))); }
  bool binary(Json::binary_t&) { return failWith("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value(Dictionary())); }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception...] " tag; keep where and why.
    std::string_view what = e.what();
    if (auto at = what.find("] "); what.starts_with("[") && at != std::string_view::npos) what.remove_prefix(at + 2);
    return failWith(std::string(what));
  }

  const std::string& failure() const { return failure_; }
  std::optional<Value> takeResult() { return std::move(root_); }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool failWith(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      if (!v.isArray() && !v.isDictionary() && !has(options_.flags, JsonRead::AllowFragments))
        return failWith("JSON text did not start with an array or object and fragments are not allowed");
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.isArray())
      top.container.mutableArray().push_back(std::move(v));
    else
      top.container.mutableDictionary().set(std::move(top.key), std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= options_.maxDepth)
      return failWith("JSON text nests deeper than " + std::to_string(options_.maxDepth) + " levels");
    stack_.push_back({std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  JsonReadOptions options_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string failure_;
};

class JsonBuilder {
 public:
  JsonBuilder(JsonWriteOptions options) : options_(options) {}

  // `top` is true for the value the caller passed and for what stands in
  // for it: only there does the fragments rule apply.
  std::optional<Json> build(const Value& v, std::size_t depth, bool top) {
    if (v.isObject()) return buildStandIn(v, depth, top);
    if (top && !v.isArray() && !v.isDictionary() && !has(options_.flags, JsonWrite::AllowFragments))
      return refuse(std::string("Invalid top-level type in JSON write (") + typeName(v.type()) + ")");
    switch (v.type()) {
      case Value::Type::Null: return Json(nullptr);
      case Value::Type::Bool: return Json(v.asBool());
      case Value::Type::Int: return Json(v.asInt());
      case Value::Type::Double: {
        const double d = v.asDouble();
        if (!std::isfinite(d)) return refuse(std::string("Invalid number value (") + (std::isnan(d) ? "NaN" : "infinite") + ") in JSON write");
        return Json(d);
      }
      case Value::Type::String:
        if (!isValidUtf8(v.asString())) return refuse("Invalid string (not UTF-8) in JSON write");
        return Json(v.asString());
      case Value::Type::Array: {
        if (depth >= options_.maxDepth) return refuse(tooDeep());
        Json out = Json::array();
        for (const Value& item : v.asArray()) {
          auto j = build(item, depth + 1, false);
          if (!j) return std::nullopt;
          out.push_back(std::move(*j));
        }
        return out;
      }
      case Value::Type::Dictionary: {
        if (depth >= options_.maxDepth) return refuse(tooDeep());
        std::vector<const Dictionary::Entry*> entries;
        for (const auto& e : v.asDictionary()) entries.push_back(&e);
        if (has(options_.flags, JsonWrite::SortedKeys))
          std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        for (const auto* e : entries) {
          if (!isValidUtf8(e->first)) return refuse("Invalid key (not UTF-8) in JSON write");
          auto j = build(e->second, depth + 1, false);
          if (!j) return std::nullopt;
          // Keys of a Dictionary are unique: append without the map's lookup.
          members.emplace_back(e->first, std::move(*j));
        }
        return out;
      }
      default:
        return refuse(std::string("Invalid type in JSON write (") + typeName(v.type()) + ")");
    }
  }

  const std::string& failure() const { return failure_; }

 private:
  // An object is written as the value it stands for, at its own level; a
  // stand-in that is an object again takes a level, so that a chain of
  // objects leading back to itself ends at the depth limit.
  std::optional<Json> buildStandIn(const Value& v, std::size_t depth, bool top) {
    const auto* representable = dynamic_cast<const JsonRepresentable*>(v.asObject().get());
    if (!representable)
      return refuse(std::string(top ? "Invalid top-level type" : "Invalid type") + " in JSON write (object)");
    const Value standIn = representable->jsonValue();
    if (!standIn.isObject()) return build(standIn, depth, top);
    if (depth >= options_.maxDepth) return refuse(tooDeep());
    return build(standIn, depth + 1, top);
  }

  std::optional<Json> refuse(std::string why) {
    failure_ = std::move(why);
    return std::nullopt;
  }
  std::string tooDeep() const {
    return "Value nests deeper than " + std::to_string(options_.maxDepth) + " levels in JSON write";
  }

  JsonWriteOptions options_;
  std::string failure_;
};

}  // namespace

std::optional<Value> jsonDecode(std::string_view text, JsonReadOptions options, Error* error) {
  ValueBuilder builder(options);
  const char* begin = text.data();
  const bool ok = Json::sax_parse(begin, begin + text.size(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    failRead(error, builder.failure().empty() ? "JSON text could not be parsed" : builder.failure());
    return std::nullopt;
  }
  return builder.takeResult();
}

std::optional<std::string> jsonEncode(const Value& value, JsonWriteOptions options, Error* error) {
  JsonBuilder builder(options);
  auto json = builder.build(value, 0, true);
  if (!json) {
    failWrite(error, builder.failure());
    return std::nullopt;
  }
  return json->dump(has(options.flags, JsonWrite::Pretty) ? 2 : -1);
}

}  // namespace platform
