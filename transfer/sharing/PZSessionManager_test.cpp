/*
 * Checks that the basic-information session is made once however many threads ask for it, with its
 * two permissions, and that closing at termination makes no session when none exists but closes
 * one that does. Each test starts from a fresh social client and reset(), and resets at its end,
 * since the session lives on in the process.
 */
#include "transfer/sharing/PZSessionManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

TEST(PZSessionManagerTest, CallersOnManyThreadsShareOneBasicInfoSession) {
  fvtest::ScopedFreshSocialClient fresh;
  // Making a session needs an application id.
  PZSettings::setDefaultAppID(std::string("123"));
  PZSessionManager::reset();

  std::vector<std::shared_ptr<PZSession>> seen(4);
  std::vector<std::function<void()>> roles;
  // Four callers run together, each storing what it got in its own slot.
  for (auto& slot : seen) roles.push_back([&slot] { slot = PZSessionManager::basicInfoSession(); });
  fvtest::runTogether(roles);

  ASSERT_TRUE(seen[0]);
  for (const auto& session : seen) EXPECT_EQ(session, seen[0]);
  EXPECT_EQ(PZSessionManager::basicInfoSession(), seen[0]);
  EXPECT_EQ(PZSessionManager::basicInfoSessionPermission(), (std::vector<std::string>{"basic_info", "email"}));
  EXPECT_EQ(seen[0]->initializedPermissions(), PZSessionManager::basicInfoSessionPermission());
  PZSessionManager::reset();
}

TEST(PZSessionManagerTest, ClosingAtTerminationClosesOnlyASessionAlreadyMade) {
  fvtest::ScopedFreshSocialClient fresh;
  PZSessionManager::reset();
  // No application id: making a session would raise, so closing makes none.
  EXPECT_EQ(fvtest::raised([] { PZSessionManager::closeBasicInfoSession(); }), "");

  PZSettings::setDefaultAppID(std::string("123"));
  auto session = PZSessionManager::basicInfoSession();
  // The session must be open for closing to move it to Closed; its token lasts an hour on the
  // platform clock.
  ASSERT_TRUE(session->openFromAccessTokenData(
      PZAccessTokenData::createTokenFromString("token", PZSessionManager::basicInfoSessionPermission(),
                                               platform::Clock::current()->now().addingSeconds(3600),
                                               PZSessionLoginType::PlazaApplication, std::nullopt),
      nullptr));
  PZSessionManager::closeBasicInfoSession();
  EXPECT_EQ(session->state(), PZSessionState::Closed);
  PZSessionManager::reset();
}

}  // namespace
}  // namespace fv
