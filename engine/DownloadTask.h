#pragma once
// DownloadTask receives what a key holds: it looks the key up
// ("key/search/"), negotiates with the file server the reply names, and
// fetches each file with a GET for the rest of it, writing from the offset
// the response's "Content-Range" names, and stamps each file with the
// sender's modification time (always: the options' flag for keeping time
// stamps is not consulted). A name that already exists takes a free
// numbered one ("photo(2).jpg"), unless the file there is this one already
// received whole by this key (its name, size, the sender's time and a mark
// in an extended attribute): then it is kept and not fetched again, so
// receiving a key again after an interruption fetches only what is missing. Control characters of a name,
// and the unseen ones that hide or turn the text around them, are replaced
// by '_' in its local file name (localFileName; the wire name stays as sent).
//
// A file's bytes go to a hidden partial file beside its final path and are
// moved into place once the file is complete, so an interrupted receive
// never leaves a file that looks whole. The partial file is named after the
// key and the file, so a later receive of the same key (another process
// too) resumes it from its length when the file server offers the file
// again. When the task finishes successfully every file of the list is in
// place with its size and time, empty ones included.
//
// Names come from the other side, so they are confined: a name that is
// empty, absolute, has an empty, "." or ".." component or a NUL is refused
// (115); plain subfolders are kept, and a folder that leads out of the
// download directory through a link already there is refused (115). Names chosen earlier in the same list
// count as taken, and numbering never writes over a file (120 when no free
// name is left). A resumed file is written from the server's offset only if
// the local copy reaches it, and is cut there, so a file never gets a hole
// of zeros or a stale tail.
//
// A file's body is written on the network thread, straight from the
// network's buffer (UrlBodySink); the task's loop hears how much went in.
// Whatever stops the data request closes the file first, so nothing is
// written after it (a time stamp or a file-list message reads the file).
//
// An end-to-end encrypted key (the key server marks it) is received only
// with its link secret (setLinkSecret): its stream 0, the sealed file list,
// is fetched into memory and opened first, and gives the other streams
// their names, sizes and times; each file's records are decrypted as they
// arrive and only content that authenticated is written to its partial
// file, which holds plaintext of whole records, so a resume asks for the
// ciphertext from the record after the last one held. A stream that does
// not authenticate ends the task and leaves nothing of that file. A link
// secret given for a key the server holds unencrypted is refused too: a
// server must not downgrade what the sender encrypted.
//
// A parked key's small files (the file server holds them all) are fetched a
// few ahead of the one being written, into memory, on connections of their
// own: consecutive ones as runs, one request for many files whose body the
// listed sizes split (at most kRunsAhead runs of kRunMaxFiles files and
// kRunMaxBytes bytes), so that a folder of thousands of small files costs
// neither a round trip nor a request a file. A file server without runs
// (it answers them 404 or 400) is asked file by file ahead instead (at most
// kAheadWindow, kAheadMaxSize bytes each). A file fetched ahead goes
// through the same checks, decryption and partial file as one fetched in
// turn; one whose fetch failed, or whose state changed meanwhile, is
// fetched in turn, and one whose bytes were cut part way keeps what came
// and goes on from there as a cut request does.
//
// Made with BaseTask::create<DownloadTask>(delegate, key).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "e2e/FileList.h"
#include "e2e/Secret.h"
#include "engine/TransferTask.h"
#include "platform/core/Result.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FolderHandle.h"

namespace fv {

class DownloadTask : public TransferTask {
 public:
  // `key` is whatever text the user gave (typed, scanned, from a link).
  DownloadTask(ConstructionKey constructionKey, std::string key);

  // The key's link secret (before run()): the key is expected to be end to
  // end encrypted, and is decrypted with it.
  void setLinkSecret(const e2e::Secret& linkSecret);
  // Whether the secret derived from it is still held: from setLinkSecret()
  // until the task ends, however it ends.
  bool holdsTransferSecret() const { return transferSecret_.has_value(); }
  // The key server marked the key end-to-end encrypted (known from the key
  // step on).
  bool isEncrypted() const { return encrypted_; }
  // The files of the list: every file of a plain key; an encrypted key's
  // files without its stream 0 (the file list), once that was opened.
  FileStateList listedFiles() const;
  // The place of the first listed file in getFileStateList().
  std::size_t firstListedFile() const { return encrypted_ ? 1 : 0; }
  // Why an encrypted key could not be received (its digits alone, a damaged
  // or wrong link secret, a stream that did not authenticate), in words a
  // person reads, when that ended the task; none otherwise.
  const std::optional<platform::Error>& contentFailure() const { return contentFailure_; }

