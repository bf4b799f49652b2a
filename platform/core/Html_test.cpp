#include "platform/core/Html.h"

#include <gtest/gtest.h>

namespace {

// Text from outside (a sender's file name, a key, a URL in a log) put into
// an element or an attribute of either quote cannot close it or start
// markup; everything else, UTF-8 and control bytes included, passes as it is.
TEST(Html, TextCannotLeaveItsElementOrAttribute) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"' onfocus='x", "&#39; onfocus=&#39;x"},
      {"a&amp;b", "a&amp;amp;b"},
      {"na\xc3\xafve \xe2\x80\xae.txt", "na\xc3\xafve \xe2\x80\xae.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::htmlEscaped(c.text), c.escaped) << c.text;
  EXPECT_EQ(platform::htmlEscaped(std::string_view("a\0<b", 4)), std::string("a\0&lt;b", 7)) << "a NUL does not end it";
}

}  // namespace
