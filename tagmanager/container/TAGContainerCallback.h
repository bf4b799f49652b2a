#pragma once
// TAGContainerCallback is how whoever opens a container hears about its
// loads: each load from the saved copy (Saved) or the container server
// (Network) begins, then either succeeds or fails with a TAGRefreshFailure.
// The codes keep their fixed numbers, which callers store and compare.
//
// Easy to get wrong: the calls come on the main thread for the saved copy
// and on the download's run loop for the network, never with the
// container's lock held, so a callback may use the container freely.

#include <cstdint>
#include <memory>
#include <ostream>

namespace fv {

class TAGContainer;

enum class TAGRefreshType : std::int32_t {
  Saved = 0,    // the copy saved on disk
  Network = 1,  // a download from the container server
};

enum class TAGRefreshFailure : std::int32_t {
  NoSavedContainer = 0,
  IoError = 1,
  NoNetwork = 2,
  NetworkError = 3,
  ServerError = 4,
  UnknownError = 5,
};

inline std::ostream& operator<<(std::ostream& out, TAGRefreshType type) {
  switch (type) {
    case TAGRefreshType::Saved: return out << "Saved(0)";
    case TAGRefreshType::Network: return out << "Network(1)";
  }
  return out << "TAGRefreshType(" << static_cast<std::int32_t>(type) << ")";
}

inline std::ostream& operator<<(std::ostream& out, TAGRefreshFailure failure) {
  switch (failure) {
    case TAGRefreshFailure::NoSavedContainer: return out << "NoSavedContainer(0)";
    case TAGRefreshFailure::IoError: return out << "IoError(1)";
    case TAGRefreshFailure::NoNetwork: return out << "NoNetwork(2)";
    case TAGRefreshFailure::NetworkError: return out << "NetworkError(3)";
    case TAGRefreshFailure::ServerError: return out << "ServerError(4)";
    case TAGRefreshFailure::UnknownError: return out << "UnknownError(5)";
  }
  return out << "TAGRefreshFailure(" << static_cast<std::int32_t>(failure) << ")";
}

class TAGContainerCallback {
 public:
  virtual ~TAGContainerCallback() = default;
  virtual void containerRefreshBegin(const std::shared_ptr<TAGContainer>& container, TAGRefreshType refreshType) = 0;
  virtual void containerRefreshSuccess(const std::shared_ptr<TAGContainer>& container,
                                       TAGRefreshType refreshType) = 0;
  virtual void containerRefreshFailure(const std::shared_ptr<TAGContainer>& container, TAGRefreshFailure failure,
                                       TAGRefreshType refreshType) = 0;
};

}  // namespace fv
