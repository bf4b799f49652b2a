#pragma once
// LTKHTTPFetcherLogViewController lists the runs of the fetch log (one
// folder per run of the process, newest first, shown without the process's
// "<name>_log_" prefix; files and links are no runs) and opens a run's page when its row is tapped. It
// is meant to be presented: controllerWithTarget wraps a new list in a
// navigation controller with "Done" on the left.
//
// Easy to get wrong: the Done callback runs at most once (it is cleared
// before it runs), and the target is held weakly, so a target that is gone
// is simply not called. The folder is read when the list is made; runs
// logged later show in a new list. Main thread only; make with
// std::make_shared.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableViewController.h"

namespace fv {

inline constexpr const char* kLTKHTTPLogsCell = "kLTKHTTPLogsCell";

class LTKHTTPFetcherLogViewController : public platform::TableViewController {
 public:
  // A run folder of the log directory.
  struct RunFolder {
    std::string name;
    platform::Date creationDate;
  };

  explicit LTKHTTPFetcherLogViewController(platform::TableViewStyle style = platform::TableViewStyle::Plain);

  // A navigation controller with a flip transition whose root is a new
  // list; tapping its Done button calls `action` on `target` with the
  // navigation controller (when both are set), once.
  template <class T>
  static std::shared_ptr<platform::NavigationController> controllerWithTarget(
      const std::shared_ptr<T>& target, void (T::*action)(platform::NavigationController&)) {
    std::function<void(platform::NavigationController&)> call;
    if (target && action)
      call = [weak = std::weak_ptr<T>(target), action](platform::NavigationController& nav) {
        if (auto t = weak.lock()) (t.get()->*action)(nav);
      };
    return controllerWithCallback(std::move(call));
  }

  // What Done runs; cleared before it runs.
  const std::function<void()>& callbackBlock() const { return callbackBlock_; }
  void setCallbackBlock(std::function<void()> block) { callbackBlock_ = std::move(block); }

  const std::vector<RunFolder>& runFolders() const { return runs_; }
  // The folder name without the run-folder prefix.
  static std::string shortenedNameForURL(const std::string& folderName);

  int numberOfRowsInSection(platform::TableView&, int) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const platform::IndexPath& path) override;
  void didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) override;

 private:
  static std::shared_ptr<platform::NavigationController> controllerWithCallback(
      std::function<void(platform::NavigationController&)> call);
  void doneButtonClicked();

  std::vector<RunFolder> runs_;
  std::function<void()> callbackBlock_;
};

}  // namespace fv
