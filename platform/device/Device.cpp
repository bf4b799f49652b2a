#include "platform/device/Device.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

namespace {

std::string hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
  return buffer;
}

utsname systemNames() {
  utsname names{};
  if (::uname(&names) != 0) names = utsname{};
  return names;
}

}  // namespace

Device& Device::current() {
  static Device device;
  return device;
}

std::string Device::name() const {
  std::lock_guard lock(mutex_);
  return name_ ? *name_ : hostName();
}

void Device::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

InterfaceIdiom Device::userInterfaceIdiom() const {
  std::lock_guard lock(mutex_);
  return idiom_;
}

void Device::setUserInterfaceIdiom(InterfaceIdiom idiom) {
  std::lock_guard lock(mutex_);
  idiom_ = idiom;
}

std::string Device::systemName() const { return systemNames().sysname; }

std::string Device::systemVersion() const { return systemNames().release; }

std::string Device::model() const { return systemNames().machine; }

}  // namespace platform
