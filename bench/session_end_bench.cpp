// The end of a transfer session of 10,000 files, as the main thread lives
// it: Stop on a send to devices whose upload waits for its key. The time
// is how long that call blocked the main thread (the session's history
// rows, its notification, the task's cancel); "background_s" is how long
// the history thumbnails then took on their queue, until the session
// object had waited for them. Every row is checked to be there.
//
// The sandbox lives under the temporary folder (TMPDIR decides): the
// history is flushed to disk, so a disk measures what a device does.
//
//   session_end_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSandbox.h"
#include "data/db/HistoryDBUtils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "engine/KeyServerTask.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "testing/LoopbackServer.h"
#include "transfer/session/TransferManager.h"
#include "transfer/content/AnyFileInfo.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// `count` small files in the documents folder, as the file chooser hands
// them over.
std::vector<fv::AnyFileInfo> chosenFiles(const std::string& directory, int count) {
  (void)platform::FileManager::createDirectory(directory, platform::Intermediates::Create);
  std::vector<fv::AnyFileInfo> files;
  files.reserve(static_cast<std::size_t>(count));
  const std::string text(100, 'x');
  for (int i = 0; i < count; ++i) {
    const std::string name = platform::format("file%05d.txt", i);
    const std::string path = directory + "/" + name;
    const auto bytes = platform::byteView(text);
    (void)platform::FileManager::writeAtomically(path, {bytes.data(), bytes.size()});
    files.emplace_back(name, path);
  }
  return files;
}

void BM_StopOfASendToDevices(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // The engine logs every request, the list of 10,000 files with it.
  const platform::LogSink previousLog = platform::setLogSink(platform::discardLogLine);
  bench::BenchSandbox box("session-end-bench");
  // The key server never answers while the session runs: the upload waits
  // for its key until Stop.
  fvtest::LoopbackServer keyServer;
  auto& held = keyServer.route("POST", fvtest::PathMatch::prefix("/api/v1/"), [](auto&, auto& response) {
    response.setStatus(500);
  });
  held.holdReplies();
  fv::KeyServerTask::setAuthToken("bench-token");
  fv::PrefManager::setApiServer(keyServer.url("/api/v1/"));
  fv::PrefDeviceInfo::sharedInstance()->setDeviceId("bench-device", "pw");
  platform::Application::sharedApplication().reset();
  const auto files = chosenFiles(box.sandbox().documentsDirectory() + "/chosen", count);
  auto main = platform::RunLoop::main();

  double background = 0;
  std::size_t ended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = fv::TransferManager::create();
    session->runUpload2DeviceWithImages({}, {}, files, {});
    auto task = session->upload2DeviceTask();
    state.ResumeTiming();

    const auto stop = Clock::now();
    session->cancelUpload2Device();
    state.SetIterationTime(secondsSince(stop));

    state.PauseTiming();
    const auto rows = fv::HistoryDBUtils::query({fv::HistoryDBUtils::kID}, std::string("SEND_TO_DEVICES"),
                                                std::nullopt);
    main->runUntil([&] { return task->isFinished(); }, platform::Duration(10));
    const auto waiting = Clock::now();
    session.reset();  // waits for the thumbnails
    background += secondsSince(waiting);
    ended += static_cast<std::size_t>(count);
    if (rows.size() != ended) state.SkipWithError("history rows missing");
    state.ResumeTiming();
  }
  state.counters["background_s"] = background / static_cast<double>(state.iterations());
  held.release();
  fv::KeyServerTask::setAuthToken(std::nullopt);
  platform::setLogSink(previousLog);
}
BENCHMARK(BM_StopOfASendToDevices)->Arg(10'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
