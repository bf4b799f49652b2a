/*
 * Decides whether a request path fits a route by one of three rules fixed at construction; only
 * regex matches compile a pattern, and copies share it.
 */
#include "testing/PathMatch.h"

namespace fvtest {

PathMatch::PathMatch(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

PathMatch PathMatch::prefix(std::string prefix) { return PathMatch(Kind::prefix, std::move(prefix)); }

PathMatch PathMatch::regex(const std::string& pattern) {
  PathMatch match(Kind::regex, pattern);
  match.regex_ = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  return match;
}

bool PathMatch::matches(const std::string& path) const {
  switch (kind_) {
    case Kind::exact:
      return path == text_;
    case Kind::prefix:
      return path.starts_with(text_);
    case Kind::regex:
      // regex_match needs the whole path to match: pattern "/a" matches "/a" but not "/a/b".
      return std::regex_match(path, *regex_);
  }
  return false;
}

}  // namespace fvtest
