/*
 * Builds, with OpenSSL, a self-signed EC authority and server certificates it signs, writing them
 * as PEM files into the authority's temporary directory. Local helpers make a key, fill in an
 * unsigned certificate, add extensions, sign and write; any failed OpenSSL call ends in fail(),
 * which throws std::runtime_error. The OpenSSL objects are owned by unique_ptrs with their
 * matching free functions, and the authority's key and certificate sit in Keys so the header needs
 * no OpenSSL types.
 */
#include "testing/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace fvtest {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const std::string& what) {
  char detail[256] = "no OpenSSL error";
  // Takes the oldest queued error for the message, then clears the queue so a later failure does
  // not report a stale error.
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + what + ": " + detail);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an EC key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer is passed in so that "keyid:always" can take the issuer's key identifier; with no
  // config database, values are read from the strings alone.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) fail("cannot make extension " + value);
  int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext adds a copy, so the extension made here is freed in either case.
  X509_EXTENSION_free(extension);
  if (added != 1) fail("cannot add extension " + value);
}

// A certificate for `key` named `commonName`, valid from an hour ago for a
// week, not yet signed. Its serial number is random so that certificates of
// different authorities never share issuer and serial.
CertificatePtr makeCertificate(EVP_PKEY* key, const std::string& commonName) {
  CertificatePtr certificate(X509_new());
  if (!certificate) fail("cannot allocate a certificate");
  X509* c = certificate.get();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // 63 random bits with no fixed top bit give a non-negative serial that fits a signed 64-bit
  // value.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) == nullptr) {
    fail("cannot set a serial number");
  }
  if (X509_set_version(c, X509_VERSION_3) != 1 || X509_gmtime_adj(X509_getm_notBefore(c), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600) == nullptr || X509_set_pubkey(c, key) != 1) {
    fail("cannot fill in a certificate");
  }
  X509_NAME* name = X509_get_subject_name(c);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1) {
    fail("cannot set the common name");
  }
  return certificate;
}

void sign(X509* certificate, X509* issuer, EVP_PKEY* issuerKey) {
  // The issuer name is the issuer's subject; for the authority, passed as its own issuer, this
  // makes it self-signed.
  if (X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) != 1 ||
      X509_sign(certificate, issuerKey, EVP_sha256()) == 0) {
    fail("cannot sign a certificate");
  }
}

void writeCertificate(X509* certificate, const std::string& path) {
  BioPtr file(BIO_new_file(path.c_str(), "w"));
  if (!file || PEM_write_bio_X509(file.get(), certificate) != 1) fail("cannot write " + path);
}

void writeKey(EVP_PKEY* key, const std::string& path) {
  BioPtr file(BIO_new_file(path.c_str(), "w"));
  // No cipher and no password, so the key file is written unencrypted.
  if (!file || PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write " + path);
  }
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPtr key;
  CertificatePtr certificate;
};

TestCertificateAuthority::TestCertificateAuthority(std::string commonName)
    : directory_("ferro-ca"), keys_(std::make_unique<Keys>()) {
  // The key must exist before the certificate, which carries its public key; "hash" below derives
  // the key identifier from it.
  keys_->key = makeKey();
  keys_->certificate = makeCertificate(keys_->key.get(), commonName);
  X509* ca = keys_->certificate.get();
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions added before it.
  sign(ca, ca, keys_->key.get());
  certificateFile_ = directory_.file("ca.pem").string();
  writeCertificate(ca, certificateFile_);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

ServerCertificate TestCertificateAuthority::issueServerCertificate(const std::vector<std::string>& extraDnsNames) {
  KeyPtr key = makeKey();
  CertificatePtr certificate = makeCertificate(key.get(), "localhost");
  X509* c = certificate.get();
  // The authority key identifier below takes the key identifier the authority's certificate got
  // from its own "hash" extension.
  X509* ca = keys_->certificate.get();
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& name : extraDnsNames) names += ",DNS:" + name;
  addExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c, ca, NID_key_usage, "critical,digitalSignature");
  addExtension(c, ca, NID_ext_key_usage, "serverAuth");
  addExtension(c, ca, NID_subject_alt_name, names);
  addExtension(c, ca, NID_subject_key_identifier, "hash");
  addExtension(c, ca, NID_authority_key_identifier, "keyid:always");
  sign(c, ca, keys_->key.get());

  // Counted before use, so the first certificate goes to server1.pem and server1-key.pem and later
  // ones never overwrite earlier ones.
  std::string stem = "server" + std::to_string(++issued_);
  ServerCertificate files{directory_.file(stem + ".pem").string(), directory_.file(stem + "-key.pem").string()};
  writeCertificate(c, files.certificateFile);
  writeKey(key.get(), files.privateKeyFile);
  return files;
}

}  // namespace fvtest
