#pragma once
// Device answers the facts of the device the application runs on that the
// application shows or reports: the name its owner gave it, whether it is a
// phone or a tablet, its system's name and version, and its model. The name
// starts as the host's name and the kind as a phone; a program (or a test standing in
// for another device) may set both, and a program that runs as a computer (the
// command, a window on a desktop) says so (runAsComputer()). The system's name
// and version come from the running kernel; the model follows the kind. Safe
// to use from any thread.
//
// Easy to get wrong: systemVersion() is the kernel's release, which the
// engine reports to the key server; screens that choose a layout by system
// version ask interfaceSystemVersion() instead (the interface generation the
// screens are drawn for, "7.0" unless set), and compare it numerically with
// compareVersions(), never as text ("10.0" is after "7.0").

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"

namespace platform {

enum class InterfaceIdiom { Phone, Pad };

// The platform's physical orientations, with its numbers.
enum class DeviceOrientation {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,  // the home button on the right
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6,
};

// Dotted version texts compared number by number ("6.1.2" < "6.10";
// missing parts count as 0, so "7" equals "7.0"). A part that is not a
// number compares by its leading digits (none: 0).
std::weak_ordering compareVersions(std::string_view a, std::string_view b);

class Device {
 public:
  static Device& current();

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string name() const EXCLUDES(mutex_);
  void setName(std::string name) EXCLUDES(mutex_);

  InterfaceIdiom userInterfaceIdiom() const EXCLUDES(mutex_);
  void setUserInterfaceIdiom(InterfaceIdiom idiom) EXCLUDES(mutex_);

  // The running system's name: the kernel's ("Linux").
  std::string systemName() const;
  // The running system's release ("6.1.0-18-amd64").
  std::string systemVersion() const;
  // The device's model as its owner knows it, by its kind: "Phone" or
  // "Tablet" (peers see it beside the device's name; the processor's name
  // would tell them nothing), unless set: a program that runs as a
  // computer sets describeComputer().
  std::string model() const EXCLUDES(mutex_);
  void setModel(std::string model) EXCLUDES(mutex_);
  // The word the key server and the devices it meets know this device's
  // system by: "ios" (the phone this platform stands in for) unless it runs
  // as a computer, then the running kernel's name in lower case ("linux"),
  // which the screens draw as a computer (any word but "ios" and "android").
  std::string osType() const EXCLUDES(mutex_);
  // The computer's maker as its firmware tells it ("" where it tells none)
  // when it runs as a computer; none otherwise (the phone's maker is the
  // application's to say).
  std::optional<std::string> computerMaker() const EXCLUDES(mutex_);
  // This device is a computer to the devices it meets from now on: osType()
  // and computerMaker() as above, model() describeComputer().
  void runAsComputer() EXCLUDES(mutex_);
  bool isComputer() const EXCLUDES(mutex_);
  // This computer as a person knows it: the maker's product name where the
  // firmware tells it (else "Computer") and the system's name and version,
  // "ThinkPad X1, Debian GNU/Linux 12". The files are read from `root`
  // ("/" but in tests).
  static std::string describeComputer(const std::string& root = "/");

  // The interface generation screens are laid out for; "7.0" unless set.
  std::string interfaceSystemVersion() const;
  void setInterfaceSystemVersion(std::string version) EXCLUDES(mutex_);
  // Whether interfaceSystemVersion() is numerically before `version`: the
  // screens' "before 6.0" and "before 7.0" tests.
  bool isInterfaceSystemVersionBefore(std::string_view version) const;

  // The way the device is held; Portrait unless set (the driver's rotate).
  DeviceOrientation orientation() const EXCLUDES(mutex_);
  void setOrientation(DeviceOrientation orientation) EXCLUDES(mutex_);

  // Whether applications keep running in the background; true here unless
  // set (a test standing in for an older device turns it off).
  bool isMultitaskingSupported() const EXCLUDES(mutex_);
  void setMultitaskingSupported(bool supported) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::optional<std::string> name_ GUARDED_BY(mutex_);
  std::optional<std::string> model_ GUARDED_BY(mutex_);
  InterfaceIdiom idiom_ GUARDED_BY(mutex_) = InterfaceIdiom::Phone;
  std::string interfaceVersion_ GUARDED_BY(mutex_) = "7.0";
  DeviceOrientation orientation_ GUARDED_BY(mutex_) = DeviceOrientation::Portrait;
  bool multitasking_ GUARDED_BY(mutex_) = true;
  bool computer_ GUARDED_BY(mutex_) = false;
};

}  // namespace platform
