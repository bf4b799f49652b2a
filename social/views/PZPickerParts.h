#pragma once
// What the graph-object pickers (friends, places) share beyond the table
// classes: the picture URL of a listed object, the table and spinner they
// put on their canvas, and the watch that empties a picker when its session
// closes. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/Subscription.h"
#include "social/views/PZGraphObjectTableDataSource.h"

namespace platform {
class ActivityIndicator;
class TableView;
class View;
}

namespace fv {

class PZSession;

// "picture" when it is a string, else "picture" -> "data" -> "url"; nullopt
// when neither is text.
std::optional<std::string> pickerPictureUrl(const PZGraphObjectRef& item);

// A full-size table and a hidden grey spinner on `canvas`, each made only
// when missing.
void addPickerTableAndSpinner(platform::View& canvas, std::shared_ptr<platform::TableView>& tableView,
                              std::shared_ptr<platform::ActivityIndicator>& spinner);

// Calls `closed` each time `session` changes state into a closed one, for
// as long as the subscription lives; the session is not kept alive by it.
platform::Subscription onPickerSessionClosed(const std::shared_ptr<PZSession>& session, std::function<void()> closed);

}  // namespace fv
