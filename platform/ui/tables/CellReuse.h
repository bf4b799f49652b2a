#pragma once
// Internal to platform/ui: what tables and collections share in keeping
// cells for the rows or items on screen and reusing those that leave it.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/tables/IndexPath.h"

namespace platform {

// Cells off screen, by reuse identifier.
template <class Cell>
class CellPool {
 public:
  // Cells without an identifier are not kept.
  void put(std::shared_ptr<Cell> cell) {
    if (!cell->reuseIdentifier().empty()) cells_[cell->reuseIdentifier()].push_back(std::move(cell));
  }
  // A kept cell with this identifier, else null.
  std::shared_ptr<Cell> take(const std::string& identifier) {
    auto it = cells_.find(identifier);
    if (it == cells_.end() || it->second.empty()) return nullptr;
    auto cell = std::move(it->second.back());
    it->second.pop_back();
    return cell;
  }

 private:
  std::map<std::string, std::vector<std::shared_ptr<Cell>>> cells_;
};

// Drops from `visible` the cells whose path is not in `wanted` (sorted),
// handing each to `leave`.
template <class Cell, class Leave>
void keepOnlyWanted(std::map<IndexPath, std::shared_ptr<Cell>>& visible, const std::vector<IndexPath>& wanted,
                    Leave leave) {
  for (auto it = visible.begin(); it != visible.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first)) {
      ++it;
    } else {
      leave(it->second);
      it = visible.erase(it);
    }
  }
}

}  // namespace platform
