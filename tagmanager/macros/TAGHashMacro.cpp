/*
 * Maps names to shared digest objects in an immutable map that is only ever replaced whole, under
 * the mutex. Each reader takes its own reference under that mutex, so a lookup keeps the map it
 * began with. evaluate decodes "arg0", hashes it and answers upper-case hex, turning any exception
 * into the default value and a logged error.
 */
#include "tagmanager/macros/TAGHashMacro.h"

#include <exception>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "tagmanager/values/TAGBase16.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGHashMacro::TAGHashMacro()
    : TAGFunctionCallImplementation(functionId()),
      hashAlgorithms_(std::make_shared<const HashAlgorithms>(HashAlgorithms{
          {"MD5", std::make_shared<TAGMD5HashAlgorithm>()},
          {"SHA-1", std::make_shared<TAGSha1HashAlgorithm>()},
          {"SHA-256", std::make_shared<TAGSha256HashAlgorithm>()},
          {"SHA-384", std::make_shared<TAGSha384HashAlgorithm>()},
          {"SHA-512", std::make_shared<TAGSha512HashAlgorithm>()},
      })) {}

// The copy is made under the lock and belongs to the caller, so a later replacement leaves it
// unchanged.
TAGHashMacro::HashAlgorithms TAGHashMacro::hashAlgorithms() const {
  platform::MutexLock lock(mutex_);
  return *hashAlgorithms_;
}

void TAGHashMacro::setHashAlgorithms(HashAlgorithms hashAlgorithms) {
  // The new map is built before locking, so the lock covers only the pointer swap.
  auto replacement = std::make_shared<const HashAlgorithms>(std::move(hashAlgorithms));
  platform::MutexLock lock(mutex_);
  hashAlgorithms_ = std::move(replacement);
}

platform::Bytes TAGHashMacro::hash(platform::ByteView bytes, std::string_view algorithm) const {
  std::shared_ptr<const HashAlgorithms> algorithms;
  {
    platform::MutexLock lock(mutex_);
    // This reference keeps the map alive even if setHashAlgorithms swaps in another during the
    // lookup.
    algorithms = hashAlgorithms_;
  }
  const auto found = algorithms->find(algorithm);
  // A name mapped to a null algorithm counts as unknown too.
  if (found == algorithms->end() || !found->second)
    throw platform::Exception(kTAGNoSuchAlgorithmException, "Unknown algorithm" + std::string(algorithm));
  return found->second->hashData(bytes);
}

std::shared_ptr<TAGPValue> TAGHashMacro::evaluate(const Parameters& parameters) {
  const auto arg0 = parameter(parameters, arg0Key());
  if (!arg0 || arg0 == TAGTypes::defaultValue()) return TAGTypes::defaultValue();
  // Set outside the try so the catch can name it; it still holds "MD5" if the failure comes before
  // a named algorithm is read.
  std::string algorithm = "MD5";
  try {
    const std::string text = TAGTypes::valueToString(arg0)->asString();
    if (const auto named = parameter(parameters, algorithmKey())) algorithm = TAGTypes::valueToString(named)->asString();
    std::string inputFormat = "text";
    if (const auto format = parameter(parameters, inputFormatKey())) inputFormat = TAGTypes::valueToString(format)->asString();

    platform::Bytes bytes;
    if (inputFormat == "text") {
      bytes.assign(text.begin(), text.end());
    } else if (inputFormat == "base16") {
      bytes = TAGBase16::decode(text);
    } else {
      TAGLog::error("Hash: unknown input format: " + inputFormat);
      return TAGTypes::defaultValue();
    }
    return TAGTypes::objectToValue(TAGObject(TAGBase16::encode(hash(bytes, algorithm))));
  } catch (const std::exception&) {
    TAGLog::error("Hash error. Algorithm: " + algorithm);
    return TAGTypes::defaultValue();
  }
}

}  // namespace fv
