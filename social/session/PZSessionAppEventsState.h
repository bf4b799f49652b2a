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

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"

namespace fv {

enum class PZAppEventKind { Explicit, Implicit };
enum class PZImplicitEvents { Exclude, Include };

class CAPABILITY("mutex") PZSessionAppEventsState {
 public:
  // Accumulated plus in-flight events that the buffer holds at most.
  static constexpr std::size_t kMaxBufferedEvents = 1000;

  PZSessionAppEventsState() = default;
  PZSessionAppEventsState(const PZSessionAppEventsState&) = delete;
  PZSessionAppEventsState& operator=(const PZSessionAppEventsState&) = delete;

  // The state is a lock of its own for a caller's several calls; each call
  // also takes mutex_ itself (recursive), which guards the fields.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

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
  platform::RecursiveMutex mutex_;
  platform::Array accumulated_ GUARDED_BY(mutex_);
  platform::Array inFlight_ GUARDED_BY(mutex_);
  int skipped_ GUARDED_BY(mutex_) = 0;
  bool requestInFlight_ GUARDED_BY(mutex_) = false;
};

}  // namespace fv
