#pragma once
// The errors of end-to-end encryption: one domain, a code for each kind of
// refusal, and a description a person can read (it never holds a secret).

#include <string>

#include "platform/core/Error.h"

namespace fv::e2e {

inline constexpr const char* kE2eErrorDomain = "ferrovane.e2e";

enum class E2eErrorCode : long {
  MalformedKey = 1,        // a typed key that is not digits and list words
  DamagedLinkSecret = 2,   // a link fragment that is not a secret
  NotAServerAddress = 3,   // no http(s) origin in the server's address
  DamagedStream = 10,      // a record that does not authenticate, a bad header or marker
  TruncatedStream = 11,    // the stream ended before its last record
  DamagedFileList = 20,    // the file list authenticated but is not a valid list
  KeyMismatch = 30,        // the PAKE failed (wrong secret part, or someone in between)
  WrongWords = 40,         // a typed parked key's words do not open its slot
  DamagedPush = 50,        // a sealed push that does not open or is malformed
  RandomFailed = 60,       // the system's random source failed
};

// What a person reads when the exchange of a device-to-device key fails.
inline constexpr const char* kKeyMismatchText =
    "The other side's key did not match, or someone in between tried to read the files.";

platform::Error e2eError(E2eErrorCode code, std::string description);

// The code of an error of this domain; 0 for any other error.
long e2eErrorCode(const platform::Error& error);

}  // namespace fv::e2e
