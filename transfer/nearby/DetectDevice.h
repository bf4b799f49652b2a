#pragma once
// DetectDevice builds the send screen's list of target devices: first up to
// three phones or tablets this device recently exchanged files with (read
// from the device databases on a background thread of its own), then every
// device the key server reports nearby (SearchNearbyTaskManager). A nearby
// device that is listed already is updated in place, and its stored record
// with it, so the stored devices keep the first places.
//
// Threads: the list and the three counts change only on the main thread,
// together, each time just before the delegate hears
// DetectDeviceDelegateOnGenerateDeviceList (also on the main thread);
// readers on any thread get a copy. The preparation thread builds its list
// privately and hands it over through the main loop.
//
// Easy to get wrong: the delegate is held weakly (a screen that went away
// hears nothing), and after cancel() it hears nothing more. Make it with
// create(): it hands itself to the search as a weak delegate, and its
// preparation keeps it alive until the prepared list has reached the main
// loop. When it goes away it stops the search it started, unless another
// detection has taken the search over.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/Mutex.h"
#include "transfer/nearby/DetectPeerDeviceInfo.h"
#include "transfer/nearby/SearchNearbyTaskManager.h"

namespace fv {

class DetectDeviceDelegate {
 public:
  virtual ~DetectDeviceDelegate() = default;
  // The list has changed: read devices() and the counts.
  virtual void DetectDeviceDelegateOnGenerateDeviceList() {}
};

class DetectDevice : public SearchNearbyTaskManagerDelegate, public std::enable_shared_from_this<DetectDevice> {
 public:
  // How many recent devices the preparation reads at first, and adds each
  // time too few phones were among them.
  static constexpr int kHistoryWindow = 10;
  // The most stored devices the list starts with.
  static constexpr int kPreparedDevices = 3;

  static std::shared_ptr<DetectDevice> create(std::weak_ptr<DetectDeviceDelegate> delegate = {});

  explicit DetectDevice(std::weak_ptr<DetectDeviceDelegate> delegate = {}) : delegate_(std::move(delegate)) {}
  ~DetectDevice() override;
  DetectDevice(const DetectDevice&) = delete;
  DetectDevice& operator=(const DetectDevice&) = delete;

  // Lifts a cancel and builds the list anew: empties it, prepares the
  // stored devices on a new thread, then searches. Any thread.
  void run();
  // No message reaches the delegate after this; the search stops. Any
  // thread.
  void cancel();
  bool isCanceled() const { return isCanceled_; }

  std::vector<DetectPeerDeviceInfo> devices() const;
  // The list's length.
  std::int32_t deviceCountAll() const EXCLUDES(mutex_);
  // The stored devices at its start.
  std::int32_t deviceCountPrepared() const EXCLUDES(mutex_);
  // The devices the search added.
  std::int32_t deviceCountDetected() const EXCLUDES(mutex_);

  // Merges what the search found; main thread.
  void searchNearbyTaskManagerDidFinish(const std::vector<PeerDeviceInfo>& found) override;

 private:
  // The background preparation of run number `generation`; `self` goes to
  // the main loop with the prepared list.
  static void prepare(std::shared_ptr<DetectDevice> self, std::uint64_t generation);
  // The stored mobile devices to start the list with (background thread).
  std::vector<DetectPeerDeviceInfo> prepareStoredDevices() const;
  // On the main loop: installs a prepared list (of the latest run only),
  // then starts the search when asked, then tells the delegate.
  enum class ThenSearch { No, Yes };
  void publishPrepared(std::uint64_t generation, std::vector<DetectPeerDeviceInfo> list, ThenSearch search);
  void runSearchDeviceTaskManager();
  // Tells the delegate, unless cancelled; main thread.
  void tellDelegate() const;

  const std::weak_ptr<DetectDeviceDelegate> delegate_;
  std::atomic<bool> isCanceled_ = false;
  std::atomic<std::uint64_t> generation_ = 0;

  // Written on the main thread only.
  mutable platform::Mutex mutex_;
  std::vector<DetectPeerDeviceInfo> devices_ GUARDED_BY(mutex_);
  std::int32_t deviceCountAll_ GUARDED_BY(mutex_) = 0;
  std::int32_t deviceCountPrepared_ GUARDED_BY(mutex_) = 0;
  std::int32_t deviceCountDetected_ GUARDED_BY(mutex_) = 0;
  // The search this detection started, to stop when it goes away.
  std::shared_ptr<SearchNearbyTaskManager> search_ GUARDED_BY(mutex_);
};

}  // namespace fv