  // Small files of a parked key fetched ahead, and how large each may be.
  static constexpr std::size_t kAheadWindow = 8;
  static constexpr std::uint64_t kAheadMaxSize = 64 * 1024;
  // Runs of them fetched ahead at once (in flight or waiting for their
  // turn), and what one run holds: within what the file server serves in
  // one (1,024 files, 64 MiB).
  static constexpr std::size_t kRunsAhead = 2;
  static constexpr std::size_t kRunMaxFiles = 256;
  static constexpr std::uint64_t kRunMaxBytes = 1024 * 1024;

  // The base's, with the fetches ahead stopped before the final message
  // goes: they hold the host's few connections, which that message would
  // otherwise wait for.
  Ending cancel() override;
  Ending exitWithError(DetailedState detailedState) override;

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
  // The name a received file gets on disk: `received` with its control
  // characters and the characters that hide or turn the text around them
  // (a U+202E makes "invoice_<U+202E>fdp.exe" show as "invoice_exe.pdf")
  // each replaced by '_'. Whoever shows a receive's outcome compares it with
  // the sent name to say that a name was changed.
  static std::string localFileName(std::string_view received);
  // Where the bytes of a received file go until it is complete: a hidden
  // file beside `path` (the file's final path), named after the file's
  // received `name` and, by a digest, after the key, the file's place in the
  // list, its name, size and time, so that a later receive of the same
  // key finds it and a different file never does.
  // A digest of a key's file: the key, the file's place in the list, its
  // received name, size and time.
  static std::string fileIdentity(std::string_view key, std::size_t index, std::string_view name,
                                  std::uint64_t size, std::int64_t time);
  static std::string partialFilePath(const std::string& path, std::string_view key, std::size_t index,
                                     std::string_view name, std::uint64_t size, std::int64_t time);
  // Where the bytes of file `index` are held while it is incomplete: its
  // partial file, once one was chosen; none for a file in place, one never
  // started, or an index past the list.
  std::optional<std::string> partialFilePathOf(std::size_t index) const;
  // Whether file `index` was found here, received whole by an earlier
  // receive of this key, when the file list came: kept, not fetched.
  bool wasAlreadyHere(std::size_t index) const { return index < local_.size() && local_[index].foundWhole; }

  // The local file operation that ended the task with (2, 120) or (2, 121):
  // the path and the file layer's error (its underlying error is the POSIX
  // one). None while no file operation failed.
  struct FileFailure {
    std::string path;
    platform::Error error;
  };
  const std::optional<FileFailure>& fileFailure() const { return fileFailure_; }

 protected:
  void generateKey() override;
  void didReceivedKey(const platform::Value& jsonData) override;
  // An encrypted key's file list was opened and its names taken over; false
  // when that ended the task. Nothing here.
  virtual bool didOpenFileList() { return true; }
  void didFinishLoading(platform::UrlConnection& connection) override;
  bool setFileState(const platform::Array& files) override;
  void doTransferData() override;
  void onStartTransfer(const FilePtr& file, const platform::HttpResponse& response) override;
  std::shared_ptr<platform::UrlBodySink> bodySink(platform::UrlConnection& connection,
                                                  const platform::HttpResponse& response) override;
  void didWriteData(platform::UrlConnection& connection, std::uint64_t bytesWritten) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;
  void onEndTransfer(const FilePtr& file) override;
  void stopDataRequest() override;
  bool prepareDataPhase() override;
  // Where the current file's bytes go until it is complete (for a subclass
  // that fetches them by other means).
  const std::string& currentPartialPath() { return localCopy(currentIndex()).partialPath; }
  bool confirmComplete() override;
  // The folder held for the next file is let go.
  void willFinish(DetailedState outcome) override;
  // The bytes held of each file: its local copy's size and time.
  platform::Array fileListEntries() const override;

 private:
  // Writes the body of a data request into the file's partial copy.
  class PartialFileSink;

