/*
 * Builds a multipart/form-data body in one growing byte buffer: each append checks the part name,
 * writes the opening delimiter before the first part, then writes the part's headers, content,
 * CRLF and the delimiter line that opens the next part. The offset of each boundary copy is
 * recorded as it is written. When a new part or its name holds the current boundary, a fresh
 * boundary of equal length is chosen and patched over every earlier copy in place, so headers and
 * offsets stay valid.
 */
#include "social/requests/PZRequestBody.h"

#include <algorithm>
#include <optional>

#include "platform/core/Format.h"
#include "platform/media/Image.h"
#include "platform/security/Random.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"

namespace fv {

namespace {

// Raw byte search, so binary content such as JPEG data is checked the same way as text.
bool bytesContain(platform::ByteView haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Letters and digits only: no CR, so no copy of "\r\n--" + boundary can
// begin inside a part and run on into the delimiter that follows it.
std::string freshBodyBoundary(std::size_t length, unsigned attempt) {
  static constexpr std::string_view kBodyBoundaryAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string boundary(length, 'x');
  if (auto random = platform::randomBytes(length)) {
    // Each random byte picks one of the 62 letters and digits by modulo, so the result keeps the
    // requested length, which the in-place rewrite relies on.
    for (std::size_t i = 0; i < length; ++i) boundary[i] = kBodyBoundaryAlphabet[(*random)[i] % kBodyBoundaryAlphabet.size()];
  } else {
    // No secure source: any boundary found in no part will do, and the
    // caller checks that.
    for (std::size_t i = 0; i < length; ++i) {
      // Deterministic fallback: attempt 0 gives "A", "H", "O", … (steps of 7), and each later
      // attempt shifts the whole pattern by 13 letters, so attempt 1 starts at "N".
      boundary[i] = kBodyBoundaryAlphabet[(i * 7 + attempt * 13) % kBodyBoundaryAlphabet.size()];
    }
  }
  return boundary;
}

std::string quotedPartName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Only the double quote is replaced, since it would close the quoted name: say "hi" becomes
    // say %22hi%22. Line breaks are rejected earlier, in appendPart.
    if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PZRequestBody::mimeContentType() {
  return platform::format("multipart/form-data; boundary=%@", std::string(kBoundary));
}

std::string PZRequestBody::contentType() const {
  return platform::format("multipart/form-data; boundary=%@", boundary_);
}

bool PZRequestBody::appendWithKeyFormValue(std::string_view name, std::string_view formValue, PZLogger* logger) {
  if (!appendPart(name, PartKind::Form, {}, formValue)) return false;
  // Logged only after the part was written, so a skipped part leaves the logger unchanged.
  if (logger) logger->appendFormat("\n    %@:\t%@", std::string(name), std::string(formValue));
  return true;
}

bool PZRequestBody::appendWithKeyImageValue(std::string_view name, const platform::Image& imageValue, PZLogger* logger) {
  auto jpeg = imageValue.jpegData(PZSettings::defaultJPEGCompressionQuality());
  // An image that will not encode is reported as a developer error and writes nothing to the body.
  if (!jpeg) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                       "PZRequestBody: image for part '%@' could not be encoded: %@",
                                       std::string(name), jpeg.error().localizedDescription());
    return false;
  }
  if (!appendPart(name, PartKind::File, "image/jpeg", *jpeg)) return false;
  // Sizes are whole kilobytes by integer division: a 3000-byte JPEG logs as 2 kB.
  if (logger) logger->appendFormat("\n    %@:\t<Image - %lu kB>", std::string(name), jpeg->size() / 1024);
  return true;
}

bool PZRequestBody::appendWithKeyDataValue(std::string_view name, platform::ByteView dataValue, PZLogger* logger) {
  if (!appendPart(name, PartKind::File, "content/unknown", dataValue)) return false;
  if (logger) logger->appendFormat("\n    %@:\t<Data - %lu kB>", std::string(name), dataValue.size() / 1024);
  return true;
}

bool PZRequestBody::appendPart(std::string_view name, PartKind kind, std::string_view contentType,
                               platform::ByteView content) {
  // Checked before anything is written: a CR or LF would let the name end its header line and
  // start new headers, so the whole part is dropped.
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "PZRequestBody: a part name holding a line break was skipped");
    return false;
  }
  const std::string quoted = quotedPartName(name);
  // The quoted name is checked too, because it is copied into the part's header (twice for files).
  // The check runs before any byte of the part is written, so the new boundary can avoid both name
  // and content.
  if (bytesContain(content, boundary_) || bytesContain(quoted, boundary_)) {
    switchBoundaryAvoiding(content, quoted);
  }
  // Only the first part writes the opening delimiter; every later part follows the delimiter line
  // that the previous part left at the end.
  if (data_.empty()) writeDelimiterLine();
  if (kind == PartKind::Form) {
    writeText(platform::format("Content-Disposition: form-data; name=\"%@\"\r\n\r\n", quoted));
  } else {
    // File parts reuse the name as their filename.
    writeText(platform::format("Content-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n", quoted, quoted));
    writeText(platform::format("Content-Type: %@\r\n\r\n", std::string(contentType)));
  }
  data_.insert(data_.end(), content.begin(), content.end());
  writeText("\r\n");
  // This trailing delimiter both closes the part and opens the next one; no closing "--" is ever
  // added.
  writeDelimiterLine();
  return true;
}

void PZRequestBody::writeText(std::string_view text) { data_.insert(data_.end(), text.begin(), text.end()); }

void PZRequestBody::writeDelimiterLine() {
  writeText("--");
  // The offset points just past "--", at the boundary text itself, which is what
  // switchBoundaryAvoiding overwrites.
  boundaryOffsets_.push_back(data_.size());
  writeText(boundary_);
  writeText("\r\n");
}

void PZRequestBody::switchBoundaryAvoiding(platform::ByteView content, std::string_view name) {
  std::string candidate;
  // Tries candidates until one appears nowhere in the body so far, the new content or the new
  // name. Without random bytes, each attempt shifts the pattern.
  for (unsigned attempt = 0;; ++attempt) {
    candidate = freshBodyBoundary(kBoundary.size(), attempt);
    if (!bytesContain(data_, candidate) && !bytesContain(content, candidate) &&
        !bytesContain(name, candidate)) {
      break;
    }
  }
  boundary_ = candidate;
  // Every candidate has kBoundary's length, so the old copies are overwritten byte for byte, and
  // no recorded offset or later byte moves.
  for (std::size_t offset : boundaryOffsets_) std::copy(boundary_.begin(), boundary_.end(), data_.begin() + offset);
}

}  // namespace fv
