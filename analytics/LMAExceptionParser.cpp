#include "analytics/LMAExceptionParser.h"

#include <algorithm>

#include "platform/core/Strings.h"

namespace fv {

namespace {

// The first two lines of a listing are the frames that made the exception.
constexpr std::size_t kFirstRaiserFrame = 2;

std::vector<std::string_view> blankSeparatedPieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    pieces.push_back(line.substr(start, end - start));
    at = end;
  }
  return pieces;
}

}  // namespace

std::string LMAExceptionParser::exceptionDescription(const platform::Exception& exception, unsigned maxLength) {
  return exceptionDescription(exception.name(), exception.callStackSymbols(), maxLength);
}

std::string LMAExceptionParser::exceptionDescription(std::string_view name, const std::vector<std::string>& callStack,
                                                     unsigned maxLength) {
  std::string text(name);
  bool traced = false;
  for (std::size_t i = kFirstRaiserFrame; i < callStack.size(); ++i) {
    const platform::OptionalText symbol = symbolFromStackFrame(callStack[i]);
    if (!symbol) continue;
    if (!traced) text += "\nTrace:";
    traced = true;
    text += "\n" + *symbol;
    if (maxLength != 0 && platform::utf16Length(text) >= maxLength) break;
  }
  if (maxLength != 0 && platform::utf16Length(text) > maxLength) text = platform::utf16Prefix(text, maxLength);
  return text;
}

platform::OptionalText LMAExceptionParser::symbolFromStackFrame(std::string_view frame) {
  const auto pieces = blankSeparatedPieces(frame);
  if (pieces.size() <= 3) return std::nullopt;
  if (pieces[3] == "+[NSException") return std::nullopt;
  // A line of exactly four pieces has no fifth to join: its symbol is the
  // fourth alone, rather than a read past the end.
  if (pieces.size() == 4 || pieces[4] == "+") return std::string(pieces[3]);
  return std::string(pieces[3]) + " " + std::string(pieces[4]);
}

}  // namespace fv
