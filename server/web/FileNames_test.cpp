#include "server/web/FileNames.h"

#include <gtest/gtest.h>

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
      {"photo\xe2\x80\xaegpj.exe", "photo_gpj.exe"},  // U+202E would show it as "photoexe.jpg"
      {"isolate\xe2\x81\xa6x.txt", "isolate_x.txt"},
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
    if (!c.safe.empty()) {
      EXPECT_EQ(safe, c.safe);
    }
    EXPECT_LE(safe.size(), 255u);
    EXPECT_FALSE(safe.empty());
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find('\\'), std::string::npos);
    EXPECT_NE(safe, "..");
    for (unsigned char byte : safe) EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << int(byte);
  }
}

TEST(FileNames, DuplicatesAreNumberedWithoutRegardToCase) {
  const std::vector<std::string> names = distinctNames(
      {"a.txt", "A.TXT", "a.txt", "a (2).txt", ".bashrc", ".bashrc", "noext", "noext", "x/y", "x\\y", "..", ""});
  const std::vector<std::string> expected{"a.txt",       "A (2).TXT", "a (3).txt", "a (2) (2).txt",
                                          ".bashrc",     ".bashrc (2)", "noext",   "noext (2)",
                                          "x_y",         "x_y (2)",   "file",      "file (2)"};
  EXPECT_EQ(names, expected);
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.header) << c.name;
}

}  // namespace
}  // namespace fvserver::web
