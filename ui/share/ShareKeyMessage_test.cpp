/*
 * Checks the message texts in two passes. The first uses formats that echo their arguments in
 * brackets, so each argument's place and its number formatting can be seen. The second uses the
 * English table, which must hold every key the texts use.
 */
#include "ui/share/ShareKeyMessage.h"

#include <gtest/gtest.h>

#include "data/files/Utils.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

// Fixed expiry in seconds since 1970. The expected texts format it with the same Utils call the
// code uses, so the test holds in any time zone.
constexpr std::int64_t kExpire = 1'400'086'400;

TEST(ShareKeyMessageTest, EachTextTakesItsArgumentsInItsOwnOrder) {
  fvtest::ScopedEnglishStrings strings;
  // Formats that show which argument went where.
  strings.set("share_key_message_subject_1_key", "S[%@]");
  strings.set("share_key_message_body_1_url_2_filesize_3_filecnt_4_expiry", "B[%@|%@|%@|%@]");
  strings.set("share_key_message_body_1_url_2_filesize_3_filecnt", "B[%@|%@|%@]");
  strings.set("share_key_message_messenger_1_key_2_url_3_filesize_4_filecnt_5_expiry", "M[%@|%@|%@|%@|%@]");
  strings.set("share_key_message_messenger_1_key_2_url_3_filesize_4_filecnt", "M[%@|%@|%@|%@]");
  const std::string expiry = Utils::getLocalFormatTimeString(kExpire);
  const ShareKeyMessage message;
  const std::string key = "4829%@13", link = "https://sho.rt/%d";  // format characters stay text

  EXPECT_EQ(message.getSubjectWithKey(key), "S[4829%@13]");
  EXPECT_EQ(message.getBodyWithUrl(link, 1023, 7, kExpire), "B[https://sho.rt/%d|1.0 kB|7|" + expiry + "]");
  EXPECT_EQ(message.getBodyWithUrl(link, 1536, 1), "B[https://sho.rt/%d|1.5 kB|1]");
  EXPECT_EQ(message.getSubjectBodyWithKey(key, link, 1024, 2, kExpire),
            "S[4829%@13]\nB[https://sho.rt/%d|1.0 kB|2|" + expiry + "]");
  // A zero size and a zero count still fill their slots, as "0 bytes" and "0".
  EXPECT_EQ(message.getSubjectBodyWithKey(key, link, 0, 0), "S[4829%@13]\nB[https://sho.rt/%d|0 bytes|0]");
  // The messenger texts name the count before the size.
  EXPECT_EQ(message.getMessengerMessageWithKey(key, link, 3 * 1048576ull, 12, kExpire),
            "M[4829%@13|https://sho.rt/%d|12|3.1 MB|" + expiry + "]");
  // 5 × 1073741824 = 5368709120 bytes, which shows as 5.4 GB.
  EXPECT_EQ(message.getMessengerMessageWithKey(key, link, 5ull * 1073741824, 40),
            "M[4829%@13|https://sho.rt/%d|40|5.4 GB]");
}

TEST(ShareKeyMessageTest, TheEnglishTableHasEveryTextWithItsArguments) {
  fvtest::ScopedEnglishStrings strings;
  const ShareKeyMessage message;
  const std::string expiry = Utils::getLocalFormatTimeString(kExpire);
  EXPECT_EQ(message.getMessengerMessageWithKey("482913", "https://sho.rt/x1", 1572864, 3, kExpire),
            "Key 482913: get the files at https://sho.rt/x1 (files: 3, size 1.6 MB) until " + expiry + ".");
  EXPECT_EQ(message.getMessengerMessageWithKey("482913", "https://sho.rt/x1", 1572864, 3),
            "Key 482913: get the files at https://sho.rt/x1 (files: 3, size 1.6 MB).");
  // Each key looked up above must have been found in the English table.
  EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
}

}  // namespace
}  // namespace fv
