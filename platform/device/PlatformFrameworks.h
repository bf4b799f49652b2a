#pragma once
// The stand-ins of the phone platform's optional frameworks, registered with
// the in-process library registry (platform/runtime/InProcessLibraries.h)
// at the paths their binaries would have, so that a run-time loader finds
// them where it would look on the phone:
//
//   "Security"   always: "SecRandomCopyBytes" (function: random source,
//                count, output buffer; 0 on success, -1 when the secure
//                random source fails) over platform randomBytes, and
//                "kSecRandomDefault" (data: a const void* holding null, the
//                default random source).
//   "AdSupport"  only while advertisingIdentityProvider() has a function:
//                the class "ASIdentifierManager", whose factory answers
//                AdvertisingIdentifierManager::sharedManager().
//   "Accounts"   only while systemAccountStoreProvider() answers a store
//                (AccountStore.h): the class "ACAccountStore", whose
//                factory answers that store, and the string constants
//                "ACPlazaAppIdKey", "ACPlazaPermissionsKey",
//                "ACPlazaAudienceKey" (the keys of an access request's
//                options), "ACPlazaAudienceOnlyMe", "ACPlazaAudienceFriends"
//                and "ACPlazaAudienceEveryone" (the audience values).
//
// Easy to get wrong: registration is explicit. A loader calls
// registerPlatformFrameworks() (idempotent, thread-safe) before its first
// look-up; stand-ins that other folders add register there too.

#include <cstddef>
#include <cstdint>

namespace platform {

void registerPlatformFrameworks();

// The function that "SecRandomCopyBytes" points to.
int secRandomCopyBytesStandIn(const void* randomSource, std::size_t count, std::uint8_t* bytes);

}  // namespace platform
