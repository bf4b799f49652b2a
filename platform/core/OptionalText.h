#pragma once
// OptionalText is a text that may be absent: std::nullopt means "none",
// which is not the same as the empty text (a setting that was never written
// against one written empty, a peer that sent no name against an empty
// one). Code in the fv namespace names it as fv::OptionalText.

#include <optional>
#include <string>

namespace platform {

using OptionalText = std::optional<std::string>;

}  // namespace platform
