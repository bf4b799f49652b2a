#pragma once
// A sandbox of its own under the temporary folder (TMPDIR decides where),
// current while the object lives, for benchmarks of code that finds its
// files through the current sandbox; removed at the end.

#include <memory>
#include <string>
#include <string_view>

#include "platform/storage/Sandbox.h"
#include "testing/TemporaryDirectory.h"

namespace bench {

class BenchSandbox {
 public:
  explicit BenchSandbox(std::string_view prefix)
      : dir_(prefix),
        sandbox_(platform::Sandbox::create((dir_.path() / "sandbox").string())),
        previous_(platform::Sandbox::setCurrent(sandbox_)) {}
  ~BenchSandbox() { platform::Sandbox::setCurrent(previous_); }
  BenchSandbox(const BenchSandbox&) = delete;
  BenchSandbox& operator=(const BenchSandbox&) = delete;

  const platform::Sandbox& sandbox() const { return *sandbox_; }
  std::string libraryFile(const char* name) const { return sandbox_->libraryDirectory() + "/" + name; }

 private:
  fvtest::TemporaryDirectory dir_;
  std::shared_ptr<platform::Sandbox> sandbox_;
  std::shared_ptr<platform::Sandbox> previous_;
};

}  // namespace bench
