#pragma once
// "_hsh": the digest of "arg0" in upper-case hexadecimal. The text is read
// as "input_format" ("text", its UTF-8 bytes, by default; "base16") and
// hashed with the algorithm named by "algorithm" ("MD5" by default; see
// TAGHashAlgorithm.h for the others).
//
// Failures give the default value: a missing "arg0", or one that is the
// default value, silently; an unknown input format with the error
// "Hash: unknown input format: " and the format; anything that raises while
// the parameters are read, the input decoded (base16 that is not), the
// digest made or written, an unknown algorithm included, with the error
// "Hash error. Algorithm: " and the algorithm's name. No exception leaves
// the macro.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "tagmanager/macros/TAGHashAlgorithm.h"
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

// What hash() raises for a name it does not know.
inline constexpr const char* kTAGNoSuchAlgorithmException = "NoSuchAlgorithmException";

class TAGHashMacro final : public TAGFunctionCallImplementation {
 public:
  using HashAlgorithms = std::map<std::string, std::shared_ptr<const TAGHashAlgorithm>, std::less<>>;

  static constexpr std::string_view functionId() { return "_hsh"; }
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view algorithmKey() { return "algorithm"; }
  static constexpr std::string_view inputFormatKey() { return "input_format"; }

  // With the five algorithms by their names.
  TAGHashMacro();

  // Any thread, also while the macro is evaluated elsewhere.
  HashAlgorithms hashAlgorithms() const EXCLUDES(mutex_);
  void setHashAlgorithms(HashAlgorithms hashAlgorithms) EXCLUDES(mutex_);

  // The digest of `bytes` by the algorithm of that name. An unknown name
  // raises kTAGNoSuchAlgorithmException, "Unknown algorithm" and the name.
  platform::Bytes hash(platform::ByteView bytes, std::string_view algorithm) const;

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const HashAlgorithms> hashAlgorithms_ GUARDED_BY(mutex_);  // never changed once set
};

}  // namespace fv
