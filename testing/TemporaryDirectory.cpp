/*
 * Makes a private directory with mkdtemp and removes it, with its contents, on destruction.
 */
#include "testing/TemporaryDirectory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fvtest {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  // For prefix "ferro" under /tmp this is "/tmp/ferro-XXXXXX"; mkdtemp replaces the Xs in place,
  // so pattern then holds the made path.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory from " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace fvtest
