#pragma once
// A multipart body built from parts (each a header block and a body) with a
// boundary that occurs in none of them, handed out as one gather stream over
// the pieces with its exact length, so that the parts are never copied
// together.
//
// Easy to get wrong: each generateInputStream() chooses the boundary afresh
// (with a seed, the numbers move on), so a caller that sends the body more
// than once (a redirect, a retry) keeps one LTKMIMEBody and makes its
// streams from it (bodyStream()), never generates again: the boundary named
// in "Content-Type" must stay the one in the bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/LTKGatherInputStream.h"
#include "platform/core/Value.h"
#include "platform/net/UrlRequest.h"

namespace fv {

// One part: its header block, made once, and its body, shared, not copied.
class LTKMIMEPart {
 public:
  using Headers = std::map<std::string, std::string>;

  static LTKMIMEPart partWithHeaders(const Headers& headers, std::shared_ptr<const platform::Bytes> body);
  LTKMIMEPart(const Headers& headers, std::shared_ptr<const platform::Bytes> body);

  // "Name: value\r\n" for each header, names in case-blind order, then
  // "\r\n", as UTF-8.
  const std::shared_ptr<const platform::Bytes>& header() const { return headerData_; }
  const std::shared_ptr<const platform::Bytes>& body() const { return bodyData_; }
  std::uint64_t length() const { return headerData_->size() + bodyData_->size(); }
  // Whether the byte sequence occurs in the header block or the body. An
  // empty sequence is found nowhere.
  bool containsBytes(const std::uint8_t* bytes, std::size_t length) const;

 private:
  std::shared_ptr<const platform::Bytes> headerData_;
  std::shared_ptr<const platform::Bytes> bodyData_;
};

// What generateInputStream hands out.
struct LTKMIMEBody {
  std::shared_ptr<LTKGatherInputStream> stream;
  std::uint64_t length = 0;
  std::string boundary;
  // The pieces the stream reads, for making further streams of the same
  // bytes.
  LTKGatherInputStream::Pieces pieces;

  // The same bytes as a request body, a fresh stream for each send.
  platform::BodyStream bodyStream() const;
};

class LTKMIMEDocument {
 public:
  static LTKMIMEDocument MIMEDocument() { return LTKMIMEDocument(); }

  void addPartWithHeaders(const LTKMIMEPart::Headers& headers, std::shared_ptr<const platform::Bytes> body);
  const std::vector<LTKMIMEPart>& parts() const { return parts_; }

  // 0 draws boundary numbers from the secure random source; any other value
  // is the next number to use, for reproducible bodies.
  void seedRandomWith(std::uint32_t seed) { randomSeed_ = seed; }
  std::uint32_t random();
  // "END_OF_PART" when no part holds it; else "END_OF_PART_" and eight hex
  // digits of a boundary number, up to nine of them; when all ten
  // candidates collided, two numbers around "_pellor_", unchecked.
  std::string uniqueBoundary();

  LTKMIMEBody generateInputStream();

 private:
  std::vector<LTKMIMEPart> parts_;
  std::uint32_t randomSeed_ = 0;
};

}  // namespace fv
