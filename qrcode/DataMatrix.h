#pragma once

// DataMatrix is the square module matrix the QR encoder hands to its
// renderer: dim rows of dim bytes, 1 = dark and 0 = light, addressed
// (x = column, y = row). Coordinates are not checked; callers stay within
// 0..dimension()-1.

#include <cstdint>
#include <string>
#include <vector>

namespace fv {

class DataMatrix {
 public:
  // The cells start light; the encoder fills every one.
  explicit DataMatrix(int dimension);

  int dimension() const { return dim_; }
  void set(std::uint8_t value, int x, int y) { data_[static_cast<std::size_t>(y) * dim_ + x] = value; }
  std::uint8_t valueAt(int x, int y) const { return data_[static_cast<std::size_t>(y) * dim_ + x]; }

  // One line per row, top first: each value as a decimal number, then "\n".
  std::string toString() const;

 private:
  int dim_;
  std::vector<std::uint8_t> data_;
};

}  // namespace fv
