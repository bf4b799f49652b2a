/*
 * Answers the device's facts from the running system (uname, the host name, firmware texts under
 * /sys/class/dmi/id, /etc/os-release) and keeps what a program sets in one Device under its mutex.
 * Getters return a set value or ask the system afresh at each call, so nothing read from the
 * system is cached. runAsComputer() alone changes several answers at once: the computer flag and
 * the model.
 */
#include "platform/device/Device.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

std::string hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // One byte is kept back from gethostname so the zeroed buffer always ends in NUL; a failure or
  // an empty name gives "localhost".
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
  return buffer;
}

utsname systemNames() {
  utsname names{};
  // On failure the struct is zeroed again, so every field reads as an empty string.
  if (::uname(&names) != 0) names = utsname{};
  return names;
}

// The first line of a small system file, without its end; "" when unreadable.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line.substr(0, 120);
}

// A text the firmware tells (`name` under /sys/class/dmi/id of `root`), ""
// when it tells none: firmware that was never told leaves words of its own.
std::string firmwareText(const std::string& root, const char* name) {
  std::string text = firstLine(root + "/sys/class/dmi/id/" + name);
  for (const char* placeholder : {"To be filled by O.E.M.", "System Product Name", "System manufacturer",
                                  "Default string", "Not Specified", "None"})
    if (text == placeholder) text.clear();
  return text;
}

// The number at the start of one dotted part ("10b" gives 10, "b" 0).
long long leadingNumber(std::string_view part) {
  long long value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    // Once the value reaches 10^12 further digits are ignored, so a long run of digits cannot
    // overflow.
    value = value < 1'000'000'000'000LL ? value * 10 + (c - '0') : value;
  }
  return value;
}

}  // namespace

std::weak_ordering compareVersions(std::string_view a, std::string_view b) {
  // A side already used up gives 0, so "7" against "7.0" compares 7 with 7, then 0 with 0:
  // equivalent. The first unequal pair decides.
  while (!a.empty() || !b.empty()) {
    const auto take = [](std::string_view& text) {
      const auto dot = text.find('.');
      const std::string_view part = text.substr(0, dot);
      text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
      return leadingNumber(part);
    };
    const long long x = take(a);
    const long long y = take(b);
    if (x != y) return x <=> y;
  }
  return std::weak_ordering::equivalent;
}

Device& Device::current() {
  static Device device;
  return device;
}

std::string Device::name() const {
  MutexLock lock(mutex_);
  return name_ ? *name_ : hostName();
}

void Device::setName(std::string name) {
  MutexLock lock(mutex_);
  name_ = std::move(name);
}

InterfaceIdiom Device::userInterfaceIdiom() const {
  MutexLock lock(mutex_);
  return idiom_;
}

void Device::setUserInterfaceIdiom(InterfaceIdiom idiom) {
  MutexLock lock(mutex_);
  idiom_ = idiom;
}

std::string Device::systemName() const { return systemNames().sysname; }

std::string Device::systemVersion() const { return systemNames().release; }

std::string Device::model() const {
  {
    MutexLock lock(mutex_);
    // The lock is released before userInterfaceIdiom(), which takes the same mutex itself.
    if (model_) return *model_;
  }
  return userInterfaceIdiom() == InterfaceIdiom::Pad ? "Tablet" : "Phone";
}

void Device::setModel(std::string model) {
  MutexLock lock(mutex_);
  model_ = std::move(model);
}

std::string Device::osType() const {
  if (!isComputer()) return "ios";
  std::string word = systemNames().sysname;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "Linux" gives "linux"; when uname failed and the name is empty, "unix" stands in.
  return word.empty() ? "unix" : word;
}

std::optional<std::string> Device::computerMaker() const {
  if (!isComputer()) return std::nullopt;
  // As a computer there is always a value, "" when the firmware gives nothing or only a
  // placeholder.
  return escapeControlCharacters(firmwareText("/", "sys_vendor"));
}

void Device::runAsComputer() {
  // The files are read before the lock is taken; the model set here replaces any given earlier
  // through setModel.
  const std::string described = describeComputer();
  MutexLock lock(mutex_);
  computer_ = true;
  model_ = described;
}

bool Device::isComputer() const {
  MutexLock lock(mutex_);
  return computer_;
}

std::string Device::describeComputer(const std::string& root) {
  const std::string product = firmwareText(root, "product_name");
  std::string system;
  std::string name, version, pretty;
  std::ifstream release(root + "/etc/os-release");
  std::string line;
  // At most 200 lines are read, a later line of the same key replacing an earlier one; quotes are
  // stripped only when the same mark ends the value, so NAME='Arch Linux' gives Arch Linux.
  for (int lines = 0; lines < 200 && std::getline(release, line); ++lines) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    const std::string key = line.substr(0, equals);
    if (key == "NAME") name = value;
    else if (key == "VERSION_ID") version = value;
    else if (key == "PRETTY_NAME") pretty = value;
  }
  // NAME with VERSION_ID wins ("Debian GNU/Linux" and "12" give "Debian GNU/Linux 12"), then
  // PRETTY_NAME, then the kernel's name.
  if (!name.empty()) system = version.empty() ? name : name + " " + version;
  else if (!pretty.empty()) system = pretty;
  else system = systemNames().sysname;
  const std::string described = (product.empty() ? std::string("Computer") : product) + (system.empty() ? "" : ", " + system);
  // The text is cut to 120 characters before escaping, so the escaped result may be longer.
  return escapeControlCharacters(described.substr(0, 120));
}

std::string Device::interfaceSystemVersion() const {
  MutexLock lock(mutex_);
  return interfaceVersion_;
}

void Device::setInterfaceSystemVersion(std::string version) {
  MutexLock lock(mutex_);
  interfaceVersion_ = std::move(version);
}

bool Device::isInterfaceSystemVersionBefore(std::string_view version) const {
  return compareVersions(interfaceSystemVersion(), version) < 0;
}

DeviceOrientation Device::orientation() const {
  MutexLock lock(mutex_);
  return orientation_;
}

void Device::setOrientation(DeviceOrientation orientation) {
  MutexLock lock(mutex_);
  orientation_ = orientation;
}

bool Device::isMultitaskingSupported() const {
  MutexLock lock(mutex_);
  return multitasking_;
}

void Device::setMultitaskingSupported(bool supported) {
  MutexLock lock(mutex_);
  multitasking_ = supported;
}

}  // namespace platform
