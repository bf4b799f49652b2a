#include "platform/security/Certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

namespace platform {

std::size_t countPemCertificates(ByteView pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return 0;
  BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!source) return 0;
  std::size_t count = 0;
  while (X509* certificate = PEM_read_bio_X509(source, nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++count;
  }
  BIO_free(source);
  // The read that ended the loop leaves "no start line" behind: cleared, so
  // that it does not surface in an unrelated TLS call later.
  ERR_clear_error();
  return count;
}

}  // namespace platform
