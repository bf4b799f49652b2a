#include "platform/core/Strings.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Strings, TrimRemovesSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x"},  // no-break space, ideographic space, line separator
      {" \n ", ""},
      {"\xc3\xa9 ", "\xc3\xa9"},  // a letter whose last byte looks like nothing special
      {"\xa0x", "\xa0x"},         // a stray continuation byte is not space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(Strings, SplitJoinReplace) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b::", "::"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(split("abc", ""), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(join(split("x/y/z", "/"), "/"), "x/y/z");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("$$N$$ of $$N$$", "$$N$$", "3"), "3 of 3");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

TEST(Strings, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(equalsIgnoringCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalsIgnoringCase("ab", "abc"));
  EXPECT_TRUE(compareIgnoringCase("apple", "Banana") < 0);
  EXPECT_TRUE(compareIgnoringCase("b", "A") > 0);
  EXPECT_TRUE(compareIgnoringCase("ab", "AB") == 0);
  EXPECT_TRUE(compareIgnoringCase("ab", "abc") < 0);
  EXPECT_EQ(toLowerAscii("MiXeD \xc3\x89"), "mixed \xc3\x89");
  EXPECT_EQ(toUpperAscii("MiXeD 1"), "MIXED 1");
}

TEST(Strings, Utf8ValidationAndUtf16Conversion) {
  struct Case {
    const char* utf8;
    bool valid;
    std::size_t utf16;
    std::size_t firstSequence;  // bytes of the first sequence, 0 when not one
  } cases[] = {
      {"abc", true, 3, 1},
      {"\xc3\xa9", true, 1, 2},
      {"\xe2\x82\xac", true, 1, 3},
      {"\xf0\x9f\x98\x80", true, 2, 4},  // outside the BMP: a surrogate pair
      {"\xc0\xaf", false, 2, 0},         // overlong
      {"\xed\xa0\x80", false, 3, 0},     // encoded surrogate
      {"\xf4\x90\x80\x80", false, 4, 0}, // above U+10FFFF
      {"\xe2\x82", false, 2, 0},         // cut off
      {"\x80", false, 1, 0},
      {"", true, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.utf8), c.valid) << c.utf8;
    EXPECT_EQ(utf8SequenceLength(c.utf8), c.firstSequence) << c.utf8;
    EXPECT_EQ(utf16Length(c.utf8), c.utf16) << c.utf8;
    // Repaired text is valid, keeps valid text as it is and has one U+FFFD
    // per malformed byte.
    const std::string repaired = toValidUtf8(c.utf8);
    EXPECT_TRUE(isValidUtf8(repaired)) << c.utf8;
    EXPECT_EQ(utf16Length(repaired), c.utf16) << c.utf8;
    if (c.valid) {
      EXPECT_EQ(repaired, c.utf8);
    }
    auto u16 = utf8ToUtf16(c.utf8);
    EXPECT_EQ(u16.has_value(), c.valid);
    if (u16) {
      EXPECT_EQ(u16->size(), c.utf16);
      EXPECT_EQ(utf16ToUtf8(*u16), c.utf8);
    }
  }
  EXPECT_EQ(utf16ToUtf8(u"a\xD800"), "a\xef\xbf\xbd");
}

// The check passes over plain ASCII in blocks of 32, 16 and 8 bytes: a
// character or a fault at any place in or across a block is still seen.
TEST(Strings, Utf8ValidationFindsEveryByteOfABlockWherever) {
  struct Case {
    std::string piece;
    bool valid;
  } cases[] = {
      {"\xc3\xa9", true},          {"\xe6\x97\xa5\xe6\x9c\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},              {"\xe2\x82", false},           {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},      {"\xff", false},                {"\xc3\xa9\x80", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 70; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{40}}) {
        const std::string text = std::string(before, 'a') + c.piece + std::string(after, 'b');
        EXPECT_EQ(isValidUtf8(text), c.valid) << before << " + " << after;
      }
    }
  }
}

TEST(StringsTest, Utf16PrefixNeverSplitsACharacter) {
  const std::string pair = "\xf0\x9f\x98\x80";  // one character, two units
  struct Case {
    std::string text;
    std::size_t maxUnits;
    std::string expected;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"a" + pair, 2, "a"},
      {"a" + pair, 3, "a" + pair},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},
      {"a\xff" "b", 2, "a\xff"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16Prefix(c.text, c.maxUnits), c.expected);
  }
}

