#pragma once
// The pages' style sheet and script, compiled into the server so that a
// page needs nothing from another origin and nothing installed beside the
// binary. Served under /static/ with a strong ETag.

#include <string_view>

namespace fvserver::web {

struct Asset {
  std::string_view path;  // under /static/
  std::string_view contentType;
  std::string_view body;
  std::string_view etag;  // quoted, of the body
};

// The asset at `path` ("ferrovane.css"), or nullptr.
const Asset* findAsset(std::string_view path);

}  // namespace fvserver::web
