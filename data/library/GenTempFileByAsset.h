#pragma once
// GenTempFileByAsset copies a photo-library item into a file of its own so
// that a screen can preview it (the received box does for album items): a
// photo as PNG, whatever the name's extension says; a video as the bytes of
// its default representation. The copy goes into the upload preview
// directory, which is emptied first: one preview at a time.
//
// The name comes from the transfer history, so it is outside input: a name
// that is not one plain file-name component, or whose extension is not
// letters and digits, is replaced by "file". Copies are written atomically,
// a video streamed.
//
// Threads: the lookup and the copy run on a background queue and the answer
// comes on the main thread; no URL is answered at once, on the calling
// thread. The delegate is held weakly until the answer.

#include <memory>
#include <string>

#include "platform/core/OptionalText.h"
#include "platform/media/PhotoLibrary.h"

namespace fv {

class GenTempFileByAssetDelegate {
 public:
  virtual ~GenTempFileByAssetDelegate() = default;
  // The copy's path, or none when there is no URL, no such item, or the
  // copy could not be made.
  virtual void genTempFileByAssetOnCompleted(const platform::OptionalText& path) = 0;
};

class GenTempFileByAsset {
 public:
  GenTempFileByAsset() = delete;

  static void getAssetByPath(const platform::OptionalText& assetUrl, const std::string& name,
                             std::weak_ptr<GenTempFileByAssetDelegate> delegate);

  // The name under which a history row's album item is copied: the last
  // "/"-separated part of the row's file name, or without one "file." and
  // the part of the URL after "ext="; then confined as below.
  static std::string copyNameForHistoryItem(const platform::OptionalText& fileName, const std::string& assetUrl);
  // `name` when it is one file-name component (not empty, ".", "..", no "/"
  // or NUL) whose extension, if it has a dot, is letters and digits only;
  // else "file".
  static std::string confinedCopyName(const std::string& name);

  // The copy itself, on the calling thread: the path, or none.
  static platform::OptionalText copyAsset(const platform::PhotoLibrary& library, const std::string& assetUrl,
                                          const std::string& name);
};

}  // namespace fv