TEST(Strings, LossyUtf16ConversionMapsEveryUnitBackToItsByte) {
  // a, e-acute (2 bytes), a stray byte, a pair outside the BMP (4 bytes), z.
  const std::string text = "a\xc3\xa9\x80\xf0\x9f\x98\x80z";
  std::vector<std::size_t> offsets;
  const std::u16string u16 = utf8ToUtf16Lossy(text, &offsets);
  EXPECT_EQ(u16, u"a\u00e9\ufffd\U0001F600z");
  EXPECT_EQ(u16.size(), utf16Length(text));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 4, 4, 8, 9}));
  EXPECT_EQ(utf8ToUtf16Lossy(""), u"");
}

TEST(Strings, Utf8PrefixNeverEndsInsideASequence) {
  const std::string text = "ab\xc3\xa9\xf0\x9f\x98\x80";  // a b e-acute, an emoji
  EXPECT_EQ(utf8Prefix(text, 100), text);
  EXPECT_EQ(utf8Prefix(text, 3), "ab");
  EXPECT_EQ(utf8Prefix(text, 4), "ab\xc3\xa9");
  EXPECT_EQ(utf8Prefix(text, 7), "ab\xc3\xa9");
  EXPECT_EQ(utf8Prefix(text, 0), "");
}

TEST(Strings, PrecomposedFormJoinsCombiningMarksAndLeavesOtherTextAlone) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"e and a combining acute", "Cafe\xcc\x81.txt", "Caf\xc3\xa9.txt"},
      {"already precomposed", "Caf\xc3\xa9.txt", "Caf\xc3\xa9.txt"},
      {"Hangul jamo", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c"},
      {"ASCII", "Docs/a.txt", "Docs/a.txt"},
      {"empty", "", ""},
      // Not UTF-8: kept byte for byte, so a name read from disk still names its file.
      {"malformed", "a\xff" "e\xcc\x81", "a\xff" "e\xcc\x81"},
      {"a NUL inside", std::string("e\xcc\x81\0x", 5), std::string("\xc3\xa9\0x", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toPrecomposed(c.text), c.want) << c.what;
  }
}

TEST(Strings, ControlCharactersAreEscapedForATerminalOrReplacedForAFileName) {
  struct Case {
    std::string text;
    std::string escaped;
    std::string replaced;
  } cases[] = {
      {"plain \xc3\xa9t\xc3\xa9.txt", "plain \xc3\xa9t\xc3\xa9.txt", "plain \xc3\xa9t\xc3\xa9.txt"},
      {"x\nsaved: /etc/passwd", "x\\nsaved: /etc/passwd", "x_saved: /etc/passwd"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "_[31mred_[0m"},
      {"tab\there\r", "tab\\there\\r", "tab_here_"},
      {"del\x7f", "del\\x7f", "del_"},
      {"c1 \xc2\x9b" "2J", "c1 \\u009b2J", "c1 _2J"},
      {"back\\slash", "back\\\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapeControlCharacters(c.text), c.escaped);
    EXPECT_EQ(replaceControlCharacters(c.text, '_'), c.replaced);
  }
}

TEST(Strings, MarksThatTurnTextAroundAreEscapedForATerminalTooButNotTheirNeighbours) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"photo\u202etxt.exe", "photo\\u202etxt.exe"},
      {"\u200e\u200f\u202a\u202b\u202c\u202d", "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"arabic \u061c mark", "arabic \\u061c mark"},
      // Unseen too: zero-width ones, the soft hyphen, a byte-order mark, a
      // line separator, a tag, a deprecated format character.
      {"a\u200bb\u200dc\u00add\ufeffe\u2028f\U000e0041g\u206a",
       "a\\u200bb\\u200dc\\u00add\\ufeffe\\u2028f\\ue0041g\\u206a"},
      // Neighbours in the same blocks are text: a dash, a space, an ellipsis.
      {"\u2010 \u202f \u2026 \u2065 \u061b", "\u2010 \u202f \u2026 \u2065 \u061b"},
      {"line\nbreak\u202e", "line\\nbreak\\u202e"},
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapeForTerminal(c.text), c.escaped);
  }
}

