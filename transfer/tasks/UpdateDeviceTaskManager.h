#pragma once
// UpdateDeviceTaskManager reports this device to the key server (the
// engine's UpdateDeviceTask, with the application's options) and tells its
// delegate what the server decided: nothing to do, an update of the
// application is required, or the device could not log in. Other failures
// are not told; every run ends with updateDeviceTaskManagerDidFinish.
//
// Main thread: run() starts the task there and its reports come there. The
// delegate is held weakly. The manager owns its task; whoever owns the
// manager must not let it go from inside a delegate message, which comes
// from inside the task's report: release it on the next turn
// (ReleaseLater.h). Make it with create(): the task holds it weakly.

#include <memory>
#include <optional>

#include "transfer/tasks/TaskEndDelegate.h"
#include "engine/UpdateDeviceTask.h"

namespace fv {

class UpdateDeviceTaskManagerDelegate {
 public:
  virtual ~UpdateDeviceTaskManagerDelegate() = default;
  // The server has the device's record and requires no update.
  virtual void updateDeviceTaskManagerOnSuccess() {}
  // This version of the application may no longer be used.
  virtual void updateDeviceTaskManagerOnNeedUpdate() {}
  // The device could not log in.
  virtual void updateDeviceTaskManagerOnAuthenticationError() {}
  // The run is over, whatever its outcome; the last message of a run.
  virtual void updateDeviceTaskManagerDidFinish() {}
};

class UpdateDeviceTaskManager : public TaskEndDelegate, public std::enable_shared_from_this<UpdateDeviceTaskManager> {
 public:
  static std::shared_ptr<UpdateDeviceTaskManager> create(std::weak_ptr<UpdateDeviceTaskManagerDelegate> delegate) {
    return std::make_shared<UpdateDeviceTaskManager>(std::move(delegate));
  }

  explicit UpdateDeviceTaskManager(std::weak_ptr<UpdateDeviceTaskManagerDelegate> delegate)
      : delegate_(std::move(delegate)) {}
  UpdateDeviceTaskManager(const UpdateDeviceTaskManager&) = delete;
  UpdateDeviceTaskManager& operator=(const UpdateDeviceTaskManager&) = delete;

  // Starts a new update with a fresh PrefValue as options; a task of an
  // earlier run is dropped without a report.
  void run();

  // The task of the last run; null before the first.
  std::shared_ptr<UpdateDeviceTask> updateDeviceTask() const { return updateDeviceTask_; }

 protected:
  void taskDidEnd(DetailedState detailedState, std::optional<DetailedState> error) override;

 private:
  const std::weak_ptr<UpdateDeviceTaskManagerDelegate> delegate_;
  std::shared_ptr<UpdateDeviceTask> updateDeviceTask_;
};

}  // namespace fv
