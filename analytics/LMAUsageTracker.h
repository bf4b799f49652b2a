#pragma once
// LMAUsageTracker records which library operations a program used, one
// letter per operation (LMAUsageAction), and condenses them into the usage
// field "&_u" every hit carries. Each recording goes to a target's set of
// letters (the class-wide target, or one tracker's own LMAUsageTracker) and
// is appended to the one class-wide usage sequence, in call order with
// repeats. A tracker that sends a hit takes the sequence (getUsageSequence),
// so each hit tells which operations ran since the hit before it.
//
// Easy to get wrong: the sequence and the sets are process-wide and
// recorded from every thread that uses the library (the entry point and the
// builder on the callers' threads, trackers under their own locks). One
// mutex guards them; recording takes it only for the append.

#include <string>

namespace fv {

// The operations that leave a letter; the value is the letter.
enum class LMAUsageAction : char {
  BuilderSet = 'A',                    // set:forKey:
  BuilderSetAll = 'B',                 // setAll:
  BuilderGet = 'C',                    // the builder's get:
  BuilderSetCampaignParameters = 'D',  // setCampaignParametersFromUrl:
  TrackerGet = 'J',
  TrackerSet = 'K',
  TrackerSend = 'L',
  SetTrackUncaughtExceptions = 'e',
  TrackUncaughtExceptions = 'f',
  CreateTransaction = 'g',
  CreateException = 'h',
  CreateTiming = 'j',
  CreateSocial = 'k',
  TrackerWithName = 'n',
  DefaultTracker = 'o',
  SetDefaultTracker = 'p',
  SetOptOut = 'q',
  OptOut = 'r',
  Dispatch = 's',
  SetDispatchInterval = 't',
  CreateEvent = 'y',
  CreateItem = 'z',
  SetDryRun = '2',
  DryRun = '3',
  SetLogger = '4',
  RemoveTracker = '7',
  CreateAppView = '-',
};

class LMAUsageTracker {
 public:
  // A target of its own, whose set is removed when it goes.
  LMAUsageTracker() = default;
  ~LMAUsageTracker();
  LMAUsageTracker(const LMAUsageTracker&) = delete;
  LMAUsageTracker& operator=(const LMAUsageTracker&) = delete;

  // Records into the class-wide target.
  static void trackAction(LMAUsageAction action);
  // Records into `target`'s set: the class-wide one when it is null.
  static void trackTarget(const LMAUsageTracker* target, LMAUsageAction action);
  // Records into this instance's set.
  void track(LMAUsageAction action) { trackTarget(this, action); }

  // Takes the sequence and starts a new one: "." and the letters recorded
  // since the last take, or "" when there were none.
  static std::string getUsageSequence();
  // Takes and clears the target's set and, for an instance, the class-wide
  // set too: all their letters in ascending order.
  static std::string getUsageClearingTarget(const LMAUsageTracker* target);
  std::string getUsage() { return getUsageClearingTarget(this); }
};

}  // namespace fv
