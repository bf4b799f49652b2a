#pragma once
// DownloadTask receives what a key holds: it looks the key up
// ("key/search/"), negotiates with the file server the reply names, and
// fetches each file with a GET for the rest of it, writing into the download
// directory from the offset the response's "Content-Range" names, and stamps
// each file with the sender's modification time (always: the options' flag
// for keeping time stamps is not consulted). A name that already exists
// takes a free numbered one ("photo(2).jpg").
//
// Names come from the other side, so they are confined: a name that is
// empty, absolute, has an empty, "." or ".." component or a NUL is refused
// (115); plain subfolders are kept. Names chosen earlier in the same list
// count as taken, and numbering never writes over a file (120 when no free
// name is left). A resumed file is written from the server's offset only if
// the local file reaches it, and is cut there, so a file never gets a hole
// of zeros or a stale tail.
//
// Made with BaseTask::create<DownloadTask>(delegate, key).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/TransferTask.h"

namespace fv {

class DownloadTask : public TransferTask {
 public:
  // `key` is whatever text the user gave (typed, scanned, from a link).
  DownloadTask(ConstructionKey constructionKey, std::string key);

  // The base's, then the download directory and the renaming flag.
  void setOptionValues(std::shared_ptr<DefaultValue> options) override;

  // The local path for a received name: the download directory joined with
  // it, or the first free numbered name when renaming is on and it exists
  // (or was chosen earlier for the same list). None when the name is not a
  // safe relative name or no free name is left.
  std::optional<std::string> getDownloadFilePath(const std::string& name);
  // The first offset of a "Content-Range" value ("bytes 4096-8191/8192");
  // 0 when the text has none.
  static std::uint64_t startFromContentRange(std::string_view header);
  // Whether a received name stays inside the download directory.
  static bool isSafeRelativeName(std::string_view name);

 protected:
  void generateKey() override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  bool setFileState(const platform::Array& files) override;
  void doTransferData() override;
  void onStartTransfer(const FilePtr& file, const platform::HttpResponse& response) override;
  void onTransfer(const FilePtr& file, platform::ByteView data) override;
  void onEndTransfer(const FilePtr& file) override;
  void stopDataRequest() override;

 private:
  // Opens (creating when missing) the file's local copy; false after
  // reporting the error.
  bool openLocalFile(TransferFileStateEx& file);
  // Closes the file's handle and stamps it with the sender's time.
  void closeLocalFile(TransferFileStateEx& file);

  OptionalText optDownloadPath_;
  bool optRenameFile_ = true;
  // Paths chosen for the list being taken over.
  std::set<std::string> takenPaths_;
};

}  // namespace fv
