/*
 * Checks the four name functions against tables of hostile and ordinary inputs, each table run
 * through one loop. Beyond the expected outputs, the tests assert properties every result must
 * keep. Safe names stay within 255 bytes with no separator or control byte, and paths stay within
 * their depth and size. Duplicates are numbered after folding case and Unicode form, and a
 * header's filename* decodes back to at most 200 bytes. The last test feeds each unseen character
 * through every function that yields a saved name.
 */
#include "server/web/FileNames.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/core/Strings.h"
#include "platform/core/Url.h"

namespace fvserver::web {
namespace {

TEST(FileNames, HostileNamesBecomeOneHarmlessComponent) {
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"résumé.pdf", "résumé.pdf"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/etc/passwd", "_etc_passwd"},
      {"C:\\Windows\\evil.exe", "C__Windows_evil.exe"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {" . ", "file"},
      {".bashrc", ".bashrc"},
      {"line\nbreak\r.txt", "line_break_.txt"},
      {"bell\x07tab\tdel\x7f.txt", "bell_tab_del_.txt"},
      {"c1\xc2\x9b[2J.txt", "c1_[2J.txt"},
      {"photo\xe2\x80\xaegpj.exe", "photo[U+202E]gpj.exe"},  // U+202E would show it as "photoexe.jpg"
      {"isolate\xe2\x81\xa6x.txt", "isolate[U+2066]x.txt"},
      {"notes\xe2\x80\x8b.txt", "notes[U+200B].txt"},  // would pass for "notes.txt"
      {"\xe2\x80\x8b", "[U+200B]"},
      {"what?<>|*:\"x\".txt", "what_______x_.txt"},
      {"trailing dots...", "trailing dots"},
      {"  spaced  ", "spaced"},
      {"con.txt", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"console.txt", "console.txt"},
      {"bad\xff\xfe.txt", "bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(200, 'a') + std::string(40, '\xc3') + ".jpg", ""},
  };
  for (const auto& c : cases) {
    const std::string safe = safeFileName(c.name);
    SCOPED_TRACE(c.name);
    // An empty expectation, as in the last case with its run of lone 0xC3 bytes, leaves only the
    // checks below.
    if (!c.safe.empty()) {
      EXPECT_EQ(safe, c.safe);
    }
    EXPECT_LE(safe.size(), 255u);
    EXPECT_FALSE(safe.empty());
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find('\\'), std::string::npos);
    EXPECT_NE(safe, "..");
    // Bytes of multi-byte UTF-8 are all 0x80 or above, so this rejects only C0 controls and DEL
    // that survived.
    for (unsigned char byte : safe) EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << int(byte);
  }
}

TEST(FileNames, FoldersAreKeptInsideTheFolderTheyAreSavedIn) {
  struct Case {
    std::string name;
    std::string safe;
  } cases[] = {
      {"dir/one.txt", "dir/one.txt"},
      {"a/b/c/d.txt", "a/b/c/d.txt"},
      {"../../etc/passwd", "etc/passwd"},
      {"/etc/passwd", "etc/passwd"},
      {"dir//./x/../y.txt", "dir/x/y.txt"},
      {"dir/", "dir"},
      {"../..", "file"},
      {"/", "file"},
      {"C:\\Windows\\evil.exe", "C__Windows_evil.exe"},
      {"con/aux.txt", "_con/_aux.txt"},
      {"bad\x1b[31m/dir\xe2\x80\xae/x.txt", "bad_[31m/dir[U+202E]/x.txt"},
      {"trailing./x.", "trailing/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFilePath(c.name), c.safe) << c.name;
  // Too deep or too long: the outer folders go, the name stays.
  std::string deep;
  // Forty folders, d0 to d39, plus a leaf make 41 parts against a limit of 32 levels. The nine
  // outermost go, leaving 31 slashes with d9 first.
  for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i) + "/";
  const std::string kept = safeFilePath(deep + "leaf.txt");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '/'), 31) << kept;
  EXPECT_TRUE(kept.starts_with("d9/") && kept.ends_with("/d39/leaf.txt")) << kept;
  // Five 250-byte folders plus x.txt total 1250 + 5 + 5 separators = 1260 bytes. Dropping the a's
  // leaves 1000 + 5 + 4 = 1009, within 1024.
  const std::string wide = safeFilePath(std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') +
                                        "/" + std::string(250, 'd') + "/" + std::string(250, 'e') + "/x.txt");
  EXPECT_LE(wide.size(), 1024u);
  EXPECT_TRUE(wide.ends_with(std::string(250, 'e') + "/x.txt")) << wide;
}

// In the first case, "a (2).txt" becomes "a (2) (2).txt" because the renamed "A.TXT" already took
// "a (2).txt" in folded form. ".." and "" both come out as "file", so the second becomes "file
// (2)".
TEST(FileNames, DuplicatesAreNumberedWithoutRegardToCaseOrUnicodeForm) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> distinct;
  } cases[] = {
      {"ASCII case, numbers taken, no extension",
       {"a.txt", "A.TXT", "a.txt", "a (2).txt", ".bashrc", ".bashrc", "noext", "noext", "x\\y", "x\\y", "..", ""},
       {"a.txt", "A (2).TXT", "a (3).txt", "a (2) (2).txt", ".bashrc", ".bashrc (2)", "noext", "noext (2)", "x_y",
        "x_y (2)", "file", "file (2)"}},
      {"precomposed, capital, decomposed",
       {"caf\xc3\xa9.txt", "CAF\xc3\x89.txt", "cafe\xcc\x81.txt", "CAFE\xcc\x81.TXT", "cafe.txt"},
       {"caf\xc3\xa9.txt", "CAF\xc3\x89 (2).txt", "cafe\xcc\x81 (3).txt", "CAFE\xcc\x81 (4).TXT", "cafe.txt"}},
      {"full case folding", {"stra\xc3\x9f" "e.txt", "STRASSE.txt"}, {"stra\xc3\x9f" "e.txt", "STRASSE (2).txt"}},
      {"in folders", {"dir/one.txt", "DIR/One.txt", "dir/two.txt", "Dir\xc3\xa9/one.txt", "dire\xcc\x81/one.txt"},
       {"dir/one.txt", "DIR/One (2).txt", "dir/two.txt", "Dir\xc3\xa9/one.txt", "dire\xcc\x81/one (2).txt"}},
      {"a file where a folder is", {"dir/one.txt", "DIR"}, {"dir/one.txt", "DIR (2)"}},
      {"a folder where a file is", {"dir", "Dir/one.txt", "dir/two.txt"}, {"dir", "one.txt", "two.txt"}},
  };
  // The results depend on order: each name is measured only against those before it.
  for (const auto& c : cases) EXPECT_EQ(distinctNames(c.names), c.distinct) << c.what;
}

