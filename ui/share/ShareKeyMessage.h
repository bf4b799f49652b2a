#pragma once
// ShareKeyMessage makes the texts a key is shared with: a subject naming
// the key, a body with the key's link, the size and number of its files
// and, for a key parked on the server, its expiry; the two joined for
// channels that have no subject; and the messenger texts. Each text is a
// format from the strings table, filled in a fixed order (the messenger
// texts take the count before the size, the bodies the size first).
//
// Stateless and cheap; safe from any thread.

#include <cstdint>
#include <string>

namespace fv {

class ShareKeyMessage {
 public:
  std::string getSubjectWithKey(const std::string& key) const;
  // `fileSize` in bytes; `expire` in seconds since 1970.
  std::string getBodyWithUrl(const std::string& url, std::uint64_t fileSize, std::int32_t fileCount,
                             std::int64_t expire) const;
  std::string getBodyWithUrl(const std::string& url, std::uint64_t fileSize, std::int32_t fileCount) const;
  // The subject, a line break, the body.
  std::string getSubjectBodyWithKey(const std::string& key, const std::string& url, std::uint64_t fileSize,
                                    std::int32_t fileCount, std::int64_t expire) const;
  std::string getSubjectBodyWithKey(const std::string& key, const std::string& url, std::uint64_t fileSize,
                                    std::int32_t fileCount) const;
  std::string getMessengerMessageWithKey(const std::string& key, const std::string& url, std::uint64_t fileSize,
                                         std::int32_t fileCount, std::int64_t expire) const;
  std::string getMessengerMessageWithKey(const std::string& key, const std::string& url, std::uint64_t fileSize,
                                         std::int32_t fileCount) const;
};

}  // namespace fv
