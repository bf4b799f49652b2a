/*
 * Turns preview links into the shared preview state: each non-null link is logged with its
 * ltk_auth value masked, then matched whole against the enter pattern, which stores the "/r?" path
 * with the link's query and the id from the query's first parameter, or against the leave pattern,
 * which ends the preview only for the stored id. All reads and writes of the state take the one
 * mutex, so containers on other threads see either the old state or the new.
 */
#include "tagmanager/container/TAGPreviewManager.h"

#include "analytics/TAGLog.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Regex.h"

namespace fv {

namespace {

// Link patterns; the scheme is "tagmanager.c." and the application's own
// identifier, the dots matching any character.
constexpr std::string_view kEnterPreviewPattern =
    R"(^tagmanager.c.\S+:\/\/preview\/p\?id=\S+&ltk_auth=\S+&ltk_preview=\d+$)";
// The leave link has no ltk_auth and an empty ltk_preview; both patterns must match the whole
// link, so the parameters must come in the order written.
constexpr std::string_view kLeavePreviewPattern = R"(^tagmanager.c.\S+:\/\/preview\/p\?id=\S+&ltk_preview=$)";

// A pattern that fails to compile, or a match that yields no result, counts as no match.
bool previewLinkMatches(std::string_view pattern, std::string_view text) {
  auto regex = platform::Regex::compile(pattern);
  if (!regex) return false;
  auto matched = regex->matchesWhole(text);
  return matched && *matched;
}

}  // namespace

TAGPreviewManager& TAGPreviewManager::instance() {
  // Never destroyed: containers on background threads may ask while the
  // process runs its static destructors.
  static auto* shared = new TAGPreviewManager();
  return *shared;
}

// Example: "p?ltk_auth=XYZ&id=C" copies "p?ltk_auth=", then the masked "XYZ", then "&id=C"; a
// value ends at &, #, whitespace or the end of the text, and each further occurrence is masked in
// turn.
std::string TAGPreviewManager::redactPreviewAuth(std::string_view text) {
  constexpr std::string_view kAuthName = "ltk_auth=";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    auto at = text.find(kAuthName, from);
    if (at == std::string_view::npos) break;
    auto valueStart = at + kAuthName.size();
    auto valueEnd = text.find_first_of("&# \t\r\n", valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = text.size();
    out.append(text.substr(from, valueStart - from));
    out += platform::redact(text.substr(valueStart, valueEnd - valueStart));
    from = valueEnd;
  }
  out.append(text.substr(from));
  return out;
}

// Reads the first parameter whatever its name: "id=a=b&x=y" gives "a", since the value stops at a
// further "="; a parameter without "=" gives an empty id.
std::string TAGPreviewManager::containerIdForQuery(std::string_view query) {
  auto first = query.substr(0, query.find('&'));
  auto equals = first.find('=');
  if (equals == std::string_view::npos) return {};
  auto value = first.substr(equals + 1);
  return std::string(value.substr(0, value.find('=')));
}

bool TAGPreviewManager::generatePreviewDataForUrl(const std::optional<platform::Url>& url) {
  if (!url) return false;
  const std::string link = url->absoluteString();
  // Logged before either pattern is tried, so every non-null URL leaves this line, masked.
  const std::string previewLine = "Preview Url = " + redactPreviewAuth(link);
  TAGLog::info(previewLine);
  const std::string query = url->query().value_or("");
  if (previewLinkMatches(kEnterPreviewPattern, link)) {
    platform::MutexLock lock(mutex_);
    previewMode_ = PreviewMode::Previewing;
    ctfeUrlPath_ = "/r?" + query;
    containerId_ = containerIdForQuery(query);
    return true;
  }
  if (previewLinkMatches(kLeavePreviewPattern, link)) {
    platform::MutexLock lock(mutex_);
    // A leave link for any other id falls through to the "Not a tag manager" line and false;
    // containerId_ is left as it was.
    if (containerId_ && containerIdForQuery(query) == *containerId_) {
      previewMode_ = PreviewMode::NotPreviewing;
      ctfeUrlPath_.reset();
      return true;
    }
  }
  TAGLog::info("Not a tag manager " + previewLine);
  return false;
}

bool TAGPreviewManager::isPreviewingContainer(std::string_view containerId) const {
  platform::MutexLock lock(mutex_);
  return previewMode_ == PreviewMode::Previewing && containerId_ && *containerId_ == containerId;
}

void TAGPreviewManager::clear() {
  platform::MutexLock lock(mutex_);
  previewMode_ = PreviewMode::NotPreviewing;
  ctfeUrlPath_.reset();
  containerId_.reset();
}

TAGPreviewManager::PreviewMode TAGPreviewManager::previewMode() const {
  platform::MutexLock lock(mutex_);
  return previewMode_;
}

std::optional<std::string> TAGPreviewManager::ctfeUrlPath() const {
  platform::MutexLock lock(mutex_);
  return ctfeUrlPath_;
}

std::optional<std::string> TAGPreviewManager::containerId() const {
  platform::MutexLock lock(mutex_);
  return containerId_;
}

}  // namespace fv
