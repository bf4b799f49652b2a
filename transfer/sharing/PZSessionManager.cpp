#include "transfer/sharing/PZSessionManager.h"

#include "platform/core/Mutex.h"


namespace fv {

namespace {

// Never destroyed: the social client's threads may still reach the session
// while the process runs its static destructors.
struct SessionManagerState {
  platform::Mutex mutex;
  std::shared_ptr<PZSession> session GUARDED_BY(mutex);
};

SessionManagerState& sessionManagerState() {
  static auto* state = new SessionManagerState();
  return *state;
}

}  // namespace

const std::vector<std::string>& PZSessionManager::basicInfoSessionPermission() {
  static const auto* permissions = new std::vector<std::string>{"basic_info", "email"};
  return *permissions;
}

std::shared_ptr<PZSession> PZSessionManager::basicInfoSession() {
  auto& state = sessionManagerState();
  platform::MutexLock lock(state.mutex);
  if (!state.session) state.session = PZSession::createWithPermissions(basicInfoSessionPermission());
  return state.session;
}

void PZSessionManager::closeBasicInfoSession() {
  std::shared_ptr<PZSession> session;
  {
    auto& state = sessionManagerState();
    platform::MutexLock lock(state.mutex);
    session = state.session;
  }
  // Outside the lock: closing tells observers, who may ask for the session.
  if (session) session->close();
}

void PZSessionManager::reset() {
  auto& state = sessionManagerState();
  platform::MutexLock lock(state.mutex);
  state.session.reset();
}

}  // namespace fv
