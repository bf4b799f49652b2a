/*
 * Checks the font and text-measurement functions in Font.h: name mapping, metrics that scale with
 * size, whole-point rounding, wrapping and truncation within a constraint, line counts, caret
 * placement, malformed, literal and oversized input, and measurement from several threads. Many
 * expectations compare one call against another rather than against constants, so they hold
 * whatever the exact glyph widths are. Each test builds its own fonts through the static
 * factories. No state is shared between tests; the thread test shares only an atomic counter.
 */
#include "platform/ui/drawing/Font.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace platform {
namespace {

// A known name is reported back exactly as it was asked for, not as the face that draws it. An
// unknown or empty name yields nullopt, never a fallback font.
TEST(FontTest, PlatformNamesMapToTheBundledFaces) {
  struct Case {
    const char* name;
    bool known;
    bool bold;
  } cases[] = {
      {"Helvetica", true, false},          {"Helvetica-Bold", true, true},
      {"HelveticaNeue-Bold", true, true},  {"HelveticaNeue", true, false},
      {"Helvetica Neue", true, false},     {"Comic Sans", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto font = Font::named(c.name, 14);
    ASSERT_EQ(font.has_value(), c.known);
    if (font) {
      EXPECT_EQ(font->isBold(), c.bold);
      EXPECT_EQ(font->pointSize(), 14);
      EXPECT_EQ(font->fontName(), c.name);
    }
  }
  // The bold system font describes itself under the platform's bold family name, followed by its
  // point size.
  EXPECT_EQ(Font::boldSystemFont(16).description(), "Helvetica-Bold 16pt");
}

TEST(FontTest, MetricsFollowTheSize) {
  const Font font = Font::systemFont(20);
  // At 20 points, 0.905 em is 18.1 and 0.212 em is 4.24 below the baseline, hence negative; 0.2
  // leaves room for rounding in the face's units.
  EXPECT_NEAR(font.ascender(), 18.1, 0.2);   // Liberation Sans: 0.905 em
  EXPECT_NEAR(font.descender(), -4.2, 0.2);  // 0.212 em
  // There is no extra leading: the line height is exactly the ascender minus the (negative)
  // descender.
  EXPECT_NEAR(font.lineHeight(), font.ascender() - font.descender(), 1e-9);
  // Doubling the size doubles the line height, within a small tolerance.
  EXPECT_NEAR(Font::systemFont(40).lineHeight(), 2 * font.lineHeight(), 0.05);
}

// The height follows the same rounding: 17 × (0.905 + 0.212) = 18.99, measured as the whole point
// 19.
TEST(FontTest, TextIsMeasuredInWholePointsWithHelveticaWidths) {
  // H e l l o are 0.722 + 0.556 + 0.222 + 0.222 + 0.556 em wide in
  // Helvetica and in the face that stands in for it: 38.7 points at 17.
  EXPECT_EQ(textSize("Hello", Font::systemFont(17)), (Size{39, 19}));
  // Empty text measures zero in both dimensions, not one line high.
  EXPECT_EQ(textSize("", Font::systemFont(17)), (Size{}));
  EXPECT_GT(textSize("Hello", Font::boldSystemFont(17)).width, textSize("Hello", Font::systemFont(17)).width);
  // One line: a line break counts as a space.
  EXPECT_EQ(textSize("two\nlines", Font::systemFont(17)), textSize("two lines", Font::systemFont(17)));
}

TEST(FontTest, WrappedTextKeepsToTheWidthAndTheLinesThatFit) {
  const Font font = Font::systemFont(17);
  const std::string text = "The quick brown fox jumps over the lazy dog again and again";
  const Size one = textSize(text, font);
  const Size wrapped = textSize(text, font, Size{100, 0}, LineBreakMode::WordWrap);
  EXPECT_LE(wrapped.width, 100);
  // Lines of at most 100 points force this sentence onto at least four lines of 19 points each.
  EXPECT_GE(wrapped.height, 4 * 19);
  // Wrapped heights are whole points, like single-line ones.
  EXPECT_EQ(std::fmod(wrapped.height, 1.0), 0.0);
  // A height of two line heights keeps two lines; the rest is cut and the second line ends with an
  // ellipsis.
  const Size twoLines = textSize(text, font, Size{100, 2 * font.lineHeight()}, LineBreakMode::TruncatingTail);
  EXPECT_NEAR(twoLines.height, 2 * font.lineHeight(), 1);
  // At 1000 points the sentence fits on one line, so its height stays below 21 and its width
  // equals the single-line width.
  EXPECT_LT(textSize(text, font, Size{1000, 0}, LineBreakMode::WordWrap).height, 21);
  EXPECT_EQ(textSize(text, font, Size{1000, 0}, LineBreakMode::WordWrap).width, one.width);
  // A word longer than the width is broken, not left to overflow.
  EXPECT_LE(textSize("Supercalifragilisticexpialidocious", font, Size{60, 0}, LineBreakMode::WordWrap).width, 60);
}

// With the height of one line, every mode keeps a single line no wider than the width. When the
// width exceeds the text's own, no mode shortens or widens it, so the result is `full`.
TEST(FontTest, TruncatingAndClippingKeepOneLineWithinTheWidth) {
  const Font font = Font::systemFont(17);
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const double full = textSize(text, font).width;
  const Size oneLine{0, font.lineHeight()};
  struct Case {
    LineBreakMode mode;
    double width;
    double atLeast, atMost;  // measured width
  } cases[] = {
      {LineBreakMode::TruncatingTail, 100, 80, 100},   {LineBreakMode::TruncatingHead, 100, 80, 100},
      {LineBreakMode::TruncatingMiddle, 100, 80, 100}, {LineBreakMode::Clip, 100, 60, 100},
      {LineBreakMode::WordWrap, 100, 60, 100},         {LineBreakMode::CharWrap, 100, 80, 100},
      {LineBreakMode::TruncatingTail, 30, 10, 30},     {LineBreakMode::TruncatingTail, 1000, full, full},
      {LineBreakMode::Clip, 1000, full, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " in " << c.width);
    // The height constraint of one line makes the wrapping modes keep only their first line.
    const Size measured = textSize(text, font, Size{c.width, oneLine.height}, c.mode);
    EXPECT_GE(measured.width, c.atLeast);
    EXPECT_LE(measured.width, c.atMost);
    EXPECT_NEAR(measured.height, font.lineHeight(), 1);
    EXPECT_EQ(textLineCount(text, font, Size{c.width, oneLine.height}, c.mode), 1);
  }
}

TEST(FontTest, LineCountsFollowTheWidthAndHeight) {
  const Font font = Font::systemFont(17);
  const std::string text = "The quick brown fox jumps over the lazy dog";
  // No text means no lines, even though a caret would still be one line tall.
  EXPECT_EQ(textLineCount("", font, Size{100, 0}, LineBreakMode::WordWrap), 0);
  EXPECT_EQ(textLineCount(text, font, Size{1000, 0}, LineBreakMode::WordWrap), 1);
  // The count agrees with the wrapped height divided by the line height, rounded, so both come
  // from the same layout.
  EXPECT_EQ(textLineCount(text, font, Size{100, 0}, LineBreakMode::WordWrap),
            static_cast<int>(std::lround(textSize(text, font, Size{100, 0}, LineBreakMode::WordWrap).height /
                                         font.lineHeight())));
  EXPECT_EQ(textLineCount(text, font, Size{100, 2 * font.lineHeight()}, LineBreakMode::TruncatingTail), 2);
  // A zero constraint is unbounded both ways, so only the two line breaks split the text: three
  // lines.
  EXPECT_EQ(textLineCount("a\nb\nc", font, Size{}, LineBreakMode::WordWrap), 3);
}

TEST(FontTest, CaretsFollowTheTextAndStopAtItsEnd) {
  const Font font = Font::systemFont(17);
  // Position 0 sits at the text's left edge.
  EXPECT_EQ(textCaretRect("Hello", font, 0, 0).minX(), 0);
  // The caret after the last character is within a point of the measured width, which is rounded
  // to a whole point.
  EXPECT_NEAR(textCaretRect("Hello", font, 0, 5).minX(), textSize("Hello", font).width, 1);
  EXPECT_LT(textCaretRect("Hello", font, 0, 2).minX(), textCaretRect("Hello", font, 0, 3).minX());
  // Beyond the end: the end, also for an empty text.
  EXPECT_EQ(textCaretRect("Hello", font, 0, 50), textCaretRect("Hello", font, 0, 5));
  EXPECT_EQ(textCaretRect("", font, 0, 2), textCaretRect("", font, 0, 0));
  // Even empty text has a caret one line tall: more than 15 points at size 17.
  EXPECT_GT(textCaretRect("", font, 0, 2).height(), 15);
  // Positions count UTF-16 units: the emoji is two.
  const std::string emoji = "a\xf0\x9f\x98\x80" "b";
  // Position 1 is before the emoji, 3 after its two units and 4 after the b; each caret lies
  // further right than the one before.
  EXPECT_LT(textCaretRect(emoji, font, 0, 1).minX(), textCaretRect(emoji, font, 0, 3).minX());
  EXPECT_LT(textCaretRect(emoji, font, 0, 3).minX(), textCaretRect(emoji, font, 0, 4).minX());
  // A wrapped text's caret moves down a line.
  EXPECT_GT(textCaretRect("one two three four five", font, 60, 20).minY(), font.lineHeight() - 1);
}

TEST(FontTest, OutsideTextIsMeasuredRepairedLiterallyAndBounded) {
  const Font font = Font::systemFont(14);
  // Malformed bytes measure as U+FFFD; markup is text like any other.
  EXPECT_EQ(textSize("a\xff", font), textSize("a\xef\xbf\xbd", font));
  // Tags are measured as their own characters, so the text is wider than the x alone.
  EXPECT_GT(textSize("<b>x</b>", font).width, textSize("x", font).width);
  // The explicit length 3 keeps the NUL byte in the view; it measures as a space.
  EXPECT_EQ(textSize(std::string("a\0b", 3), font), textSize("a b", font));
  // Korean and symbols come from the fallback faces.
  EXPECT_GT(textSize("\xed\x95\x9c\xea\xb8\x80", font).width, 20);  // 한글
  EXPECT_GT(textSize("\xe2\x9c\x93", font).width, 5);               // check mark
  // Ten megabytes measure as the first kMaxLaidOutTextBytes would.
  const std::string huge(10 * 1024 * 1024, 'w');
  // Both sides are laid out from the same first kMaxLaidOutTextBytes of 'w', so the rest of the
  // ten megabytes changes nothing.
  EXPECT_EQ(textSize(huge, font), textSize(huge.substr(0, kMaxLaidOutTextBytes), font));
}

// Four threads measure 50 times each and count every result that differs from the main thread's;
// the atomic counter is the only value they write.
TEST(FontTest, MeasurementIsSafeFromSeveralThreads) {
  const Size expected = textSize("Parallel", Font::systemFont(15));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (textSize("Parallel", Font::systemFont(15)) != expected) ++mismatches;
    });
  }
  // Every thread is joined before the counter is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace platform
