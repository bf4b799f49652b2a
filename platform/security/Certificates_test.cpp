#include "platform/security/Certificates.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/security/Encoding.h"

namespace platform {
namespace {

// A self-signed certificate (P-256, valid for a hundred years) and its key.
constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBiDCCAS2gAwIBAgIUb/BYhhmgrId6V6HHn5FpMtzFAHswCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNdGFibGUgdGVzdCBDQTAgFw0yNjEyMTYwNzM2MTFaGA8yMTI2\n"
    "MTEyMjA3MzYxMVowGDEWMBQGA1UEAwwNdGFibGUgdGVzdCBDQTBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABHKJcZKlNO1SBNQO/YnobzL2c63d+Hkbpz1HSaEs4HmO\n"
    "N1LEuZN62AuVhFanvISmZa1QUtD9eu2DVTU2tQDND8ejUzBRMB0GA1UdDgQWBBQU\n"
    "fBglIZoP+K9XKI9UkXeHvGZujDAfBgNVHSMEGDAWgBQUfBglIZoP+K9XKI9UkXeH\n"
    "vGZujDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQDRxYAGyA47\n"
    "qlqsSYNmZ1Ou8/6fRQqpaNVxJdF0fO6pwwIhAJH/M8rO40qTKLuR0ZUTrFVCYoK9\n"
    "Wg29aRaL2g87PknI\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgeFAtKCA9VUSrWQr9\n"
    "sK+xWaACnAAko6+jZuhAMXtzdUChRANCAARyiXGSpTTtUgTUDv2J6G8y9nOt3fh5\n"
    "G6c9R0mhLOB5jjdSxLmTetgLlYRWp7yEpmWtUFLQ/Xrtg1U1NrUAzQ/H\n"
    "-----END PRIVATE KEY-----\n";

TEST(Certificates, OnlyPemCertificatesCountAndEachOneCounts) {
  const std::string certificate = kCertificate;
  std::string body = certificate.substr(certificate.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string der;
  for (char c : body)
    if (c != '\n') der += c;
  const auto derBytes = base64Decode(der);
  ASSERT_TRUE(derBytes.has_value());
  const std::string derText(derBytes->begin(), derBytes->end());
  const struct {
    const char* what;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"one certificate", certificate, 1},
      {"a bundle of two", certificate + certificate, 2},
      {"text before it, as a bundle's comments", "# my CA\n" + certificate, 1},
      {"a private key", kPrivateKey, 0},
      {"the same certificate as DER bytes", derText, 0},
      {"a certificate's lines cut short", certificate.substr(0, 200) + "\n-----END CERTIFICATE-----\n", 0},
      {"a web page", "<!doctype html><title>CA</title>", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(countPemCertificates(ByteView(c.text)), c.count);
  }
}

}  // namespace
}  // namespace platform