  // A file's fetch ahead: under way while `fetched` is empty. The files of a
  // run share its connection, its number (0: a fetch of its own) and what
  // it brought, each its own bytes of that body (not copied out).
  struct Ahead {
    std::shared_ptr<platform::UrlConnection> connection;
    std::uint64_t run = 0;
    std::shared_ptr<const platform::UrlLoadResult> fetched;
    std::size_t offset = 0;
    std::size_t length = 0;
    // The fetch ended before the file's last byte.
    bool cut = false;
  };

  // Where a file's bytes are until it is complete, and whether it is.
  struct LocalCopy {
    std::string partialPath;
    std::string identity;  // fileIdentity() of the file, with the partial path
    bool inPlace = false;
    // An earlier receive's partial file was looked for.
    bool adopted = false;
    // Received whole before this task began (isReceivedWhole).
    bool foundWhole = false;
    // Its partial file was opened (made when missing) by this task.
    bool made = false;
    // The last open made it, empty: it has no length to look for.
    bool fresh = false;
  };

  // Stream 0 of an encrypted key: the file list, kept in memory.
  bool isListStream(std::size_t index) const { return encrypted_ && index == 0; }
  // The opened file list gives the files their names, paths, sizes and
  // times; false after ending the task.
  bool takeOverFileList(platform::ByteView sealed);
  // Goes on from partial copies an earlier receive left, and puts in place
  // the files all held; false after ending the task.
  bool adoptLocalCopies();
  // Where the ciphertext of file `index` goes on when `held` bytes of its
  // content are held (whole records only count).
  std::uint64_t wireOffsetOfHeld(std::size_t index, std::uint64_t held) const;
  // Opens the current file's partial copy at its end; its length, or none
  // after reporting the error.
  std::optional<std::uint64_t> openHeldCopy(const FilePtr& file);
  // Cuts the partial copy (of `length` bytes, its handle at its end) at
  // `heldOffset` and writes on from there, the response starting at
  // `wireOffset`; false after reporting the error.
  bool startFrom(const FilePtr& file, std::uint64_t length, std::uint64_t heldOffset, std::uint64_t wireOffset);
  // The start of an encrypted file's data response.
  void startEncryptedFile(const FilePtr& file, std::uint64_t offset);
  // An encrypted stream was refused: says why, removes what was held of
  // it, and ends the task.
  void refuseContent(std::size_t index, platform::Error error);

  // The local copy of file `index`, its partial path chosen on first use.
  LocalCopy& localCopy(std::size_t index);
  // The bytes held of file `index`, and the path that holds them; none when
  // nothing is held.
  std::optional<std::string> heldPath(std::size_t index) const;
  // Makes a file whose bytes are all held (or an empty one) its final file;
  // false after reporting the error. `written` is its partial file's handle
  // when the bytes were just written through it: the file is then stamped
  // and marked by it before the rename (which keeps both), not by its path.
  bool putInPlace(std::size_t index, std::optional<platform::FileHandle> written = std::nullopt);
  // Opens (creating when missing, folders too) the partial file of file
  // `index`; false after reporting the error.
  bool openLocalFile(std::size_t index);
  // Closes the file's handle and stamps its local copy with the sender's
  // time, now or once it is put in place.
  enum class Stamp { Now, WhenInPlace };
  void closeLocalFile(std::size_t index, Stamp stamp);
  // Starts fetches ahead for the small files after `index` of a parked key,
  // up to the window.
  void fetchAhead(std::size_t index);
  // Starts the fetch ahead of file `index` alone.
  void fetchAlone(std::size_t index);
  // Starts runs ahead from `index` on, up to kRunsAhead; false when this
  // file server is not asked for runs.
  bool fetchRunsAhead(std::size_t index);
  // Whether file `index` may be fetched ahead now, alone or in a run.
  enum class Fetch { Alone, InRun };
  bool fetchableAhead(std::size_t index, Fetch fetch) const;
  // A fetch ahead ended: the current file's, waited for, goes on.
  void didFetchAhead(std::size_t index, platform::UrlLoadResult result);
  // Run `run` of files `first` to `last` ended: each file takes its bytes.
  void didFetchRun(std::uint64_t run, std::size_t first, std::size_t last, platform::UrlLoadResult result);
  // Takes the current file from its fetch ahead when that brought it whole
  // (the data request's steps without the network); false when it must be
  // fetched in turn.
  bool takeFetchedAhead();
  // Stops every fetch ahead and forgets what they brought.
  void dropFetchesAhead();
  // The sink refused a piece of the current file (too long, damaged, a
  // failed write): says so and ends the task; false when it had not.
  bool endOnSinkRefusal();
  // Opens `path` for writing, made when missing, in the folder held when
  // that is its folder; `fresh` when this open made it.
  struct OpenedCopy {
    platform::FileHandle handle;
    bool fresh = false;
  };
  platform::Result<OpenedCopy> openInHeldFolder(const std::string& path) const;
  // Renames the partial file of `copy` to `target`, relative to the folder
  // held when both are in it; never over an existing file when renaming is
  // on.
  platform::Status moveIntoPlace(const LocalCopy& copy, const std::string& target) const;
  // Whether a name is at `path` (a link or a folder too) by the listing of
  // its folder kept while a list is taken over (listings_), read on first
  // need; none when no listing is kept or the folder could not be read.
  std::optional<bool> listedAt(const std::string& path);
  // Whether the final name `path` is taken, on disk or by this list.
  bool isTaken(const std::string& path);
  // Closes the handle of file `index`, if open.
  void closeHandle(std::size_t index);
  // Closes the file the data request under way writes to, if any.
  void closeSink();
  // Ends the task with `state` after a failed file operation on `path`.
  void failOnFile(DetailedState state, const std::string& path, platform::Error error);
  // Whether the file at `path` is the listed file (at `index` of `key`'s
  // list) received whole before: a regular file of its size with the
  // sender's time, marked as that file when it was put in place.
  static bool isReceivedWhole(const std::string& path, std::string_view key, std::size_t index,
                              const platform::Value& entry);
  // The same, by the file's identity (fileIdentity()), size on disk and time.
  static bool isReceivedWholeAs(const std::string& path, std::string_view identity, std::uint64_t size,
                                std::int64_t time);

