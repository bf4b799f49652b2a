#pragma once
// PZFrictionlessRequestSettings keeps the recipients an application request
// may go to without showing the requests dialog: people the user already
// sent requests to. The list lives in memory only; it is filled from the
// graph path "me/apprequestformerrecipients" or from a requests dialog's
// answer, and asked whether every recipient of a new request is on it.
//
// Easy to get wrong: ids are compared as text. A number stands for its
// decimal text, both in the list (a reply may carry numeric ids) and in the
// recipients asked about; anything else among the recipients is a
// programming error and raises. The list and the request in flight are read
// and replaced under a lock, so any thread may ask; requests start on the
// caller's thread and answer on its run loop.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "social/requests/PZRequest.h"

namespace fv {

class Plaza;

// The exception `isFrictionlessEnabledForRecipients` raises for an element
// that is neither text nor a number.
inline constexpr const char* kPZInvalidArgumentException = "NSInvalidArgumentException";

class PZFrictionlessRequestSettings : public PZRequestDelegate,
                                      public std::enable_shared_from_this<PZFrictionlessRequestSettings> {
 public:
  // An empty list, disabled, no request.
  static std::shared_ptr<PZFrictionlessRequestSettings> create();
  PZFrictionlessRequestSettings(const PZFrictionlessRequestSettings&) = delete;
  PZFrictionlessRequestSettings& operator=(const PZFrictionlessRequestSettings&) = delete;

  bool enabled() const EXCLUDES(mutex_);
  // Switches frictionless requests on; later calls do nothing. Answers
  // whether this call switched them on.
  bool enable() EXCLUDES(mutex_);
  // The same; the first time, with a facade, also fetches the list through
  // it.
  void enableWithPlaza(const std::shared_ptr<Plaza>& plaza);
  // Fetches the list through the facade ("me/apprequestformerrecipients",
  // this object the request's delegate); the request becomes the active one.
  void reloadRecipientCacheWithPlaza(const std::shared_ptr<Plaza>& plaza);

  std::vector<std::string> allowedRecipients() const EXCLUDES(mutex_);
  std::vector<std::string> recipientIDs() const { return allowedRecipients(); }
  std::shared_ptr<PZRequest> activeRequest() const EXCLUDES(mutex_);
  void setActiveRequest(std::shared_ptr<PZRequest> request) EXCLUDES(mutex_);

  // The list becomes these ids (numbers as their decimal text, other
  // elements skipped); empty for nothing. Ends the active request.
  void updateRecipientCacheWithRecipients(const platform::Value& recipients);
  // The list becomes the "recipient_id" of every element of the result's
  // "data" (numbers as decimal text; elements without one skipped). Ends
  // the active request.
  void updateRecipientCacheWithRequestResult(const platform::Value& result);

  // Whether the id, white space trimmed, is on the list.
  bool isFrictionlessEnabledForRecipient(const std::string& recipient) const EXCLUDES(mutex_);
  // Whether every element (text, or a number as its decimal text) is on the
  // list; true for none. Raises kPZInvalidArgumentException, reason "items
  // in pzids must be NSString or NSNumber", for any other element.
  bool isFrictionlessEnabledForRecipients(const platform::Array& recipients) const;

  // The recipients request's answers: the list is replaced on success and
  // kept on failure.
  void didLoad(PZRequest& request, const platform::Value& result) override;
  void didFailWithError(PZRequest& request, const platform::Error& error) override;

 private:
  PZFrictionlessRequestSettings() = default;

  mutable platform::Mutex mutex_;
  std::vector<std::string> allowed_ GUARDED_BY(mutex_);
  std::shared_ptr<PZRequest> activeRequest_ GUARDED_BY(mutex_);
  bool enabled_ GUARDED_BY(mutex_) = false;
};

// An id of a recipients list as text: text itself, a whole number as its
// decimal text; nothing for other values.
std::optional<std::string> frictionlessRecipientId(const platform::Value& value);

}  // namespace fv
