#pragma once
// Lexical path rules shared by the code that must keep to the download
// directory (the thumbnail cache, the empty-directory sweep). They look at
// the text only and never touch the file system, so a link below the
// directory is not followed.

#include <string>

namespace fv {

// Lexically normal, without a trailing "/", so that "<download>/a/../../x"
// is seen as the outside path it is.
std::string normalPath(const std::string& path);

// True when `path` names something inside `directory`, never the directory
// itself. Both are expected in normalPath form.
bool isStrictlyBelow(const std::string& path, const std::string& directory);

}  // namespace fv
