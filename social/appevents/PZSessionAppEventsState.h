#pragma once
// PZSessionAppEventsState is one session's buffer of app events: events
// logged and not yet taken by a flush (accumulated), events taken by a flush
// or loaded from the event file and not yet confirmed (in flight), how many
// events were dropped because the buffer was full, and whether an upload of
// this buffer is running. Each event is kept as the record
// {"event": event dictionary, "isImplicit": true or false}.
//
// Threads: any. Every operation takes the buffer's lock, which is recursive
// and also lockable from outside (lock()/unlock(), so std::lock_guard works),
// because the app-event logger holds it around its own sequences of
// operations (moving accumulated events into flight, reading the skipped
// count, loading and persisting).

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace fv {

enum class PZAppEventKind { Explicit, Implicit };
enum class PZImplicitEvents { Exclude, Include };

class PZSessionAppEventsState {
 public:
  // Accumulated plus in-flight events that the buffer holds at most.
  static constexpr std::size_t kMaxBufferedEvents = 1000;

  PZSessionAppEventsState() = default;
  PZSessionAppEventsState(const PZSessionAppEventsState&) = delete;
  PZSessionAppEventsState& operator=(const PZSessionAppEventsState&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Appends the event's record while fewer than kMaxBufferedEvents are
  // buffered; otherwise counts it as skipped and drops it.
  void addEvent(platform::Dictionary event, PZAppEventKind kind);
  std::size_t getAccumulatedEventCount();
  // Empties the in-flight events and the skipped count; accumulated events
  // stay.
  void clearInFlightAndStats();
  // The in-flight records' event dictionaries, in order, as compact JSON;
  // implicit ones left out unless included. Nothing when none remain.
  std::optional<std::string> jsonEncodeInFlightEvents(PZImplicitEvents implicitEvents);

  platform::Array accumulatedEvents();
  void setAccumulatedEvents(platform::Array events);
  platform::Array inFlightEvents();
  void setInFlightEvents(platform::Array events);
  int numSkippedEventsDueToFullBuffer();
  void setNumSkippedEventsDueToFullBuffer(int skipped);
  bool requestInFlight();
  void setRequestInFlight(bool inFlight);

 private:
  std::recursive_mutex mutex_;
  platform::Array accumulated_;
  platform::Array inFlight_;
  int skipped_ = 0;
  bool requestInFlight_ = false;
};

}  // namespace fv
