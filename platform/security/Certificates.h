#pragma once
// What a file offered as a certificate authority holds: a person names one
// with an option, and one that is something else (a private key, DER bytes,
// a web page saved by mistake) is better refused by name than left to fail
// later as "not trusted".

#include <cstddef>

#include "platform/core/Data.h"

namespace platform {

// The X.509 certificates that parse in PEM text ("-----BEGIN
// CERTIFICATE-----" blocks); 0 for anything else.
std::size_t countPemCertificates(ByteView pem);

}  // namespace platform
