#include "engine/KeyText.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(KeyTextTest, TypedAndPastedKeysBecomeTheKeyAndLinksStayWhole) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"236214", "236214"},
      {" 236214\n", "236214"},
      {"236 214", "236214"},
      {"236-214", "236214"},
      {" 2 3 6 - 2 1 4 ", "236214"},
      {"AB12-CD34", "ab12cd34"},
      {"ab12cd34", "ab12cd34"},
      {"http://127.0.0.1:8080/r/AB12-cd34", "http://127.0.0.1:8080/r/AB12-cd34"},
      {"  ferrovane://r/236214 ", "ferrovane://r/236214"},
      {"236_214", "236_214"},
      // Read out and typed on other keyboards: an en dash, a no-break space, full-width digits and letters.
      {"236\u2013214", "236214"},
      {"236\u00a0214", "236214"},
      {"\uff12\uff13\uff16 \uff12\uff11\uff14", "236214"},
      {"\uff21\uff22\uff11\uff12\u2010cd34", "ab12cd34"},
      {"236\u2013214?", "236\u2013214?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedKey(c.text), c.key) << "[" << c.text << "]";
}

}  // namespace
}  // namespace fv
