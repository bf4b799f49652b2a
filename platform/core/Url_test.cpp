#include "platform/core/Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

using Text = std::optional<std::string>;
constexpr std::nullopt_t none = std::nullopt;

TEST(Url, ResolvesReferencesAgainstABase) {
  const Url base = *Url::parse("http://a/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* target;
  } cases[] = {
      // Normal references.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal references.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto target = Url::parse(c.reference, base);
    ASSERT_TRUE(target) << c.reference;
    EXPECT_EQ(target->absoluteString(), c.target) << c.reference;
  }
}

TEST(Url, ResolvesAnApiPathBelowAVersionedBase) {
  auto base = Url::parse("https://ks.example/api/v1/");
  auto target = Url::parse("device/create", *base);
  EXPECT_EQ(target->absoluteString(), "https://ks.example/api/v1/device/create");
  // A base without a path still roots the reference.
  EXPECT_EQ(Url::parse("x", *Url::parse("https://ks.example"))->absoluteString(), "https://ks.example/x");
  // A path that ends up starting with "//" must not read back as a host.
  auto odd = Url::parse("..//g", *Url::parse("x:/a/b"));
  EXPECT_EQ(odd->absoluteString(), "x:/.//g");
  EXPECT_FALSE(Url::parse(odd->absoluteString())->hasAuthority());
}

TEST(Url, ParsesComponentsAndRebuildsTheSameText) {
  struct Case {
    const char* text;
    const char* scheme;
    Text user, password;
    const char* host;
    std::optional<int> port;
    const char* path;
    Text query, fragment;
    const char* rebuilt;  // nullptr: the text itself
  } cases[] = {
      {"https://me:pa%20ss@Files.example:8443/a/b%2Fc;v?k=1&r#top", "https", "me", "pa%20ss",
       "Files.example", 8443, "/a/b%2Fc;v", "k=1&r", "top", nullptr},
      {"http://[2001:db8::7]:8080/x", "http", none, none, "2001:db8::7", 8080, "/x", none, none,
       nullptr},
      {"http://[::1]/", "http", none, none, "::1", none, "/", none, none, nullptr},
      {"http://a/b?", "http", none, none, "a", none, "/b", "", none, nullptr},
      {"http://a/b", "http", none, none, "a", none, "/b", none, none, nullptr},
      {"http://a/b#", "http", none, none, "a", none, "/b", none, "", nullptr},
      {"http://u@a", "http", "u", none, "a", none, "", none, none, nullptr},
      {"http://:p@a:0", "http", "", "p", "a", 0, "", none, none, nullptr},
      {"http://a:/p", "http", none, none, "a", none, "/p", none, none, "http://a/p"},
      {"http://a:0080/", "http", none, none, "a", 80, "/", none, none, "http://a:80/"},
      {"file:///tmp/x.txt", "file", none, none, "", none, "/tmp/x.txt", none, none, nullptr},
      {"mailto:a@b.example", "mailto", none, none, "", none, "a@b.example", none, none, nullptr},
      {"//h.example/p", "", none, none, "h.example", none, "/p", none, none, nullptr},
      {"../x?a=b/c?d", "", none, none, "", none, "../x", "a=b/c?d", none, nullptr},
      {"", "", none, none, "", none, "", none, none, nullptr},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->user(), c.user) << c.text;
    EXPECT_EQ(url->password(), c.password) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
    EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    EXPECT_EQ(url->absoluteString(), c.rebuilt ? c.rebuilt : c.text) << c.text;
  }
  EXPECT_TRUE(Url::parse("file:///x")->hasAuthority());
  EXPECT_FALSE(Url::parse("mailto:x")->hasAuthority());
}

TEST(Url, RefusesTextThatIsNotAUrl) {
  const char* cases[] = {
      "http://a b/",         "http://a/b c",     "http://a/\"q\"",     "http://a/<b>",
      "http://a/b|c",        "http://a/{x}",     "http://a/\\b",       "http://a/\x01",
      "http://a/\xC3\xA9",   "http://a/%zz",     "http://a/%4",        "http://a/%",
      "http://a/#x#y",       "http://a/[x]",     "http://a:99999/",    "http://a:65536/",
      "http://a:8x/",        "http://a:-1/",     "http://[::1/",       "http://[zz::1]/",
      "http://[::1]x/",      "http://[a.b]/",    "http://a@b@c/",      "1http://a/",
      ":x",
      "a%20b:c",  // a colon in a first segment that is no scheme
  };
  for (const char* text : cases) {
    EXPECT_FALSE(Url::parse(text)) << text;
    EXPECT_FALSE(Url::isValid(text)) << text;
  }
  EXPECT_TRUE(Url::isValid("http://a:65535/"));
}

