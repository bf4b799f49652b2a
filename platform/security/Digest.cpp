#include "platform/security/Digest.h"

#include <utility>

#include "platform/core/Error.h"
#include "platform/security/OpenSsl.h"

namespace platform {

namespace openssl {

const EVP_MD* messageDigest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA256: return EVP_sha256();
    case DigestAlgorithm::SHA384: return EVP_sha384();
    case DigestAlgorithm::SHA512: return EVP_sha512();
  }
  raiseFailure("unknown digest algorithm");
}

void raiseFailure(const std::string& what) {
  ERR_clear_error();
  throw Exception(exception_names::kInternalInconsistency, "libcrypto: " + what);
}

}  // namespace openssl

std::size_t digestLength(DigestAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(openssl::messageDigest(algorithm)));
}

Bytes digest(DigestAlgorithm algorithm, ByteView data) {
  Bytes out(digestLength(algorithm));
  unsigned int length = 0;
  if (EVP_Digest(openssl::nonNull(data.data()), data.size(), out.data(), &length,
                 openssl::messageDigest(algorithm), nullptr) != 1) {
    openssl::raiseFailure("digest");
  }
  out.resize(length);
  return out;
}

struct Digest::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, openssl::messageDigest(algorithm), nullptr) != 1) {
    openssl::raiseFailure("digest init");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

Digest& Digest::update(ByteView data) {
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) openssl::raiseFailure("digest update");
  return *this;
}

Bytes Digest::finish() {
  Bytes out(digestLength(algorithm_));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1 ||
      EVP_DigestInit_ex(context_->ctx, openssl::messageDigest(algorithm_), nullptr) != 1) {
    openssl::raiseFailure("digest final");
  }
  out.resize(length);
  return out;
}

Bytes saltedSha256(ByteView salt, ByteView secret) {
  Digest digest(DigestAlgorithm::SHA256);
  digest.update(salt);
  digest.update(secret);
  return digest.finish();
}

}  // namespace platform