// Quotes and backslashes are already '_' after safeFileName. '%' survives it, so the fallback
// turns it into '_' while filename* escapes it as %25.
TEST(FileNames, ContentDispositionOffersTheNameInUtf8AndAHarmlessAsciiFallback) {
  struct Case {
    std::string name;
    std::string header;
  } cases[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf"},
      {"naïve café.txt", "attachment; filename=\"na_ve caf_.txt\"; filename*=UTF-8''na%C3%AFve%20caf%C3%A9.txt"},
      {"日本.txt", "attachment; filename=\"__.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"},
      {"say \"hi\"\\100%.txt",
       "attachment; filename=\"say _hi__100_.txt\"; filename*=UTF-8''say%20_hi__100%25.txt"},
      {"a;b=c'd.txt", "attachment; filename=\"a;b=c'd.txt\"; filename*=UTF-8''a%3Bb%3Dc%27d.txt"},
      {"line\r\nContent-Type: text/html", "attachment; filename=\"line__Content-Type_ text_html\"; "
                                          "filename*=UTF-8''line__Content-Type_%20text_html"},
      {"../../x", "attachment; filename=\".._.._x\"; filename*=UTF-8''.._.._x"},
      {"dir/one.txt", "attachment; filename=\"dir_one.txt\"; filename*=UTF-8''dir_one.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.header) << c.name;
}

// A browser saves into "<name>.crdownload" (or ".part") first, and may add
// " (1)": a name of 245 to 255 bytes fails there, so the offered name is
// at most 200 bytes, cut on a character, its extension kept.
TEST(FileNames, ADownloadsNameLeavesRoomForTheBrowsersTemporaryName) {
  // 84 characters of 3 bytes plus ".jpeg" make 257 bytes. safeFileName cuts the stem to 249 bytes
  // (83 characters, since 250 would split one). The 200-byte limit then leaves 195 bytes for the
  // stem, which is 65 whole characters.
  std::string japanese;
  for (int i = 0; i < 84; ++i) japanese += "\xe6\x97\xa5";  // 84 x U+65E5, 3 bytes each
  struct Case {
    std::string name;
    std::string offered;
  } cases[] = {
      {japanese + ".jpeg", std::string(japanese, 0, 195) + ".jpeg"},
      {std::string(250, 'a') + ".txt", std::string(196, 'a') + ".txt"},
      {std::string(200, 'b'), std::string(200, 'b')},
      {std::string(199, 'c') + "\xc3\xa9", std::string(199, 'c')},
  };
  // The last case has no dot, so nothing is kept as an extension, and the 2-byte é, which would
  // end at byte 201, is dropped whole.
  for (const auto& c : cases) {
    const std::string header = attachmentDisposition(c.name);
    const auto star = header.find("filename*=UTF-8''");
    ASSERT_NE(star, std::string::npos) << header;
    // 17 is the length of filename*=UTF-8''. The rest is percent-decoded back into the offered
    // bytes.
    const std::string offered = platform::percentUnescape(header.substr(star + 17)).value_or("");
    EXPECT_EQ(offered, c.offered) << header;
    EXPECT_LE(offered.size(), 200u);
  }
}

// What the command replaces on disk (characters that show as nothing or
// turn the text around) never reaches a name a browser saves, a ZIP entry's
// name or the name a download offers: each is written out visibly instead.
TEST(FileNames, NoSavedNameHoldsACharacterThatIsNotSeen) {
  struct Case {
    const char* what;
    std::string character;
  } cases[] = {
      {"right-to-left override", "\u202e"}, {"left-to-right isolate", "\u2066"}, {"arabic letter mark", "\u061c"},
      {"zero-width space", "\u200b"},       {"zero-width joiner", "\u200d"},     {"byte order mark", "\ufeff"},
      {"soft hyphen", "\u00ad"},            {"line separator", "\u2028"},        {"paragraph separator", "\u2029"},
      {"a tag character", "\U000e0041"},    {"mongolian vowel separator", "\u180e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each function below gets the same name, with the character in its middle.
    const std::string name = "invoice_" + c.character + "fdp.exe";
    const std::string header = attachmentDisposition(name);
    const auto star = header.find("filename*=UTF-8''");
    ASSERT_NE(star, std::string::npos) << header;
    const std::string saved[] = {
        safeFileName(name),
        safeFilePath("dir" + c.character + "/" + name),
        distinctNames({name, "invoice_fdp.exe"})[0],
        platform::percentUnescape(header.substr(star + 17)).value_or(""),
    };
    for (const auto& offered : saved) {
      // If replaceUnseenCharacters leaves the name unchanged, no unseen character is left. The
      // next two checks make sure the character was written out rather than removed.
      EXPECT_EQ(platform::replaceUnseenCharacters(offered, '_'), offered);
      EXPECT_EQ(offered.find(c.character), std::string::npos) << offered;
      EXPECT_NE(offered.find("[U+"), std::string::npos) << offered << ": shown, not dropped";
    }
  }
}

}  // namespace
}  // namespace fvserver::web
