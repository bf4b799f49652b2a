#pragma once
// TemporaryDirectory is a fresh, owner-only directory under the system's
// temporary folder that is removed with everything in it when the object
// goes away. Tests use it for files they make at run time (certificates,
// received files), so that nothing is left behind and nothing is shared
// between tests running in parallel.

#include <filesystem>
#include <string>
#include <string_view>

namespace fvtest {

class TemporaryDirectory {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  explicit TemporaryDirectory(std::string_view prefix = "ferro");
  ~TemporaryDirectory();

  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() joined with `name`.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace fvtest
