#include "protobuf/TAGPBString.h"

#include <functional>
#include <string_view>

namespace fv {

namespace {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool isWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (end - p < more) return false;
    if (*p < lo || *p > hi) return false;
    for (int i = 1; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += more;
  }
  return true;
}

}  // namespace

TAGPBString::TAGPBString(const std::uint8_t* utf8, std::size_t length) {
  if (length >= 3 && utf8[0] == 0xEF && utf8[1] == 0xBB && utf8[2] == 0xBF) {
    utf8 += 3;
    length -= 3;
  }
  if (length > 0) utf8_.assign(reinterpret_cast<const char*>(utf8), length);
}

const std::shared_ptr<TAGPBString>& TAGPBString::empty() {
  static const std::shared_ptr<TAGPBString> shared = [] {
    auto s = std::make_shared<TAGPBString>(nullptr, 0);
    s->decode();
    return s;
  }();
  return shared;
}

void TAGPBString::decode() const {
  std::call_once(decoded_, [this] {
    if (isWellFormedUtf8(utf8_)) string_ = std::move(utf8_);
    utf8_.clear();
    utf8_.shrink_to_fit();
  });
}

const std::string& TAGPBString::string() const {
  decode();
  return string_;
}

std::size_t TAGPBString::hash() const { return std::hash<std::string>{}(string()); }

bool TAGPBString::isEqual(const platform::Object& other) const {
  if (&other == this) return true;
  const auto* s = dynamic_cast<const TAGPBString*>(&other);
  return s != nullptr && s->string() == string();
}

}  // namespace fv
