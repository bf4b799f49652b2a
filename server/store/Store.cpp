/*
 * Builds store errors in kStoreErrorDomain, with the failure kind as the code, and recognises
 * unreachable and unanswered errors by matching both domain and code.
 */
#include "server/store/Store.h"

namespace fvserver {

platform::Error storeError(StoreFailure failure, std::string message) {
  // The failure's enum value becomes the code (unanswered gives 3), and the message is prefixed
  // "database: ".
  return platform::Error(kStoreErrorDomain, static_cast<long>(failure),
                         {{platform::kLocalizedDescriptionKey, "database: " + std::move(message)}});
}

bool isUnreachable(const platform::Error& error) {
  // Checking the domain too keeps a code 2 from another domain from counting.
  return error.domain() == kStoreErrorDomain && error.code() == static_cast<long>(StoreFailure::unreachable);
}

bool isUnanswered(const platform::Error& error) {
  return error.domain() == kStoreErrorDomain && error.code() == static_cast<long>(StoreFailure::unanswered);
}

}  // namespace fvserver
