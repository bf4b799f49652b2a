#pragma once
// PushKeyTaskManager pushes keys to other devices through the key server
// for the send screen: each push runs in a PushKeyTaskContainer of its own
// and outlives the screen that asked; several may run at once. There is no
// delegate: a failed push shows the alert "failed_send_key_to", one alert
// for failures in a row (it is shown again only once it was dismissed).
//
// Threads: runWithKey() may be called from any thread; the push starts on
// the main loop (at once when called there), and the alert is made and
// shown there, on a later turn than the report of the failure. The list of
// running containers is guarded by its own lock; a container is released
// only after its finished report has returned (ReleaseLater.h).
//
// One shared instance per sandbox (PerSandbox.h).

#include <memory>
#include <string>
#include <vector>

#include "data/base/PerSandbox.h"
#include "platform/ui/alerts/AlertView.h"
#include "transfer/tasks/ContainerList.h"
#include "transfer/tasks/PushKeyTaskContainer.h"

namespace fv {

class PushKeyTaskManager : public PushKeyTaskContainerDelegate,
                           public std::enable_shared_from_this<PushKeyTaskManager> {
 public:
  static std::shared_ptr<PushKeyTaskManager> sharedInstance();

  PushKeyTaskManager(const PushKeyTaskManager&) = delete;
  PushKeyTaskManager& operator=(const PushKeyTaskManager&) = delete;

  // Pushes `key` to the device `deviceId`, with its link secret sealed to
  // that device when the key is encrypted.
  void runWithKey(const std::string& key, const std::string& deviceId, platform::Bytes sealed = {});

  // The pushes running now.
  std::vector<std::shared_ptr<PushKeyTaskContainer>> pushKeyTaskContainerList() const {
    return pushKeyTaskContainerList_.snapshot();
  }
  // The failure alert; null until the first failure has shown it. Main
  // thread.
  std::shared_ptr<platform::AlertView> failAlert() const { return failAlert_; }

  void pushKeyTaskContainerOnFail() override;
  void pushKeyTaskContainerDidFinish(PushKeyTaskContainer& container) override;

 private:
  friend class PerSandbox<PushKeyTaskManager>;
  PushKeyTaskManager() = default;

  // Shows the failure alert unless it is up already; main thread.
  void showPushkeyFailAlertDlg();

  ContainerList<PushKeyTaskContainer> pushKeyTaskContainerList_;
  // Main thread only.
  std::shared_ptr<platform::AlertView> failAlert_;
};

}  // namespace fv
