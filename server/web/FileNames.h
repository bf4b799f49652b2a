#pragma once
// File names that come from a sender, made fit to be a file name on the
// receiving side: in a ZIP archive, in a download's Content-Disposition and
// in a link. The sender's name is only ever shown or offered, never trusted:
// it may hold path separators, "..", control characters, text-direction
// overrides that disguise an extension, names Windows refuses, or bytes that
// are not UTF-8.
//
// Easy to get wrong: every road that offers a name goes through
// safeFileName first; the ASCII fallback of a Content-Disposition is a
// quoted string, so quotes and backslashes must not reach it.

#include <string>
#include <string_view>
#include <vector>

namespace fvserver::web {

// One path component: UTF-8, 1 to 255 bytes, no '/', '\\', control or
// direction-override characters, none of <>:"|?*, not "." or "..", no
// trailing dots or spaces, not a device name Windows reserves ("CON.txt"
// becomes "_CON.txt"). Replaced characters become '_'; an empty result
// becomes "file".
std::string safeFileName(std::string_view name);

// `names`, each made safe, with later duplicates (compared without regard
// to ASCII case, as many file systems compare) renamed "name (2).ext",
// "name (3).ext", ...
std::vector<std::string> distinctNames(std::vector<std::string> names);

// "attachment; filename=\"<ASCII fallback>\"; filename*=UTF-8''<escaped>"
// for the safe form of `name`: the fallback has every character outside
// printable ASCII, and '"', '\\' and '%', replaced by '_'.
std::string attachmentDisposition(std::string_view name);

}  // namespace fvserver::web
