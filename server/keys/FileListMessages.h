#pragma once
// FileListMessages admit the file server's file-list messages ("POST
// /files/send" of a key's sender, "POST /files/recv" of a receiver): the
// body read and the device's password checked on a store worker, a
// receive's look-up spent from the budgets there, then the message handed
// to Transfers on the loop, which pairs the two sides.
//
// Easy to get wrong: a receive's first message is a key look-up and spends
// one; its later messages (they carry the receiver's file sizes) spend
// nothing unless the key turns out wrong, which only the transfer's answer
// tells: the look-up's hold is settled by that answer. The loop's own.

#include <memory>

#include "server/keys/ServiceContext.h"

namespace fvserver::keyservice {

class FileListMessages {
 public:
  explicit FileListMessages(const ServiceContext& context) : context_(context) {}
  FileListMessages(const FileListMessages&) = delete;
  FileListMessages& operator=(const FileListMessages&) = delete;

  void handle(Side side, const std::shared_ptr<Exchange>& exchange);

 private:
  const ServiceContext& context_;
};

}  // namespace fvserver::keyservice