TEST(Strings, NamesCompareAcrossFormAndCaseAndTypedCodesAcrossKeyboards) {
  struct Fold {
    std::string a, b;
    bool same;
  } folds[] = {
      {"\xc3\xa9.txt", "\xc3\x89.txt", true},      // é, É
      {"\xc3\xa9.txt", "e\xcc\x81.txt", true},     // é, e + combining acute
      {"E\xcc\x81.TXT", "\xc3\xa9.txt", true},     // É decomposed, in capitals
      {"stra\xc3\x9f" "e", "STRASSE", true},       // full folding: ß is ss
      {"Notes.TXT", "notes.txt", true},
      {"e.txt", "\xc3\xa9.txt", false},
      {"\xef\xac\x81le", "file", true},            // full folding: a ligature folds to its letters
      {"\xe2\x84\xab", "\xc3\xa5", true},               // the angstrom sign is a with a ring
  };
  for (const auto& f : folds) {
    SCOPED_TRACE(f.a + " | " + f.b);
    EXPECT_EQ(foldedForComparison(f.a) == foldedForComparison(f.b), f.same);
  }
  struct Typed {
    std::string text;
    std::optional<std::string> kept;
  } typed[] = {
      {"236 214", "236214"},
      {"236\xe2\x80\x93" "214", "236214"},                                    // en dash
      {"236\xc2\xa0" "214", "236214"},                                        // no-break space
      {"\xef\xbc\x92\xef\xbc\x93\xef\xbc\x96 214", "236214"},                 // full-width digits
      {"ab\xe3\x80\x80" "CD\xe2\x80\x94" "12\t34", "abCD1234"},               // ideographic space, em dash
      {"\xef\xbc\xa1\xef\xbd\x82", "Ab"},                                     // full-width letters
      {"https://server/r/236214", std::nullopt},
      {"Ana 2!", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"bad \xff", std::nullopt},
  };
  for (const auto& t : typed) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(lettersAndDigitsOfTypedCode(t.text), t.kept);
  }
}

TEST(Strings, CharactersThatShowAsNothingAreShownEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"notes\u200b.txt", "notes[U+200B].txt"},
      {"photo\u202egpj.exe", "photo[U+202E]gpj.exe"},
      {"\u200c\u200d\u2060\ufeff\u00ad", "[U+200C][U+200D][U+2060][U+FEFF][U+00AD]"},
      {"a\u2028b\u2029c", "a[U+2028]b[U+2029]c"},
      {"hangul\u3164filler", "hangul[U+3164]filler"},
      {"tag\U000E0041", "tag[U+E0041]"},
      // Text stays text: accents, a variation selector after its character, spaces, other scripts.
      {"caf\xc3\xa9 \u2764\ufe0f \u00a0\u65e5\u672c", "caf\xc3\xa9 \u2764\ufe0f \u00a0\u65e5\u672c"},
      {"cut \xe2\x80", "cut \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(withInvisibleCharactersShown(c.text), c.shown);
  }
}

TEST(Strings, ANameFromOutsideKeepsItsTextAndLosesWhatHidesOrTurnsIt) {
  struct Case {
    std::string text;
    std::string replaced;
  } cases[] = {
      // Shown raw, this reads "invoice_exe.pdf".
      {"invoice_\u202efdp.exe", "invoice__fdp.exe"},
      {"\u2066a\u2069 \u200e\u200f \u061c", "_a_ __ _"},
      {"zero\u200bwidth\u200c\u200d\u2060\ufeff", "zero_width____"},
      {"soft\u00adhyphen", "soft_hyphen"},
      {"line\u2028paragraph\u2029", "line_paragraph_"},
      {"tag\U000e0041", "tag_"},
      {"x\nsaved: forged\x1b[2J\xc2\x9b", "x_saved: forged_[2J_"},
      // Text of every script stays as it is, spaces of every width too.
      {"Caf\u00e9 menu \u2014 \u00e9t\u00e9 2014.dat", "Caf\u00e9 menu \u2014 \u00e9t\u00e9 2014.dat"},
      {"\ud55c\uae00 \u0627\u0644\u0639\u0631\u0628\u064a\u0629 \u05e2\u05d1\u05e8\u05d9\u05ea.txt",
       "\ud55c\uae00 \u0627\u0644\u0639\u0631\u0628\u064a\u0629 \u05e2\u05d1\u05e8\u05d9\u05ea.txt"},
      {"nbsp\u00a0thin\u2009ideographic\u3000\U0001f600", "nbsp\u00a0thin\u2009ideographic\u3000\U0001f600"},
      // Bytes that are no UTF-8 are left to the file system, as they came.
      {"cut \xe2\x80 \xff", "cut \xe2\x80 \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeForTerminal(c.text));
    EXPECT_EQ(replaceUnseenCharacters(c.text, '_'), c.replaced);
  }
}

TEST(Strings, NumberParsingReportsFailure) {
  struct IntCase {
    const char* in;
    std::optional<std::int64_t> want;
  } ints[] = {{"42", 42}, {"-7", -7}, {"+7", 7}, {"9223372036854775807", INT64_MAX},
              {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
              {"1x", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;

  struct DoubleCase {
    const char* in;
    std::optional<double> want;
  } doubles[] = {{"2.5", 2.5}, {"-1e3", -1000}, {"+.5", 0.5}, {"7", 7}, {"1e400", std::nullopt},
                 {"nan", std::nullopt}, {"inf", std::nullopt}, {"1.5 ", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : doubles) EXPECT_EQ(parseDouble(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace platform
