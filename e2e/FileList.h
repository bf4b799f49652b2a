#pragma once
// The encrypted file list: every file's path, size, time and stream salt as
// one JSON document, padded with spaces to a power of two and sealed as the
// record stream of the list part, so that the server learns the number of
// files and a padded size and nothing else about them.
//
// Easy to get wrong: a path from a list is outside input. openFileList
// refuses paths that could leave the folder they are saved in, but the
// caller still joins them below its own folder and nowhere else.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/RecordStream.h"

namespace fv::e2e {

inline constexpr std::size_t kMinFileListPadding = 1024;
inline constexpr std::size_t kMaxFileListSize = 16u << 20;

struct FileEntry {
  std::string path;                   // "/"-separated, below what was sent
  std::optional<std::uint64_t> size;  // absent when the sender did not know it (a stream)
  std::int64_t modified = 0;          // seconds since 1970 UTC
  std::array<std::uint8_t, kStreamSaltSize> salt{};

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The padded JSON text that is sealed.
platform::Result<platform::Bytes> fileListPlaintext(const std::vector<FileEntry>& files);
// The files of a padded JSON text; DamagedFileList for anything this
// version does not read or a path that is not safe.
platform::Result<std::vector<FileEntry>> parseFileList(platform::ByteView plaintext);

// The whole sealed stream (header and records).
platform::Result<platform::Bytes> sealFileList(const Secret& transferSecret, const std::vector<FileEntry>& files);
platform::Result<platform::Bytes> sealFileList(const Secret& transferSecret, const std::vector<FileEntry>& files,
                                               const StreamHeader& header);
platform::Result<std::vector<FileEntry>> openFileList(const Secret& transferSecret, platform::ByteView sealed);

// The decryptor of the file at `index` of a list, held to what the list
// says of it (its salt, and its size when the list states one). The second
// form resumes at `firstRecord` with the header the stream started with.
RecordDecryptor listedFileDecryptor(const Secret& transferSecret, std::uint32_t index, const FileEntry& entry);
RecordDecryptor listedFileDecryptor(const Secret& transferSecret, std::uint32_t index, const FileEntry& entry,
                                    const StreamHeader& header, std::uint64_t firstRecord);

}  // namespace fv::e2e
