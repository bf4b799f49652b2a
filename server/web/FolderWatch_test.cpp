#include "server/web/FolderWatch.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/TemporaryDirectory.h"

namespace fvserver::web {
namespace {

struct Told {
  int watch;
  std::string name;
  uint32_t mask;
};

// A watch on a folder of its own, each event told kept in `told`.
struct Watching {
  boost::asio::io_context loop;
  std::vector<Told> told;
  std::shared_ptr<FolderWatch> watch =
      FolderWatch::start(loop, [this](const FolderWatch::Event& event) {
        told.push_back({event.watch, std::string(event.name), event.mask});
      });
  // What drain() tells now, forgotten after.
  std::vector<Told> drained() {
    watch->drain();
    return std::exchange(told, {});
  }
};

// Whether `told` has an event of `watch` about `name` with any of `bits`.
bool tells(const std::vector<Told>& told, int watch, const std::string& name, uint32_t bits) {
  for (const auto& one : told) {
    if (one.watch == watch && one.name == name && (one.mask & bits)) return true;
  }
  return false;
}

// Every way a file a download would send can change, each told by name
// as soon as drain() is called after it (no turn of the loop needed): a
// write in place, a cut, times set, a file renamed over it or away, its
// removal; and the folder's own removal. Reads are not told.
TEST(FolderWatch, EveryChangeToAFileOrItsNameIsToldByDrainAtOnce) {
  fvtest::TemporaryDirectory dir("folder-watch");
  Watching watching;
  const auto folder = dir.file("key");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "0") << "first";
  std::ofstream(folder / "1") << "second";
  const auto watch = watching.watch->watch(folder);
  ASSERT_TRUE(watch.has_value());
  EXPECT_TRUE(watching.drained().empty());

  std::ifstream(folder / "0").get();
  EXPECT_TRUE(watching.drained().empty()) << "a read changes nothing";

  const struct {
    const char* what;
    std::function<void()> change;
    std::string name;
    uint32_t bits;
  } cases[] = {
      {"written in place", [&] { std::fstream(folder / "0", std::ios::in | std::ios::out) << "F"; }, "0", IN_MODIFY},
      {"cut", [&] { std::filesystem::resize_file(folder / "0", 2); }, "0", IN_MODIFY},
      {"times set",
       [&] { std::filesystem::last_write_time(folder / "1", std::filesystem::file_time_type::clock::now()); }, "1",
       // The modification time alone is told as a modification, with the access time as attributes.
       IN_ATTRIB | IN_MODIFY},
      {"put in its place", [&] {
         std::ofstream(folder / "0.part") << "new";
         std::filesystem::rename(folder / "0.part", folder / "0");
       }, "0", IN_MOVED_TO},
      {"renamed away", [&] { std::filesystem::rename(folder / "1", folder / "1.part"); }, "1", IN_MOVED_FROM},
      {"removed", [&] { std::filesystem::remove(folder / "0"); }, "0", IN_DELETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const std::vector<Told> told = watching.drained();
    std::string seen;
    for (const auto& one : told) seen += one.name + ":" + std::to_string(one.mask) + " ";
    EXPECT_TRUE(tells(told, *watch, c.name, c.bits)) << seen;
  }

  std::filesystem::remove_all(folder);
  EXPECT_TRUE(tells(watching.drained(), *watch, "", IN_DELETE_SELF)) << "a key's folder removed with it";
}

// Once unwatched, a folder's changes are not told; and the loop tells
// what changed without drain() being called.
TEST(FolderWatch, TheLoopTellsChangesAndAnUnwatchedFolderIsSilent) {
  fvtest::TemporaryDirectory dir("folder-watch-loop");
  Watching watching;
  const auto told = dir.file("told");
  const auto silent = dir.file("silent");
  std::filesystem::create_directories(told);
  std::filesystem::create_directories(silent);
  const auto toldWatch = watching.watch->watch(told);
  const auto silentWatch = watching.watch->watch(silent);
  ASSERT_TRUE(toldWatch && silentWatch);
  ASSERT_NE(*toldWatch, *silentWatch);
  watching.watch->unwatch(*silentWatch);
  std::ofstream(silent / "0") << "x";
  std::ofstream(told / "0") << "x";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tells(watching.told, *toldWatch, "0", IN_CREATE) && std::chrono::steady_clock::now() < deadline) {
    watching.loop.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(tells(watching.told, *toldWatch, "0", IN_CREATE));
  watching.watch->drain();
  // The kernel's word that the watch ended is all an unwatched folder tells.
  for (const auto& one : watching.told) {
    if (one.watch == *silentWatch) {
      EXPECT_EQ(one.mask, static_cast<uint32_t>(IN_IGNORED)) << one.name;
    }
  }
}

}  // namespace
}  // namespace fvserver::web
