#pragma once
// The roads a driven ferrovane-ui walks ("--drive ROAD WORD..."), one table
// from a road's name to the function that walks it. A road launches the
// application through the UiDriver, goes through the screens as a person
// would, prints what that person would check, and ends "as it should" only
// when the screens showed what the road is about (the files succeeded, the
// alert a wrong key brings, the box's rows...); the process's exit code
// says which.
//
// What a road prints, one line each, so that a program reading it (the
// tour) can tell: "key: <key>" as soon as a key is known; "check: <fact>"
// for each thing a person would note down; "result: <outcome> <file>" for
// each row of a result screen; "road failed: <why>" when a step could not
// be taken; and last "done: <summary>".
//
// Roads live in files by group (TransferRoads.cpp, PushRoads.cpp, ...); a
// new road is a function in such a file and a row in the table in
// Roads.cpp. Main thread only; one road per process.

#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "roads/MainRoad.h"

namespace platform {
class UiDriver;
}  // namespace platform

namespace fv {
class AppDelegate;
}  // namespace fv

namespace roads {

// How a road ended: the process's exit code.
enum class RoadEnd { AsItShould = 0, Otherwise = 1, Misused = 2 };

// What a road is given: the driver, the application to launch, the words
// after its name on the command line, and where to print.
class RoadCall {
 public:
  RoadCall(platform::UiDriver& driver, std::shared_ptr<fv::AppDelegate> app, std::vector<std::string> words,
           std::ostream& out);

  platform::UiDriver& driver() const { return driver_; }
  const std::shared_ptr<fv::AppDelegate>& app() const { return app_; }
  std::ostream& out() const { return out_; }
  // Options for the library's roads: printing to out(), the usual waits.
  const RoadOptions& options() const { return options_; }
  RoadOptions& options() { return options_; }

  // Takes "--name" out of the words; whether it was there.
  bool takeFlag(std::string_view name);
  // Takes "--name VALUE" out of the words; the value when it was there.
  std::optional<std::string> takeOption(std::string_view name);
  // The words left once flags and options are taken.
  const std::vector<std::string>& words() const { return words_; }

  // Prints "check: <fact>".
  void check(const std::string& fact) const;
  // Waits for the alert a step brings, prints it ("check: asked: ...") and
  // taps its button `button`.
  platform::Status answer(const std::string& button);
  // Prints "road failed: <why>" and answers RoadEnd::Otherwise.
  RoadEnd failed(const std::string& why) const;
  // Prints "done: <summary>" and answers `end`.
  RoadEnd done(RoadEnd end, const std::string& summary) const;

 private:
  platform::UiDriver& driver_;
  std::shared_ptr<fv::AppDelegate> app_;
  std::vector<std::string> words_;
  std::ostream& out_;
  RoadOptions options_;
};

using RoadFunction = RoadEnd (*)(RoadCall& call);

struct RoadEntry {
  std::string_view name;
  // The words it takes, for the usage text: "KEY [--stop-mid-file]".
  std::string_view usage;
  RoadFunction walk;
};

// Every road, in the order the usage text lists them.
std::span<const RoadEntry> roads();
const RoadEntry* findRoad(std::string_view name);
// "  --drive <name> <usage>" for every road, one a line.
std::string roadsUsage();

// Prints what a library road saw: the alert, where it ended, the progress
// screen's counts and each result row.
void printReport(std::ostream& out, const RoadReport& report);

}  // namespace roads
