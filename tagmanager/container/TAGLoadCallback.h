#pragma once
// TAGLoadCallback hears one source of a container's resource (the saved copy
// on disk, or a download): startLoad when a load begins, then exactly one of
// onSuccess with what was loaded or onFailure with a TAGLoadFailure code.
// `Loaded` is the message the source delivers.
//
// Easy to get wrong: the three calls may come on different threads (a disk
// load starts on a background queue and reports on the main queue), so an
// implementation guards its own state.

#include <cstdint>
#include <memory>
#include <ostream>

namespace fv {

// Why a load failed; the meaning of a code depends on the source.
enum class TAGLoadFailure : std::int32_t {
  // Disk: no saved resource (no file, or the container is being previewed).
  // Network: the connection could not be made or failed.
  NotAvailable = 1,
  // Disk: the saved resource is unreadable or incomplete. Network: an HTTP
  // status other than 200 and 404.
  IoError = 2,
  // Network: HTTP 404, a reply that could not be parsed, or no resource.
  ServerError = 3,
};

inline std::ostream& operator<<(std::ostream& out, TAGLoadFailure failure) {
  switch (failure) {
    case TAGLoadFailure::NotAvailable: return out << "NotAvailable(1)";
    case TAGLoadFailure::IoError: return out << "IoError(2)";
    case TAGLoadFailure::ServerError: return out << "ServerError(3)";
  }
  return out << "TAGLoadFailure(" << static_cast<std::int32_t>(failure) << ")";
}

template <class Loaded>
class TAGLoadCallback {
 public:
  virtual ~TAGLoadCallback() = default;
  virtual void startLoad() = 0;
  virtual void onSuccess(std::shared_ptr<Loaded> loaded) = 0;
  virtual void onFailure(TAGLoadFailure failure) = 0;
};

}  // namespace fv
