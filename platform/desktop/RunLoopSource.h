#pragma once
// RunLoopSource runs a kit run loop inside a GLib main context: a GLib
// source that sleeps on the loop's wake descriptor and its next timer's
// deadline, and when either comes runs what is due (a bounded number of
// slices, so that the toolkit keeps its turn). Nothing polls: an idle loop
// with a timer an hour away lets GLib sleep for the hour.
//
// Easy to get wrong: the context must be iterated on the run loop's own
// thread (the main thread for the main loop), the only thread that may run
// it. The source is detached when this goes.

#include <glib.h>

#include <functional>
#include <memory>

#include "platform/runtime/RunLoop.h"

namespace platform {

class RunLoopSource {
 public:
  // Called on the loop's thread after each wake's work, with the last
  // slice's result (Stopped when stop() ended it).
  using AfterRun = std::function<void(RunLoop::RunResult)>;

  RunLoopSource(std::shared_ptr<RunLoop> loop, GMainContext* context, AfterRun afterRun);
  ~RunLoopSource();
  RunLoopSource(const RunLoopSource&) = delete;
  RunLoopSource& operator=(const RunLoopSource&) = delete;

  // How long GLib may sleep for the loop now, in milliseconds: 0 with
  // work waiting, -1 with neither tasks nor timers.
  int millisToNextWork() const;

 private:
  struct Glue;
  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void runDueWork();

  std::shared_ptr<RunLoop> loop_;
  AfterRun afterRun_;
  GSource* source_ = nullptr;
  gpointer descriptorTag_ = nullptr;
};

}  // namespace platform
