#pragma once
// PZFrictionlessRecipientCache is the recipients list an application hands
// to the requests dialog (PZWebDialogs) so that requests to people the user
// already sent requests to complete without showing the dialog. It fetches
// the list ahead of time ("me/apprequestformerrecipients") and takes the
// list a successful requests dialog answers with.
//
// Easy to get wrong: a dialog's "to" may hold anything. A list that is not
// all ids and numbers is simply not frictionless: the dialog shows, and the
// "developer_errors" log says why. A prefetch that fails empties the list;
// the cache keeps itself alive until its fetch has answered, on the main
// queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "social/requests/PZRequest.h"
#include "social/views/PZCacheDescriptor.h"
#include "social/views/PZFrictionlessRequestSettings.h"
#include "social/views/PZWebDialogs.h"

namespace fv {

class PZFrictionlessRecipientCache : public PZCacheDescriptor,
                                     public PZFrictionlessDialogSupportDelegate,
                                     public PZWebDialogsDelegate,
                                     public std::enable_shared_from_this<PZFrictionlessRecipientCache> {
 public:
  // A new, enabled settings object with an empty list.
  static std::shared_ptr<PZFrictionlessRecipientCache> create();
  PZFrictionlessRecipientCache(const PZFrictionlessRecipientCache&) = delete;
  PZFrictionlessRecipientCache& operator=(const PZFrictionlessRecipientCache&) = delete;

  std::vector<std::string> recipientIDs() const { return settings_->recipientIDs(); }
  // Ids as text or numbers.
  void setRecipientIDs(const platform::Value& recipients) { settings_->updateRecipientCacheWithRecipients(recipients); }

  // An id as text, a number or a graph object with an "id".
  bool isFrictionlessRecipient(const platform::Value& recipient) const;
  // True for none; false at the first that is not a frictionless recipient.
  bool areFrictionlessRecipients(const platform::Array& recipients) const;

  // Fetches the list on `session` (none: the active session when open);
  // the handler, if any, then gets the connection, result and error.
  void prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) override;
  void prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session, PZRequestResultBlock handler);

  // The requests dialog's delegate: asks for frictionless recipients and
  // has the dialog load unseen when every "to" recipient is one.
  void webDialogsWillPresentDialog(const std::string& dialog, platform::Dictionary& parameters,
                                   const std::shared_ptr<PZSession>& session) override;
  bool frictionlessShouldMakeViewInvisible() const override { return shouldMakeViewInvisible_; }
  void setFrictionlessShouldMakeViewInvisible(bool invisible) { shouldMakeViewInvisible_ = invisible; }
  std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings() const override { return settings_; }
  void setFrictionlessSettings(std::shared_ptr<PZFrictionlessRequestSettings> settings) {
    settings_ = std::move(settings);
  }

 private:
  PZFrictionlessRecipientCache() = default;

  bool shouldMakeViewInvisible_ = false;
  std::shared_ptr<PZFrictionlessRequestSettings> settings_;
};

// The recipients of a requests dialog's "to": a JSON array, or else the
// text split at ",". Shared by the dialogs' delegates.
platform::Array frictionlessRecipientsOfTo(const platform::Value& to);
// Whether every recipient is frictionless under `settings`; a list holding
// anything but ids and numbers is not, and says so in the developer log.
bool frictionlessRecipientsAllEnabled(const PZFrictionlessRequestSettings& settings, const platform::Array& recipients);

}  // namespace fv
