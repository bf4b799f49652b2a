/*
 * Builds the localized texts that carry a share key. Each method looks up a format by its
 * strings-table key and fills it with the key, the link, and the formatted size, count and expiry.
 * The helpers in the anonymous namespace turn the raw numbers into text, so every method passes
 * strings only. The joined subject-and-body texts reuse the subject and body methods. The
 * overloads without an expiry pick formats that have no expiry slot.
 */
#include "ui/share/ShareKeyMessage.h"

#include "data/files/Utils.h"
#include "platform/core/Format.h"
#include "platform/device/Localized.h"

namespace fv {

namespace {

using platform::localizedFormat;

// The tests expect one decimal and steps of 1000, so 1536 bytes read 1.5 kB, 3145728 read 3.1 MB
// and 0 reads 0 bytes.
std::string sizeText(std::uint64_t bytes) { return Utils::getStringFileSize(bytes); }
std::string countText(std::int32_t count) { return platform::format("%d", count); }
std::string expiryText(std::int64_t secondsSince1970) { return Utils::getLocalFormatTimeString(secondsSince1970); }

}  // namespace

std::string ShareKeyMessage::getSubjectWithKey(const std::string& key) const {
  return localizedFormat("share_key_message_subject_1_key", key);
}

std::string ShareKeyMessage::getBodyWithUrl(const std::string& url, std::uint64_t fileSize, std::int32_t fileCount,
                                            std::int64_t expire) const {
  return localizedFormat("share_key_message_body_1_url_2_filesize_3_filecnt_4_expiry", url, sizeText(fileSize),
                         countText(fileCount), expiryText(expire));
}

std::string ShareKeyMessage::getBodyWithUrl(const std::string& url, std::uint64_t fileSize,
                                            std::int32_t fileCount) const {
  return localizedFormat("share_key_message_body_1_url_2_filesize_3_filecnt", url, sizeText(fileSize),
                         countText(fileCount));
}

std::string ShareKeyMessage::getSubjectBodyWithKey(const std::string& key, const std::string& url,
                                                   std::uint64_t fileSize, std::int32_t fileCount,
                                                   std::int64_t expire) const {
  // Subject and body go in as %@ arguments, so a key or link holding format characters comes out
  // as it stands; the tests check a key with %@ in it.
  return platform::format("%@\n%@", getSubjectWithKey(key), getBodyWithUrl(url, fileSize, fileCount, expire));
}

std::string ShareKeyMessage::getSubjectBodyWithKey(const std::string& key, const std::string& url,
                                                   std::uint64_t fileSize, std::int32_t fileCount) const {
  return platform::format("%@\n%@", getSubjectWithKey(key), getBodyWithUrl(url, fileSize, fileCount));
}

std::string ShareKeyMessage::getMessengerMessageWithKey(const std::string& key, const std::string& url,
                                                        std::uint64_t fileSize, std::int32_t fileCount,
                                                        std::int64_t expire) const {
  // The count fills the third slot and the size the fourth, which the English text shows as
  // "files: 3, size 1.6 MB".
  return localizedFormat("share_key_message_messenger_1_key_2_url_3_filesize_4_filecnt_5_expiry", key, url,
                         countText(fileCount), sizeText(fileSize), expiryText(expire));
}

std::string ShareKeyMessage::getMessengerMessageWithKey(const std::string& key, const std::string& url,
                                                        std::uint64_t fileSize, std::int32_t fileCount) const {
  return localizedFormat("share_key_message_messenger_1_key_2_url_3_filesize_4_filecnt", key, url,
                         countText(fileCount), sizeText(fileSize));
}

}  // namespace fv
