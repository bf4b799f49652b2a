/*
 * Checks the "_hsh" macro through its parameters, with known digests of "" and "abc" and each
 * failure's logged error. It then checks the algorithm table directly: the default names and their
 * digest lengths, the exception for an unknown name, and replacing the table.
 */
#include "tagmanager/macros/TAGHashMacro.h"

#include <gtest/gtest.h>

#include "platform/core/Error.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::stringValue;

TEST(TAGHashMacroTest, DigestsArg0InUpperCaseHexOrGivesTheDefaultValue) {
  const auto s = [](const char* text) { return stringValue(text); };
  TAGHashMacro hash;
  // Each case gives a name, the parameters, the expected result ("default" for the default value)
  // and any error lines. "616263" read as base16 is the bytes of "abc", so both cases expect one
  // MD5 digest. "GG" names no algorithm, so its decoding error names the default "MD5".
  fvtest::expectCalls(hash, {
      {"MD5 of no bytes", {{"arg0", s("")}}, R"("D41D8CD98F00B204E9800998ECF8427E")"},
      {"SHA-1", {{"arg0", s("abc")}, {"algorithm", s("SHA-1")}}, R"("A9993E364706816ABA3E25717850C26C9CD0D89D")"},
      {"SHA-256", {{"arg0", s("abc")}, {"algorithm", s("SHA-256")}},
       R"("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")"},
      {"base16 input", {{"arg0", s("616263")}, {"input_format", s("base16")}}, R"("900150983CD24FB0D6963F7D28E17F72")"},
      {"text input", {{"arg0", s("abc")}, {"input_format", s("text")}}, R"("900150983CD24FB0D6963F7D28E17F72")"},
      // Failures.
      {"no arg0", {}, "default"},
      {"failed arg0", {{"arg0", TAGTypes::defaultValue()}}, "default"},
      {"unknown algorithm", {{"arg0", s("abc")}, {"algorithm", s("SHA-2")}}, "default",
       {"Hash error. Algorithm: SHA-2"}},
      {"not base16", {{"arg0", s("GG")}, {"input_format", s("base16")}}, "default", {"Hash error. Algorithm: MD5"}},
      {"unknown input format", {{"arg0", s("abc")}, {"input_format", s("base64")}}, "default",
       {"Hash: unknown input format: base64"}},
  });
}

TEST(TAGHashMacroTest, OffersFiveAlgorithmsByNameAndRaisesForOthers) {
  TAGHashMacro hash;
  const struct {
    const char* name;
    std::size_t length;
  } algorithms[] = {{"MD5", 16}, {"SHA-1", 20}, {"SHA-256", 32}, {"SHA-384", 48}, {"SHA-512", 64}};
  EXPECT_EQ(hash.hashAlgorithms().size(), 5u);
  // Even no bytes give a full-length digest, which ties each name to its algorithm's output size.
  for (const auto& algorithm : algorithms) EXPECT_EQ(hash.hash({}, algorithm.name).size(), algorithm.length);

  // Names are matched case-sensitively, so "sha-256" is unknown.
  try {
    (void)hash.hash({}, "sha-256");
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "NoSuchAlgorithmException");
    // The reason is the text followed directly by the name, with no space.
    EXPECT_EQ(e.reason(), "Unknown algorithmsha-256");
  }

  // The new table replaces the old one whole, so "MD5" raises afterwards.
  hash.setHashAlgorithms({{"SHA-1", std::make_shared<TAGSha1HashAlgorithm>()}});
  EXPECT_THROW((void)hash.hash({}, "MD5"), platform::Exception);
  EXPECT_EQ(hash.hash({}, "SHA-1").size(), 20u);
}

}  // namespace
}  // namespace fv
