#include "qrcode/DataMatrix.h"

namespace fv {

DataMatrix::DataMatrix(int dimension)
    : dim_(dimension > 0 ? dimension : 0), data_(static_cast<std::size_t>(dim_) * dim_, 0) {}

std::string DataMatrix::toString() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(dim_) * (dim_ + 1));
  for (int y = 0; y < dim_; ++y) {
    for (int x = 0; x < dim_; ++x) out += std::to_string(valueAt(x, y));
    out += '\n';
  }
  return out;
}

}  // namespace fv
