#pragma once
// TAGPreviewManager is the process-wide record of which container, if any,
// is being previewed: a preview link switches one container to an
// unpublished version, downloaded with the path and query kept here, and a
// matching leave link switches it back. The state lives in memory only.
//
// Easy to get wrong: the link's "ltk_auth" value is a credential; every line
// this class logs masks it. Link handling is serialised by the tag manager;
// containers read the state from any thread, so the fields are guarded here
// too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"
#include "platform/core/Url.h"

namespace fv {

class TAGPreviewManager {
 public:
  enum class PreviewMode : std::int32_t { NotPreviewing = 0, Previewing = 1 };

  // The shared instance, made on first use. Any thread.
  static TAGPreviewManager& instance();

  // Whether `url` was a preview link that changed the state; a missing URL
  // answers false.
  bool generatePreviewDataForUrl(const std::optional<platform::Url>& url);
  bool isPreviewingContainer(std::string_view containerId) const EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);
  // The value of the query's first parameter (empty when it has none).
  static std::string containerIdForQuery(std::string_view query);
  // `text` (a link, a query or a log line) with the value of every
  // "ltk_auth" parameter masked, for logging.
  static std::string redactPreviewAuth(std::string_view text);

  PreviewMode previewMode() const EXCLUDES(mutex_);
  // "/r?" and the preview link's query; nothing when not previewing.
  std::optional<std::string> ctfeUrlPath() const EXCLUDES(mutex_);
  // The last previewed container's id, kept after the preview ends.
  std::optional<std::string> containerId() const EXCLUDES(mutex_);

  TAGPreviewManager(const TAGPreviewManager&) = delete;
  TAGPreviewManager& operator=(const TAGPreviewManager&) = delete;

 private:
  TAGPreviewManager() = default;

  mutable platform::Mutex mutex_;
  PreviewMode previewMode_ GUARDED_BY(mutex_) = PreviewMode::NotPreviewing;
  std::optional<std::string> ctfeUrlPath_ GUARDED_BY(mutex_);
  std::optional<std::string> containerId_ GUARDED_BY(mutex_);
};

}  // namespace fv
