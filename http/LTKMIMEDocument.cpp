/*
 * Builds multipart bodies without copying part bytes. Each part renders its headers once into a
 * sorted CRLF block. The document picks a boundary that appears in no header block or body.
 * generateInputStream then lays out separator, header and body for each part, then the terminator,
 * as shared pieces of one gather stream with their summed length.
 */
#include "http/LTKMIMEDocument.h"

#include <algorithm>
#include <array>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/security/Random.h"

namespace fv {

using platform::Bytes;

namespace {

constexpr const char* kMIMEBoundaryBase = "END_OF_PART";
// Candidates checked in all: the base and nine numbered ones.
constexpr int kMIMEBoundaryChecks = 10;

std::shared_ptr<const Bytes> mimeBytesOf(const std::string& text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// Plain byte search; an empty needle, or one longer than the haystack, is reported absent without
// searching.
bool mimeContains(const Bytes& haystack, const std::uint8_t* needle, std::size_t length) {
  if (length == 0 || haystack.size() < length) return false;
  return std::search(haystack.begin(), haystack.end(), needle, needle + length) != haystack.end();
}

}  // namespace

LTKMIMEPart LTKMIMEPart::partWithHeaders(const Headers& headers, std::shared_ptr<const Bytes> body) {
  return LTKMIMEPart(headers, std::move(body));
}

LTKMIMEPart::LTKMIMEPart(const Headers& headers, std::shared_ptr<const Bytes> body)
    : bodyData_(body ? std::move(body) : std::make_shared<const Bytes>()) {
  // std::map iterates in byte order, which the stable sort keeps among names equal when
  // lowercased; for {"Content-Type", "a"} the block lists "a" first, since "a" sorts before
  // "content-type".
  std::vector<const Headers::value_type*> sorted;
  for (const auto& entry : headers) sorted.push_back(&entry);
  // Case-blind order; names that differ only in case keep their byte order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return platform::toLowerAscii(a->first) < platform::toLowerAscii(b->first);
  });
  std::string block;
  // Names and values go in exactly as given, with no folding or escaping.
  for (const auto* entry : sorted) block += entry->first + ": " + entry->second + "\r\n";
  block += "\r\n";
  headerData_ = mimeBytesOf(block);
}

bool LTKMIMEPart::containsBytes(const std::uint8_t* bytes, std::size_t length) const {
  return mimeContains(*headerData_, bytes, length) || mimeContains(*bodyData_, bytes, length);
}

platform::BodyStream LTKMIMEBody::bodyStream() const {
  return platform::BodyStream::fromInputStream(
      [pieces = pieces] { return LTKGatherInputStream::streamWithArray(pieces); },
      static_cast<std::int64_t>(length));
}

void LTKMIMEDocument::addPartWithHeaders(const LTKMIMEPart::Headers& headers, std::shared_ptr<const Bytes> body) {
  parts_.emplace_back(headers, std::move(body));
}

std::uint32_t LTKMIMEDocument::random() {
  // A seed hands out consecutive numbers: seed 1 gives 1, then 2, then 3.
  if (randomSeed_ != 0) return randomSeed_++;
  std::array<std::uint8_t, 4> bytes{};
  // A failed draw leaves zeros: the boundary is still checked against the
  // parts, so only its unpredictability suffers.
  (void)platform::fillRandom(bytes);
  // The four random bytes are assembled little-endian into one number.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string LTKMIMEDocument::uniqueBoundary() {
  std::string candidate = kMIMEBoundaryBase;
  // Check 0 tests the base, and each failed check but the last draws a new numbered candidate, so
  // ten candidates are tested and nine numbers drawn; with seed 1 they are 00000001 through
  // 00000009.
  for (int check = 0; check < kMIMEBoundaryChecks; ++check) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(candidate.data());
    const bool collides = std::any_of(parts_.begin(), parts_.end(), [&](const LTKMIMEPart& part) {
      return part.containsBytes(bytes, candidate.size());
    });
    if (!collides) return candidate;
    if (check + 1 < kMIMEBoundaryChecks) candidate = std::string(kMIMEBoundaryBase) + "_" + platform::format("%08x", random());
  }
  // Two more draws after the loop; with seed 1 they are 10 and 11, giving
  // "0000000a_pellor_0000000b", returned without a collision check.
  const std::uint32_t first = random();
  const std::uint32_t second = random();
  return platform::format("%08x_pellor_%08x", first, second);
}

LTKMIMEBody LTKMIMEDocument::generateInputStream() {
  LTKMIMEBody body;
  body.boundary = uniqueBoundary();
  // The separator begins with CRLF, so even the first part is preceded by a line break; with no
  // parts the body is only the terminator.
  auto separator = mimeBytesOf("\r\n--" + body.boundary + "\r\n");
  auto terminator = mimeBytesOf("\r\n--" + body.boundary + "--\r\n");
  for (const auto& part : parts_) {
    body.pieces.push_back(separator);
    body.pieces.push_back(part.header());
    body.pieces.push_back(part.body());
  }
  body.pieces.push_back(terminator);
  // The length is summed from the pieces themselves, so it always matches what the stream yields.
  for (const auto& piece : body.pieces) body.length += piece->size();
  // The stream and body.pieces share the same buffers, which bodyStream() reuses for each later
  // send.
  body.stream = LTKGatherInputStream::streamWithArray(body.pieces);
  return body;
}

}  // namespace fv
