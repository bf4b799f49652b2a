/*
 * Lists the run folders of the fetch log directory as table rows, newest first, and pushes a web
 * view of a run's page when its row is picked. logRunFolders reads the directory once, when the
 * list is built, so runs_ stays fixed for the list's life. The row count, the cell text and the
 * selection all index into runs_. controllerWithCallback wraps a new list in a navigation
 * controller with a Done button. The button's callback, kept in callbackBlock_, reaches the
 * navigation controller only through a weak pointer and is cleared before it runs.
 */
#include "http/LTKHTTPFetcherLogViewController.h"

#include <algorithm>

#include "http/LTKHTTPFetcher.h"
#include "http/LTKHTTPFetcherLoggingWebViewController.h"
#include "platform/core/Strings.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {

// The run folders of the log directory, newest first; the "newest" link,
// other processes' entries, files and links left out.
std::vector<LTKHTTPFetcherLogViewController::RunFolder> logRunFolders() {
  std::vector<LTKHTTPFetcherLogViewController::RunFolder> runs;
  const auto directory = LTKHTTPFetcher::loggingDirectory();
  // With no log directory, or a directory that cannot be read, the list is simply empty.
  if (!directory) return runs;
  const auto entries = platform::FileManager::entriesOfDirectory(*directory);
  if (!entries) return runs;
  const std::string processName = LTKHTTPFetcher::loggingProcessName();
  const std::string linkSuffix = LTKHTTPFetcher::symlinkNameSuffix();
  for (const auto& entry : *entries) {
    // The newest-page link is named "<process>_log_newest.html", so it passes the process-name
    // test; the suffix test is what drops it. Folders of other processes fail the prefix test.
    if (!platform::startsWith(entry.name, processName) || platform::endsWith(entry.name, linkSuffix)) continue;
    // Runs are real folders; a link would open its target to the web view.
    if (entry.attributes.type != platform::FileType::Directory) continue;
    runs.push_back({entry.name, entry.attributes.creationDate});
  }
  // Folders made within one tick of the clock fall back on the name, whose
  // stamp and "_N" order them too.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    // Newer creation dates come first. For equal dates the names are compared in descending order,
    // so "App_log_2-10_…" sorts before "App_log_2-09_…", and a "_3" folder before its "_2".
    return a.creationDate != b.creationDate ? a.creationDate > b.creationDate : a.name > b.name;
  });
  return runs;
}

}  // namespace

LTKHTTPFetcherLogViewController::LTKHTTPFetcherLogViewController(platform::TableViewStyle style)
    : platform::TableViewController(style), runs_(logRunFolders()) {
  setTitle("HTTP Logs");
}

std::shared_ptr<platform::NavigationController> LTKHTTPFetcherLogViewController::controllerWithCallback(
    std::function<void(platform::NavigationController&)> call) {
  // The list is built with the default plain style.
  auto list = std::make_shared<LTKHTTPFetcherLogViewController>();
  auto nav = platform::NavigationController::withRoot(list);
  nav->setModalTransitionStyle(platform::ModalTransitionStyle::FlipHorizontal);
  auto done = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  // The list is the Done button's target, so tapping Done runs doneButtonClicked on this list.
  done->setTarget(list, &LTKHTTPFetcherLogViewController::doneButtonClicked);
  list->navigationItem().setLeftBarButtonItem(done);
  // Weak: the list belongs to the navigation controller.
  if (call)
    list->setCallbackBlock([weakNav = std::weak_ptr<platform::NavigationController>(nav), call = std::move(call)] {
      // If the navigation controller is already gone when Done is tapped, the caller's function is
      // not run.
      if (auto nav = weakNav.lock()) call(*nav);
    });
  return nav;
}

std::string LTKHTTPFetcherLogViewController::shortenedNameForURL(const std::string& folderName) {
  const std::string prefix = LTKHTTPFetcher::processNameLogPrefix();
  // For process "App", "App_log_2-10_10-15-00AM" becomes "2-10_10-15-00AM". A name without the
  // prefix is returned whole.
  return platform::startsWith(folderName, prefix) ? folderName.substr(prefix.size()) : folderName;
}

int LTKHTTPFetcherLogViewController::numberOfRowsInSection(platform::TableView&, int) {
  return static_cast<int>(runs_.size());
}

std::shared_ptr<platform::TableViewCell> LTKHTTPFetcherLogViewController::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kLTKHTTPLogsCell);
  if (!cell) {
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kLTKHTTPLogsCell);
    cell->textLabel()->setAdjustsFontSizeToFitWidth(true);
  }
  const auto row = static_cast<std::size_t>(path.row);
  // A row past the end of runs_ gets an empty label instead of an out-of-range read.
  cell->textLabel()->setText(row < runs_.size() ? shortenedNameForURL(runs_[row].name) : std::string());
  return cell;
}

void LTKHTTPFetcherLogViewController::didSelectRowAtIndexPath(platform::TableView& table,
                                                              const platform::IndexPath& path) {
  const auto row = static_cast<std::size_t>(path.row);
  const auto directory = LTKHTTPFetcher::loggingDirectory();
  if (row < runs_.size() && directory) {
    // The path is "<log directory>/<run folder>/<page file name>", the same page that the logging
    // code appends entries to.
    const std::string page = *directory + "/" + runs_[row].name + "/" + LTKHTTPFetcher::htmlFileName();
    auto screen = std::make_shared<LTKHTTPFetcherLoggingWebViewController>(platform::Url::fileUrl(page),
                                                                           shortenedNameForURL(runs_[row].name));
    if (auto nav = navigationController()) nav->pushViewController(screen, true);
  }
  // The row is deselected even when nothing was opened, for example when the log directory is no
  // longer available.
  table.deselectRowAtIndexPath(path, true);
}

void LTKHTTPFetcherLogViewController::doneButtonClicked() {
  // std::exchange leaves callbackBlock_ empty before the block runs, so a second tap on Done finds
  // nothing to call.
  if (auto block = std::exchange(callbackBlock_, nullptr)) block();
}

}  // namespace fv
