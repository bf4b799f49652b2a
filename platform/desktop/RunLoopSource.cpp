/*
 * Runs a kit run loop through a GLib source. prepare turns the loop's queued tasks and next timer
 * into GLib's poll timeout. check reports ready when the wake descriptor is readable or work is
 * due. dispatch drains the descriptor, then runs up to 64 zero-wait slices and reports the last
 * slice's result to afterRun.
 */
#include "platform/desktop/RunLoopSource.h"

#include <cmath>

namespace platform {

namespace {

constexpr int kMaxSlicesPerWake = 64;  // then the toolkit gets its turn again

}  // namespace

struct RunLoopSource::Glue {
  GSource source;
  RunLoopSource* owner;
};

RunLoopSource::RunLoopSource(std::shared_ptr<RunLoop> loop, GMainContext* context, AfterRun afterRun)
    : loop_(std::move(loop)), afterRun_(std::move(afterRun)) {
  static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Glue));
  // Glue begins with the GSource, so the block g_source_new allocates holds the owner right after
  // it.
  reinterpret_cast<Glue*>(source_)->owner = this;
  descriptorTag_ = g_source_add_unix_fd(source_, loop_->wakeDescriptor(), G_IO_IN);
  g_source_set_name(source_, "kit run loop");
  g_source_attach(source_, context);
}

RunLoopSource::~RunLoopSource() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

int RunLoopSource::millisToNextWork() const {
  if (loop_->hasQueuedTasks()) return 0;
  const auto next = loop_->nextTimerDeadline();
  if (!next) return -1;
  const double left = (*next - Clock::current()->monotonicNow()).count();
  // Rounded up so that GLib never wakes early: 0.1234 s left gives 124 ms, capped at G_MAXINT.
  return left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000), double(G_MAXINT)));
}

gboolean RunLoopSource::prepare(GSource* source, gint* timeout) {
  *timeout = reinterpret_cast<Glue*>(source)->owner->millisToNextWork();
  return *timeout == 0;
}

gboolean RunLoopSource::check(GSource* source) {
  auto* self = reinterpret_cast<Glue*>(source)->owner;
  // Ready when a post wrote the descriptor or a timer came due while GLib slept.
  if (g_source_query_unix_fd(source, self->descriptorTag_) & G_IO_IN) return TRUE;
  return self->millisToNextWork() == 0;
}

gboolean RunLoopSource::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Glue*>(source)->owner->runDueWork();
  return G_SOURCE_CONTINUE;
}

void RunLoopSource::runDueWork() {
  // Drained first: work posted while this runs writes the descriptor anew.
  loop_->drainWakeDescriptor();
  RunLoop::RunResult result = RunLoop::RunResult::TimedOut;
  for (int slice = 0; slice < kMaxSlicesPerWake; ++slice) {
    result = loop_->runOnce(Duration(0));
    // Ends at the first slice that found nothing to run or was stopped.
    if (result != RunLoop::RunResult::Handled) break;
  }
  if (afterRun_) afterRun_(result);
}

}  // namespace platform
