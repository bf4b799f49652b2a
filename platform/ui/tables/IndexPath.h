#pragma once
// IndexPath names a row of a sectioned list (or an item of a collection):
// its section and its row (item) in that section. A plain value; ordered by
// section, then row.

#include <compare>
#include <string>

namespace platform {

struct IndexPath {
  int section = 0;
  int row = 0;
  friend bool operator==(const IndexPath&, const IndexPath&) = default;
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
  // A collection's item: the row by another name.
  static IndexPath forItem(int item, int section) { return IndexPath{section, item}; }
  int item() const { return row; }
  // "0.3"
  std::string description() const { return std::to_string(section) + "." + std::to_string(row); }
};

}  // namespace platform
