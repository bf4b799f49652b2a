#pragma once
// Reads a multipart/form-data body the way the graph service does: by the
// boundary its Content-Type declares, part after part, each with its name,
// its file name when it has one, its content type and its bytes exactly as
// sent. A body may end with a closing delimiter ("--B--") or, as the social
// client writes them, with the delimiter line that would open a next part.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"

namespace fvtest {

struct MultipartPart {
  std::string name;
  std::optional<std::string> fileName;
  std::string contentType;  // empty when the part declares none
  platform::Bytes content;

  std::string text() const { return std::string(content.begin(), content.end()); }
};

// The "boundary" parameter of a multipart Content-Type, quotes removed;
// nullopt for another media type or no boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// nullopt when the body does not open with the boundary, a part has no
// Content-Disposition name or a part is cut off.
std::optional<std::vector<MultipartPart>> parseMultipartForm(std::string_view contentType, platform::ByteView body);

}  // namespace fvtest
