#include "platform/media/Ffmpeg.h"

#include <dlfcn.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace platform::ffmpeg {

namespace {

// The file names the linker would have recorded: the major versions of the
// headers this was compiled with.
constexpr const char* kSwscale = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kAvcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// Loads the named libraries (kept for the life of the process) and fills a
// table from them; false when a library or a function is missing.
class Loader {
 public:
  explicit Loader(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        ok_ = false;
        return;
      }
      handles_.push_back(handle);
    }
  }

  template <class Function>
  void find(Function& function, const char* name) {
    for (void* handle : handles_) {
      if (void* address = ::dlsym(handle, name)) {
        function = reinterpret_cast<Function>(address);
        return;
      }
    }
    ok_ = false;
  }

  bool ok() const { return ok_; }

 private:
  std::vector<void*> handles_;
  bool ok_ = true;
};

#define FV_FFMPEG_FIND(name) loader.find(table.name, #name);

std::optional<Scaler> loadScaler() {
  Loader loader({kSwscale});
  Scaler table;
  FV_FFMPEG_SCALER_FUNCTIONS(FV_FFMPEG_FIND)
  if (!loader.ok()) return std::nullopt;
  return table;
}

std::optional<Video> loadVideo() {
  Loader loader({kAvutil, kAvcodec, kAvformat});
  Video table;
  FV_FFMPEG_VIDEO_FUNCTIONS(FV_FFMPEG_FIND)
  table.scaler = ffmpeg::scaler();
  if (!loader.ok() || !table.scaler) return std::nullopt;
  return table;
}

#undef FV_FFMPEG_FIND

}  // namespace

const Scaler* scaler() {
  static const std::optional<Scaler> loaded = loadScaler();
  return loaded ? &*loaded : nullptr;
}

const Video* video() {
  static const std::optional<Video> loaded = loadVideo();
  return loaded ? &*loaded : nullptr;
}

}  // namespace platform::ffmpeg
