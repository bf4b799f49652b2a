#pragma once
// PathMatch says which request paths a loopback server route answers: an
// exact path, a prefix, or a regular expression over the whole path. Paths
// are compared decoded (percent escapes resolved) and without the query.

#include <memory>
#include <regex>
#include <string>

namespace fvtest {

// A plain string converts to an exact match.
class PathMatch {
 public:
  PathMatch(std::string exactPath) : kind_(Kind::exact), text_(std::move(exactPath)) {}
  PathMatch(const char* exactPath) : PathMatch(std::string(exactPath)) {}
  static PathMatch exact(std::string path) { return PathMatch(std::move(path)); }
  static PathMatch prefix(std::string prefix);
  // The whole path must match the ECMAScript `pattern`.
  static PathMatch regex(const std::string& pattern);

  bool matches(const std::string& path) const;

 private:
  enum class Kind { exact, prefix, regex };
  PathMatch(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::shared_ptr<const std::regex> regex_;
};

}  // namespace fvtest
