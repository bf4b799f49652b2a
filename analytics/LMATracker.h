#pragma once
// LMATracker is what callers hold of a tracker: the permanent field values
// of one analytics property, and send(), which queues one hit made of those
// values with the hit's own fields laid over them. LMA hands trackers out
// (LMA::trackerWithTrackingId); LMATrackerImpl is the library's own.
//
// The public operations record their usage letters (LMAUsageTracker); the
// lma_ forms do the same work without, for the library's own calls.
// Any thread.

#include <string>
#include <string_view>

#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace fv {

class LMATracker {
 public:
  virtual ~LMATracker() = default;

  // The permanent value of a field for every later hit; nothing stores the
  // null marker (the field is then sent as nothing).
  virtual void set(std::string_view key, const platform::OptionalText& value) = 0;
  // The permanent value when it is text.
  virtual platform::OptionalText get(std::string_view key) = 0;
  // Queues one hit: a dictionary from field key to text or null.
  virtual void send(const platform::Dictionary& hit) = 0;
  virtual std::string name() const = 0;

  virtual void lma_set(std::string_view key, const platform::OptionalText& value) = 0;
  virtual platform::OptionalText lma_get(std::string_view key) = 0;
  virtual void lma_send(const platform::Dictionary& hit) = 0;
};

}  // namespace fv
