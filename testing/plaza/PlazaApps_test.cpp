#include "testing/plaza/PlazaApps.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/views/Application.h"

namespace fvtest {
namespace {

// The social network's application takes its login schemes whenever it is
// installed, and the bridge's only at the versions a test sets; both come
// back after the platform's Application is reset, and go with the stand-in.
TEST(PlazaAppTest, LoginSchemesAlwaysBridgeSchemesByVersionAllGoneWithTheApp) {
  auto& application = platform::Application::sharedApplication();
  application.reset();
  TestCertificateAuthority authority;
  GraphService graph{authority};
  const auto reachable = [&] {
    return std::vector<bool>{application.canOpenURL("pzauth://authorize"), application.canOpenURL("PZAUTH2://authorize"),
                             application.canOpenURL("pzapi20131219://dialog/share"),
                             application.canOpenURL("pzapi20130410://dialog/share")};
  };
  {
    PlazaApp plaza(graph);
    EXPECT_EQ(reachable(), (std::vector<bool>{true, true, false, false}));

    plaza.setInstalledVersions({"20131219"});
    EXPECT_EQ(reachable(), (std::vector<bool>{true, true, true, false}));

    application.reset();
    EXPECT_EQ(reachable(), (std::vector<bool>{false, false, false, false}));
    plaza.setInstalledVersions({"20130410"});
    EXPECT_EQ(reachable(), (std::vector<bool>{true, true, false, true}));

    plaza.setInstalledVersions({});
    EXPECT_EQ(reachable(), (std::vector<bool>{true, true, false, false}));
    plaza.setInstalledVersions({"20131219", "20130410"});
  }
  EXPECT_EQ(reachable(), (std::vector<bool>{false, false, false, false}));
  application.reset();
}

}  // namespace
}  // namespace fvtest
