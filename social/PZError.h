#pragma once
// The social-network client's error domain and the codes of its errors that
// the client itself makes (network and server errors keep their own).

namespace fv {

inline constexpr const char* kPZErrorDomain = "com.plaza.sdk";

enum class PZErrorCode : long {
  HTTPError = 5,     // a graph request failed
  InstallPing = 10,  // the install ping could not be published
};

}  // namespace fv
