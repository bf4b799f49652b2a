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

// One path component: UTF-8, 1 to 255 bytes, no '/', '\\', control
// characters, none of <>:"|?*, not "." or "..", no trailing dots or spaces,
// not a device name Windows reserves ("CON.txt" becomes "_CON.txt").
// Replaced characters become '_'; characters that show as nothing or turn
// the text around (zero-width, direction overrides) are shown as "[U+200B]";
// an empty result becomes "file".
std::string safeFileName(std::string_view name);

// A sender's relative path ("dir/one.txt"), kept as folders and a file name:
// each component made safe (safeFileName), "", "." and ".." components
// dropped (so nothing leads out of the folder it is saved in, nor starts at
// the root), at most 32 levels and 1024 bytes (past that, the outer folders
// are dropped). An empty result becomes "file".
std::string safeFilePath(std::string_view name);

// `names`, each made a safe path, with later duplicates renamed
// "name (2).ext", "name (3).ext", ...: compared without regard to case or
// Unicode form (as many file systems compare), files against files and
// against folders. A path whose folder would be a file named before loses
// its folders.
std::vector<std::string> distinctNames(std::vector<std::string> names);

// "attachment; filename=\"<ASCII fallback>\"; filename*=UTF-8''<escaped>"
// for `name` as one safe component ('/' too is replaced), at most 200 bytes
// (the extension kept): browsers save into "<name>.crdownload" or
// "<name>.part" first, and may add " (1)", within the file system's 255.
// The fallback has every character outside printable ASCII, and '"', '\\'
// and '%', replaced by '_'.
std::string attachmentDisposition(std::string_view name);

}  // namespace fvserver::web
