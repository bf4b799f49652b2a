#pragma once
// Bundle is the application's own description of itself: its information
// dictionary (version and build under the platform's usual keys, and the
// deployment's settings: hosts, ids and addresses of the services it uses),
// its default strings table, through which every visible text is looked up
// by key, and its resource directory (images, web pages and other files that
// ship with the application). The program fills all three at start-up;
// until then they are empty. Safe to use from any thread.
//
// Easy to get wrong: a key with no entry in the table answers the given
// default, and with an empty default the key itself, so a missing text shows
// as its key rather than as nothing; the missed keys are recorded so that a
// test can list them. Information keys asked for without an entry are
// recorded the same way, so that a run can tell which settings it lacked.
// Resource names are single file names: a name that would reach outside the
// resource directory is refused.
//
// Besides the main bundle there are bundle directories that ship inside it
// (a library's own resources): bundleWithPath opens one, with the directory
// as its resource directory, its own strings table and information
// dictionary.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

class Image;

inline constexpr const char* kBundleShortVersionStringKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kBundleExecutableKey = "CFBundleExecutable";
inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kBundleNameKey = "CFBundleName";
// An array of dictionaries, each listing URL schemes under kBundleUrlSchemesKey.
inline constexpr const char* kBundleUrlTypesKey = "CFBundleURLTypes";
inline constexpr const char* kBundleUrlSchemesKey = "CFBundleURLSchemes";
// A dictionary whose "CFBundlePrimaryIcon" lists image names under "CFBundleIconFiles".
inline constexpr const char* kBundleIconsKey = "CFBundleIcons";
// The file of a bundle directory's default strings table: a property list
// whose dictionary maps keys to texts.
inline constexpr const char* kBundleStringsTableFile = "Localizable.strings";
// The file of a bundle directory's information dictionary: a property list
// (XML or binary) holding a dictionary.
inline constexpr const char* kBundleInfoFile = "Info.plist";

class Bundle {
 public:
  static Bundle& main();
  // The bundle directory at `path`, its strings table read from
  // kBundleStringsTableFile there (empty when missing or unreadable, which
  // is logged), and its information dictionary from kBundleInfoFile the same
  // way; nullptr when `path` is not a directory.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
  // The dictionary of the property list file at `path`; an error naming the
  // file when it is missing, unreadable or holds something else.
  static Result<Dictionary> readInfoFile(const std::string& path);

  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The entry, or null (the key is then recorded as missing).
  Value objectForInfoDictionaryKey(std::string_view key) const EXCLUDES(mutex_);
  // The whole dictionary, a copy.
  Dictionary infoDictionary() const EXCLUDES(mutex_);
  void setInfoDictionary(Dictionary info) EXCLUDES(mutex_);
  // Each entry of `entries` replaces or adds the entry of its key.
  void addInfoEntries(const Dictionary& entries) EXCLUDES(mutex_);
  // Keys objectForInfoDictionaryKey was asked for that had no entry, each
  // once, in the order missed.
  std::vector<std::string> missingInfoKeys() const EXCLUDES(mutex_);
  void clearMissingInfoKeys() EXCLUDES(mutex_);

  std::string localizedString(std::string_view key, std::string_view defaultValue = {}) const;
  void setLocalizedStrings(Dictionary table) EXCLUDES(mutex_);
  // Whether the table has a text for `key`; records no miss.
  bool hasLocalizedString(std::string_view key) const EXCLUDES(mutex_);
  // Keys asked for that had no text entry, each once, in the order missed.
  std::vector<std::string> missingLocalizedKeys() const EXCLUDES(mutex_);
  void clearMissingLocalizedKeys() EXCLUDES(mutex_);

  // Empty until set; then resources are looked up there.
  std::string resourceDirectory() const EXCLUDES(mutex_);
  void setResourceDirectory(std::string directory) EXCLUDES(mutex_);
  // The path of the existing file "name.type" (just `name` when `type` is
  // empty) in the resource directory; nullopt when there is none, or when
  // the name is refused: empty, ".", "..", or holding '/' or NUL, or a file
  // whose real path lies outside the directory (a link out of it).
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
  // A PNG or JPEG resource as an image: "name@2x.png" (scale 2) when it
  // exists, else "name.png" (scale 1); a name that has an extension keeps
  // it. Decoded once and shared; nullptr when missing or unreadable.
  std::shared_ptr<const Image> imageNamed(std::string_view name) const;

 private:
  mutable Mutex mutex_;
  Dictionary info_ GUARDED_BY(mutex_);
  Dictionary strings_ GUARDED_BY(mutex_);
  mutable std::vector<std::string> missing_ GUARDED_BY(mutex_);
  mutable std::vector<std::string> missingInfo_ GUARDED_BY(mutex_);
  std::string resources_ GUARDED_BY(mutex_);
  mutable std::map<std::string, std::shared_ptr<const Image>, std::less<>> images_ GUARDED_BY(mutex_);
};

}  // namespace platform