TEST(Url, RawBracketsAreTakenInQueriesAndFragmentsOnlyAndWrittenOutEscaped) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    Text query, fragment;
  } cases[] = {
      {"pzconnect://success?request=7&to[0]=100002&to[1]=100003",
       "pzconnect://success?request=7&to%5B0%5D=100002&to%5B1%5D=100003", "request=7&to%5B0%5D=100002&to%5B1%5D=100003",
       none},
      {"https://a/p?ids=[1,2]#s[2]", "https://a/p?ids=%5B1,2%5D#s%5B2%5D", "ids=%5B1,2%5D", "s%5B2%5D"},
      {"?][", "?%5D%5B", "%5D%5B", none},
      {"https://a/p?to%5B0%5D=1", "https://a/p?to%5B0%5D=1", "to%5B0%5D=1", none},
      {"http://[::1]:80/?a[0]=1", "http://[::1]:80/?a%5B0%5D=1", "a%5B0%5D=1", none},
      // Where a bracket has no place.
      {"http://a/p[0]?x=1", nullptr, none, none},
      {"http://a/p]", nullptr, none, none},
      {"http://a[0]/", nullptr, none, none},
      {"http://u[0]@a/", nullptr, none, none},
      {"http://[::1]]/", nullptr, none, none},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    if (!c.written) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->absoluteString(), c.written) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
    EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    EXPECT_EQ(Url::parse(url->absoluteString()), url) << c.text;
  }
  // A redirect's target resolves with its query read as sent.
  auto target = Url::parse("/done?to[0]=100002", *Url::parse("https://m.example/dialog/apprequests?x=1"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->absoluteString(), "https://m.example/done?to%5B0%5D=100002");
  EXPECT_EQ(parseQuery(*target->query()), (std::vector<QueryItem>{{"to[0]", "100002"}}));
}

TEST(Url, FileUrlsCarryAnEscapedPathAndGiveItBack) {
  Url url = Url::fileUrl("/tmp/in box/r#1%.tar.gz");
  EXPECT_EQ(url.absoluteString(), "file:///tmp/in%20box/r%231%25.tar.gz");
  EXPECT_TRUE(url.isFileUrl());
  EXPECT_EQ(url.host(), "");
  EXPECT_EQ(url.filePath(), "/tmp/in box/r#1%.tar.gz");
  EXPECT_EQ(url.lastPathComponent(), "r#1%.tar.gz");
  EXPECT_EQ(url.pathExtension(), "gz");
  EXPECT_EQ(Url::parse(url.absoluteString()), url);

  EXPECT_TRUE(Url::parse("FILE://localhost/x")->isFileUrl());
  EXPECT_FALSE(Url::parse("https://a/x")->isFileUrl());
  EXPECT_EQ(Url::fileUrl("rel/x").filePath().front(), '/');
}

