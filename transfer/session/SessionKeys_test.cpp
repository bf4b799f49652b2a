// Reading a key as a person gives it to the receive screen: the plain
// digits, a typed key with its words in any spacing and case, a link with
// its secret in the fragment; and the refusals, in words.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "transfer/session/SessionKeys.h"

namespace fv {
namespace {

TEST(EnteredKeyTest, EachFormIsReadIntoWhatTheSearchSendsAndWhatStaysOnTheDevice) {
  struct Case {
    const char* typed;
    const char* searched;
    std::optional<e2e::KeyKind> kind;  // a typed key's
    const char* words;                 // its secret part in hex
    const char* linkSecret;            // in hex; "" for none
  };
  const Case cases[] = {
      {"964 126", "964126", std::nullopt, "", ""},
      {" 964-126 ", "964126", std::nullopt, "", ""},
      {"ab12cd", "ab12cd", std::nullopt, "", ""},  // an old key of digits and letters
      {"964 126 \xC2\xB7 plum orbit", "964126", e2e::KeyKind::DeviceToDevice, "bcac", ""},
      {"964126 plum   ORBIT\n", "964126", e2e::KeyKind::DeviceToDevice, "bcac", ""},
      {"964126 - Plum Orbit acorn zebra salt maple", "964126", e2e::KeyKind::TypedParked, "bcac00ffd399", ""},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0ODw", "https://files.example.org/r/964126",
       std::nullopt, "", "000102030405060708090a0b0c0d0e0f"},
      {"ferrovanekey://964126#AAECAwQFBgcICQoLDA0ODw", "964126", std::nullopt, "",
       "000102030405060708090a0b0c0d0e0f"},
  };
  for (const auto& c : cases) {
    auto entered = readEnteredKey(c.typed);
    ASSERT_TRUE(entered.ok()) << c.typed << ": " << entered.error().localizedDescription();
    EXPECT_EQ(entered->searched, c.searched) << c.typed;
    EXPECT_EQ(entered->typed ? std::optional(entered->typed->kind) : std::nullopt, c.kind) << c.typed;
    if (entered->typed) {
      EXPECT_EQ(platform::hexEncode(entered->typed->secretPart.view()), c.words) << c.typed;
    }
    EXPECT_EQ(entered->linkSecret ? platform::hexEncode(entered->linkSecret->view()) : "", c.linkSecret) << c.typed;
  }
}

TEST(EnteredKeyTest, WhatCannotBeReadIsRefusedSayingWhy) {
  struct Case {
    const char* typed;
    const char* said;  // a part of the reason
  };
  const Case cases[] = {
      {"964 126 \xC2\xB7 plum orbt", "orbt"},
      {"964 126 \xC2\xB7 plum", "words"},
      {"964 126 plum orbit acorn", "words"},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0OD", "damaged"},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0ODw==", "damaged"},
      {"https://files.example.org/r/964126#", "damaged"},
      {"   ", "No key"},
  };
  for (const auto& c : cases) {
    auto entered = readEnteredKey(c.typed);
    ASSERT_FALSE(entered.ok()) << c.typed;
    EXPECT_NE(entered.error().localizedDescription().find(c.said), std::string::npos)
        << c.typed << ": " << entered.error().localizedDescription();
  }
}

}  // namespace
}  // namespace fv
