#pragma once
// BaseInfo is the base of the small records that describe the sending device
// (what it is, how it is connected, where it is) inside key-server and
// file-server messages. Each record is made fresh for each message by its
// class's getInstance(), so a message reports the state of the moment;
// toDictionary() gives the JSON members that the request sending merges into
// the message body.

#include <string>

#include "platform/core/Value.h"
#include "platform/device/Device.h"

namespace fv {

class BaseInfo {
 public:
  BaseInfo() = default;
  virtual ~BaseInfo() = default;
  BaseInfo(const BaseInfo&) = default;
  BaseInfo& operator=(const BaseInfo&) = default;

  // The record's members, "os_type" among them. Abstract here.
  virtual platform::Dictionary toDictionary() const;

  // The system kind the key server knows this device by ("ios" unless the
  // program runs as a computer: platform::Device::osType()).
  std::string osType = platform::Device::current().osType();

 protected:
  // The members every record starts with.
  platform::Dictionary baseDictionary() const;
};

}  // namespace fv