  OptionalText optDownloadPath_;
  bool optRenameFile_ = true;
  // Paths chosen for the list being taken over.
  std::set<std::string> takenPaths_;
  // The names in each folder the list's files go into, read once when the
  // list is taken over (a folder that is not there holds none), so that
  // choosing the files' names, looking for files received before and for
  // an earlier receive's partial files costs no call a file. Kept only
  // until the partial files are adopted: any later look (a name that
  // appeared since) asks the file system, and the rename into place never
  // replaces a file when renaming is on.
  struct FolderListing {
    bool read = false;
    std::unordered_set<std::string> names;
  };
  std::optional<std::map<std::string, FolderListing>> listings_;
  // The folder of the last partial file opened, held open: the next file
  // in it is made there (openInHeldFolder) without making or checking it
  // again, and each file is renamed into place in it, with no path walked.
  platform::FolderHandle heldFolder_;
  std::string heldFolderPath_;
  // Fetches ahead by file index, and whether the current file waits for its.
  std::map<std::size_t, Ahead> ahead_;
  bool waitingAhead_ = false;
  // Runs: the last one's number, and whether the file server refused one
  // (then files are fetched ahead one by one).
  std::uint64_t lastRun_ = 0;
  bool noRuns_ = false;
  // The runs fetched ahead whose files are not all behind the current one,
  // in order (a file fetched alone among them: run 0).
  struct RunAhead {
    std::uint64_t run;
    std::size_t last;
  };
  std::deque<RunAhead> runsAhead_;
  // One per file of the list.
  std::vector<LocalCopy> local_;
  // The files whose handle is open: the current one, and one an earlier
  // request left open when it failed. Stopping a data request closes these
  // alone, so the cost of a file does not grow with the list.
  std::vector<FilePtr> openHandles_;
  // The current file's data request writes through this once its response
  // was accepted.
  std::shared_ptr<PartialFileSink> sink_;
  std::optional<FileFailure> fileFailure_;

  // End-to-end encryption.
  std::optional<e2e::Secret> transferSecret_;
  bool encrypted_ = false;
  bool listOpened_ = false;
  std::vector<e2e::FileEntry> listed_;
  // The header each stream started with, as seen by this task (a resume in
  // the same task decrypts with it).
  std::vector<std::optional<e2e::StreamHeader>> headers_;
  std::optional<platform::Error> contentFailure_;
};

}  // namespace fv