TEST(Url, EffectivePortIsTheOwnOrTheSchemesDefault) {
  const std::pair<const char*, int> cases[] = {
      {"http://a/", 80}, {"HTTPS://a/", 443}, {"http://a:8080/", 8080}, {"https://a:80/", 80},
      {"ftp://a/", 0},   {"relative", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(Url::parse(text)->effectivePort(), port) << text;
}

TEST(Url, LastPathComponentAndExtension) {
  struct Case {
    const char* text;
    const char* last;
    const char* extension;
  } cases[] = {
      {"http://a/b/c.d.txt", "c.d.txt", "txt"}, {"http://a/b/dir/", "dir", ""},
      {"http://a/", "/", ""},                    {"http://a", "", ""},
      {"http://a/x/.profile", ".profile", ""},   {"http://a/caf%C3%A9.jpg?x.y", "café.jpg", "jpg"},
      {"name.", "name.", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    EXPECT_EQ(url->lastPathComponent(), c.last) << c.text;
    EXPECT_EQ(url->pathExtension(), c.extension) << c.text;
  }
}

TEST(PercentEscape, KeepsUnreservedAndEscapesTheRestAsAsked) {
  struct Case {
    const char* text;
    std::string_view extra;
    const char* escaped;
  } cases[] = {
      {"AZaz09-._~", kAllReservedCharacters, "AZaz09-._~"},
      {"!*'();:@&=+$,/?%#[]\" ", kAllReservedCharacters,
       "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%22%20"},
      {"key 12/\xC3\xA4", kAllReservedCharacters, "key%2012%2F%C3%A4"},
      {"a/b?c=d&e", "", "a/b?c=d&e"},
      {"a/b?c", "/", "a%2Fb?c"},
      {"100% <{|}>\\^`\n", "", "100%25%20%3C%7B%7C%7D%3E%5C%5E%60%0A"},
      {"", kAllReservedCharacters, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEscape(c.text, c.extra), c.escaped) << c.text;
}

TEST(PercentEscape, UnescapesWellFormedTextAndReportsTheRest) {
  struct Case {
    const char* text;
    Unescaped as;
    Text result;
  } cases[] = {
      {"a%20b%2fc", Unescaped::Text, "a b/c"},
      {"caf%C3%a9", Unescaped::Text, "caf\xC3\xA9"},
      {"a+b", Unescaped::Text, "a+b"},
      {"plain", Unescaped::Text, "plain"},
      {"%", Unescaped::Text, none},
      {"%2", Unescaped::Text, none},
      {"a%2g", Unescaped::Bytes, none},
      {"%%41", Unescaped::Bytes, none},
      {"%FF", Unescaped::Text, none},
      {"%FF%00", Unescaped::Bytes, std::string("\xFF\0", 2)},
      {"%C3", Unescaped::Text, none},            // cut short
      {"%C0%AF", Unescaped::Text, none},         // overlong '/'
      {"%ED%A0%80", Unescaped::Text, none},      // surrogate
      {"%F4%90%80%80", Unescaped::Text, none},   // past the last code point
      {"%F0%9F%93%81", Unescaped::Text, "\xF0\x9F\x93\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentUnescape(c.text, c.as), c.result) << c.text;

  std::string all;
  for (int b = 1; b < 128; ++b) all += static_cast<char>(b);
  all += "\xE2\x82\xAC";
  EXPECT_EQ(percentUnescape(percentEscape(all, kAllReservedCharacters)), all);
}

TEST(Query, ParsesPairsInOrder) {
  using Items = std::vector<QueryItem>;
  struct Case {
    const char* query;
    QueryEncoding encoding;
    std::optional<Items> items;
  } cases[] = {
      {"b=2&a=x%20y&flag&empty=", QueryEncoding::Plain,
       Items{{"b", "2"}, {"a", "x y"}, {"flag", none}, {"empty", ""}}},
      {"q=a+b%2Bc", QueryEncoding::Form, Items{{"q", "a b+c"}}},
      {"q=a+b%2Bc", QueryEncoding::Plain, Items{{"q", "a+b+c"}}},
      {"a=b=c&&=v&", QueryEncoding::Plain, Items{{"a", "b=c"}, {"", "v"}}},
      {"", QueryEncoding::Plain, Items{}},
      {"ok=1&bad=%zz", QueryEncoding::Plain, none},
      {"n%FF=1", QueryEncoding::Form, none},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.query, c.encoding), c.items) << c.query;
}

TEST(Query, BuildsTextThatParsesBackToThePairs) {
  std::vector<QueryItem> items{{"name", "J\xC3\xBCrgen & co=1+1 #x"}, {"flag", none}, {"e", ""}};
  EXPECT_EQ(buildQuery(items, QueryEncoding::Form), "name=J%C3%BCrgen+%26+co%3D1%2B1+%23x&flag&e=");
  EXPECT_EQ(buildQuery(items), "name=J%C3%BCrgen%20%26%20co%3D1%2B1%20%23x&flag&e=");
  for (auto encoding : {QueryEncoding::Plain, QueryEncoding::Form}) {
    std::string query = buildQuery(items, encoding);
    EXPECT_EQ(parseQuery(query, encoding), items);
    EXPECT_EQ(Url::parse("http://a/?" + query)->query(), query);
  }
}

}  // namespace
}  // namespace platform
