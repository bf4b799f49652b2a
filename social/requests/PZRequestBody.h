#pragma once
// PZRequestBody writes the multipart/form-data body of a graph request, one
// part at a time: form values, images (as JPEG at the settings' quality)
// and raw data. The body has no closing delimiter: it ends with the
// delimiter line that would open a next part, which the graph service
// accepts.
//
// Easy to get wrong: the boundary is the fixed kBoundary only as long as no
// part holds it. When a value, image or file contains it, the whole body
// switches to a fresh random boundary of the same length, so a sender must
// take the Content-Type from contentType() of the finished body, not from
// the class-wide mimeContentType(). A part name holding a quote is written
// with %22 in its place; a name holding CR or LF cannot be written safely,
// so that part is skipped and a "developer_errors" line says so.
//
// A body belongs to one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"

namespace platform {
class Image;
}

namespace fv {

class PZLogger;

class PZRequestBody {
 public:
  static constexpr std::string_view kBoundary = "3i2ndDfv2rTHiSisAbouNdArYfORhtTPEefj3q2f";

  PZRequestBody() = default;
  PZRequestBody(const PZRequestBody&) = delete;
  PZRequestBody& operator=(const PZRequestBody&) = delete;

  // "multipart/form-data; boundary=" and the fixed boundary.
  static std::string mimeContentType();
  // The same for the boundary this body actually uses.
  std::string contentType() const;
  const std::string& boundary() const { return boundary_; }

  // Each logs what it wrote into `logger` when one is given. False when the
  // part was skipped (a name with a line break, an image that would not
  // encode).
  bool appendWithKeyFormValue(std::string_view name, std::string_view formValue, PZLogger* logger);
  bool appendWithKeyImageValue(std::string_view name, const platform::Image& imageValue, PZLogger* logger);
  bool appendWithKeyDataValue(std::string_view name, platform::ByteView dataValue, PZLogger* logger);

  const platform::Bytes& data() const { return data_; }

 private:
  enum class PartKind { Form, File };
  bool appendPart(std::string_view name, PartKind kind, std::string_view contentType, platform::ByteView content);
  void writeText(std::string_view text);
  void writeDelimiterLine();
  void switchBoundaryAvoiding(platform::ByteView content, std::string_view name);

  std::string boundary_{kBoundary};
  platform::Bytes data_;
  // Where each copy of the boundary starts in data_, so that a change of
  // boundary rewrites them in place.
  std::vector<std::size_t> boundaryOffsets_;
};

}  // namespace fv
