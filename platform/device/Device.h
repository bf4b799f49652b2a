#pragma once
// Device answers the facts of the device the application runs on that the
// application shows or reports: the name its owner gave it, whether it is a
// phone or a tablet, its system's name and version, and its model. The name
// starts as the host's name and the kind as a phone; a program (or a test
// standing in for another device) may set both. The system's name and
// version and the model come from the running kernel. Safe to use from any
// thread.

#include <mutex>
#include <optional>
#include <string>

namespace platform {

enum class InterfaceIdiom { Phone, Pad };

class Device {
 public:
  static Device& current();

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string name() const;
  void setName(std::string name);

  InterfaceIdiom userInterfaceIdiom() const;
  void setUserInterfaceIdiom(InterfaceIdiom idiom);

  // The running system's name: the kernel's ("Linux").
  std::string systemName() const;
  // The running system's release ("6.1.0-18-amd64").
  std::string systemVersion() const;
  // The device's model text: the machine's hardware name ("x86_64").
  std::string model() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  InterfaceIdiom idiom_ = InterfaceIdiom::Phone;
};

}  // namespace platform
