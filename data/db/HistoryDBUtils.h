#pragma once
// HistoryDBUtils keeps the history of every file of every finished transfer
// in "history.db" (table "HISTORY", every column text) in the database
// directory: the boxes list it, the resend flow rebuilds selections from it,
// deleting a key removes its rows, and the album writer repoints rows. The
// file, table and column names are shared with other builds of the
// application, which open the same file.
//
// Class methods only. Each call opens its own connection, so calls may come
// from any thread; a locked file is waited for. Failures are answered by the
// result (false, or no rows), never raised.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace fv {

using platform::OptionalText;

// One row as the transfer session writes it; numbers are decimal text.
struct HistoryRecord {
  std::string key;
  std::string mode;  // getTransferModeString
  std::string path;
  std::string name;
  std::string length;
  std::string modifiedTime;
  std::string transferredDatetime;
  std::string state;          // getStateToString
  std::string detailedState;  // getDetailedStateToString
  std::string expiresTime;
  std::string link;
  std::string succeedCount;
  std::string thumbFilePath;
};

class HistoryDBUtils {
 public:
  HistoryDBUtils() = delete;

  static constexpr const char* kDBFileName = "history.db";
  static constexpr const char* kTableName = "HISTORY";
  static constexpr const char* kID = "ID";
  static constexpr const char* kKey = "KEY";
  static constexpr const char* kIdentification = "IDENTIFICATION";
  static constexpr const char* kTransferMode = "TRANSFER_MODE";
  static constexpr const char* kFilePath = "FILE_PATH";
  static constexpr const char* kFileName = "FILE_NAME";
  static constexpr const char* kFileLength = "FILE_LENGTH";
  static constexpr const char* kFileModifiedTime = "FILE_MODIFIEDTIME";
  static constexpr const char* kTransferredDatetime = "TRANSFERRED_DATETIME";
  static constexpr const char* kTransferredState = "TRNASFERRED_STATE";
  static constexpr const char* kTransferredDetailedState = "TRNASFERRED_DETAILEDSTATE";
  static constexpr const char* kExpiresTime = "EXPIRES_TIME";
  static constexpr const char* kLink = "LINK";
  static constexpr const char* kSucceedCount = "SUCCEED_COUNT";
  static constexpr const char* kThumbnailFilePath = "THUMBNAIL_FILE_PATH";

  static std::string path();

  // Moves an old database directory into place, creates the directory and
  // the table when it is missing (also when the file was removed while
  // running).
  static bool createOrUpdate();

  static bool insertWithKey(const HistoryRecord& record);
  // Every record in one transaction: all of them or none. The row ids ("ID")
  // in the records' order; none when nothing was written.
  static std::optional<std::vector<std::int64_t>> insertAll(const std::vector<HistoryRecord>& records);
  // THUMBNAIL_FILE_PATH of each row id given, in one transaction.
  static bool setThumbnailPaths(const std::vector<std::pair<std::int64_t, std::string>>& pathsById);

  // Rows of the given mode and/or detailed state (none when both are none),
  // newest first, each a dictionary from the requested column names to their
  // text. No rows when a requested column is not one of the table's.
  static std::vector<platform::Dictionary> query(const std::vector<std::string>& columns, const OptionalText& mode,
                                                 const OptionalText& detailedState);
  // The succeeded rows of `key`, newest first, each the requested columns'
  // text in their order.
  static std::vector<std::vector<std::string>> query(const std::vector<std::string>& columns, const std::string& key);

  // Deletes the rows of the key, of the path, or of both; nothing when both
  // are none.
  static bool deleteWithKey(const OptionalText& key, const OptionalText& path);
  // Deletes exactly the rows whose "ID" is listed (ids as query() answers
  // them); true for an empty list.
  static bool deleteWithIds(const std::vector<std::string>& ids);
  // Sets FILE_PATH to `newPath` in the rows that name `oldPath` (and, when
  // given, the key and the identification).
  static bool updatePath(const std::string& newPath, const OptionalText& key, const OptionalText& identification,
                         const std::string& oldPath);

  // "SEND_TO_DEVICES", "UPLOAD_TO_SERVER", "RECEIVE", else "NONE".
  static std::string getTransferModeString(int mode);
  // "STATE_" and the engine's name of the state or detailed state, or
  // "STATE_UNKNOWN" for the codes that have no text of their own here.
  static std::string getStateToString(int state);
  static std::string getDetailedStateToString(int detailedState);
};

}  // namespace fv
