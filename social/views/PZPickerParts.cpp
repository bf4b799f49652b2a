/*
 * Helpers shared by the graph-object pickers. They read a listed object's picture URL from either
 * of two shapes, add a table and a spinner to a canvas only when the caller has none yet, and
 * watch a session so a callback runs when it is no longer open.
 */
#include "social/views/PZPickerParts.h"

#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/View.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZSession.h"

namespace fv {

std::optional<std::string> pickerPictureUrl(const PZGraphObjectRef& item) {
  const platform::Value picture = item->objectForKey("picture");
  // The plain string form wins; otherwise the nested form is read.
  if (picture.isString()) return picture.asString();
  const auto object = PZGraphObject::graphObjectWrappingDictionary(picture);
  // A missing or non-object level gives null, and the result is nullopt.
  const auto data = object ? PZGraphObject::graphObjectWrappingDictionary(object->objectForKey("data")) : nullptr;
  const platform::Value url = data ? data->objectForKey("url") : platform::Value();
  return url.isString() ? std::optional<std::string>(url.asString()) : std::nullopt;
}

void addPickerTableAndSpinner(platform::View& canvas, std::shared_ptr<platform::TableView>& tableView,
                              std::shared_ptr<platform::ActivityIndicator>& spinner) {
  // The caller's pointers are filled in, so a second call with the same pointers adds nothing.
  if (!tableView) {
    tableView = std::make_shared<platform::TableView>(canvas.bounds());
    tableView->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
    canvas.addSubview(tableView);
  }
  if (!spinner) {
    spinner = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
    spinner->setHidesWhenStopped(true);
    spinner->setUserInteractionEnabled(false);
    // Sized before it is added; where it sits is left to the caller.
    spinner->sizeToFit();
    canvas.addSubview(spinner);
  }
}

platform::Subscription onPickerSessionClosed(const std::shared_ptr<PZSession>& session, std::function<void()> closed) {
  // With no session, an empty subscription is returned and `closed` is never called.
  if (!session) return {};
  // Held weakly, so the handler stored on the session does not keep that session alive.
  std::weak_ptr<PZSession> weakSession = session;
  return session->stateProperty().onDidChange([weakSession, closed = std::move(closed)](const auto&, const auto&) {
    auto session = weakSession.lock();
    // Checked after every change, so a change between two states that are not open also calls
    // `closed`.
    if (session && !session->isOpen()) closed();
  });
}

}  // namespace fv
