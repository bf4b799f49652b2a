#pragma once

// Text for HTML, in an element or a quoted attribute value (either quote):
// & < > " and ' written as references, every other byte as it is. The one
// escaper of the tree: the server's pages and the fetch logs' HTML both use
// it.

#include <string>
#include <string_view>

namespace platform {

std::string htmlEscaped(std::string_view text);

}  // namespace platform
