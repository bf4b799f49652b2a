/*
 * Implements the call and its builder around a copy-on-write property map. Readers hold the lock
 * only long enough to copy the pointer to the current map. updateCacheablePropertyWithValue copies
 * the map, sets the entry and swaps the pointer under the lock, so a snapshot already handed out
 * never changes. Both writers pass values through boxed, which throws on null before anything is
 * stored.
 */
#include "tagmanager/resource/TAGExpandedFunctionCall.h"

#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fv {

namespace {

platform::Value boxed(std::shared_ptr<TAGPValue> value, std::string_view key) {
  if (!value)
    throw platform::Exception(platform::exception_names::kInvalidArgument,
                              platform::format("object cannot be nil (key: %@)", key));
  // The value is upcast to platform::Object so the dictionary can hold it. propertyForKey
  // downcasts it back with asObject<TAGPValue>.
  return platform::Value(std::shared_ptr<platform::Object>(std::move(value)));
}

}  // namespace

TAGExpandedFunctionCallBuilder TAGExpandedFunctionCall::builder() { return {}; }

TAGExpandedFunctionCall::TAGExpandedFunctionCall(Properties properties, std::shared_ptr<TAGPValue> pushAfterEvaluate)
    : properties_(std::make_shared<const Properties>(std::move(properties))),
      pushAfterEvaluate_(std::move(pushAfterEvaluate)) {}

std::shared_ptr<const TAGExpandedFunctionCall::Properties> TAGExpandedFunctionCall::properties() const {
  platform::MutexLock lock(mutex_);
  return properties_;
}

std::shared_ptr<TAGPValue> TAGExpandedFunctionCall::propertyForKey(std::string_view key) const {
  // Holding the snapshot keeps the map alive while find's pointer into it is used, even if an
  // update swaps properties_ meanwhile.
  const auto snapshot = properties();
  const platform::Value* value = snapshot->find(key);
  return value ? value->asObject<TAGPValue>() : nullptr;
}

void TAGExpandedFunctionCall::updateCacheablePropertyWithValue(std::shared_ptr<TAGPValue> value,
                                                                std::string_view key) {
  // Boxing happens before the lock, so a null value throws with properties_ untouched and the
  // locked section stays short.
  platform::Value entry = boxed(std::move(value), key);
  platform::MutexLock lock(mutex_);
  // The whole map is copied on every write, so readers never see a half-changed map.
  auto changed = std::make_shared<Properties>(*properties_);
  // set replaces an existing key where it stands, so keys keep the order in which they were first
  // set.
  changed->set(std::string(key), std::move(entry));
  properties_ = std::move(changed);
}

std::size_t TAGExpandedFunctionCall::approximateByteSize() const {
  std::size_t size = 0;
  // For example, the key "function" adds 8. An entry whose value is not a TAGPValue adds only its
  // key.
  for (const auto& [key, value] : *properties()) {
    size += platform::utf16Length(key);
    if (auto message = value.asObject<TAGPValue>()) size += message->serializedSize();
  }
  return size;
}

std::shared_ptr<TAGExpandedFunctionCall> TAGExpandedFunctionCall::copy() const {
  // The new dictionary holds the same value pointers, and the new call has its own lock and its
  // own later updates.
  return std::make_shared<TAGExpandedFunctionCall>(*properties(), pushAfterEvaluate_);
}

std::string TAGExpandedFunctionCall::description() const {
  // A null push value is printed as "(null)".
  return platform::format("Properties: %@ pushAfterEvaluate: %@", platform::Value(*properties()),
                          pushAfterEvaluate_);
}

void TAGExpandedFunctionCallBuilder::addPropertyWithValue(std::shared_ptr<TAGPValue> value, std::string key) {
  // Boxing runs before key is moved, so the error message can still name the key.
  platform::Value entry = boxed(std::move(value), key);
  properties_.set(std::move(key), std::move(entry));
}

std::shared_ptr<TAGExpandedFunctionCall> TAGExpandedFunctionCallBuilder::build() {
  // std::exchange moves both members out and resets them, so the builder can be reused.
  return std::make_shared<TAGExpandedFunctionCall>(std::exchange(properties_, {}),
                                                   std::exchange(pushAfterEvaluate_, nullptr));
}

}  // namespace fv
