#pragma once
// Where the tag manager's random whole numbers come from: the random macro
// ("_r") and the random values of container experiments. By default the
// platform's secure random source, drawn without bias; tests install a
// function of their own to make draws predictable. Any thread may draw
// while another installs.
//
// Easy to get wrong: a draw can fail. The secure source fails closed (it
// never falls back to predictable bytes), so a caller gets nothing and
// decides what that means.

#include <cstdint>
#include <functional>
#include <optional>

namespace fv {

class TAGRandomSource {
 public:
  TAGRandomSource() = delete;

  // Answers a whole number in [0, upperBound) for an upperBound of 2 or
  // more, nothing when no random bytes could be had.
  using Function = std::function<std::optional<std::uint32_t>(std::uint32_t upperBound)>;

  // A whole number drawn uniformly from [0, upperBound); 0 for a bound of 0
  // or 1, without a draw.
  static std::optional<std::uint32_t> uniform(std::uint32_t upperBound);

  // Installs the function draws come from (an empty one puts back the
  // secure source) and answers the one it replaces.
  static Function setFunction(Function function);
};

}  // namespace fv
