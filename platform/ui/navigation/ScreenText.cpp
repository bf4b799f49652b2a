/*
 * Turns a view tree into indented text lines, recursively. A view gives its own printed lines,
 * plus a "screen <Name>" line when a view controller other than a navigation controller owns it.
 * Its children's lines follow, indented only under a view that printed something, with a
 * navigation controller's bar moved first.
 */
#include "platform/ui/navigation/ScreenText.h"

#include <algorithm>

#include "platform/core/Strings.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/View.h"

namespace platform {

std::vector<std::string> printedLines(const View& view) {
  // Alpha under 0.01 counts as transparent, and its whole subtree is left out.
  if (view.isHidden() || view.alpha() < 0.01) return {};
  std::vector<std::string> own;
  if (auto controller = view.viewController(); controller && !dynamic_cast<NavigationController*>(controller.get()))
    own.push_back("screen " + controller->screenName());
  if (!view.isPrintedByOwner())
    for (auto& line : split(view.printedText(), "\n"))
      if (!line.empty()) own.push_back(line);
  std::vector<std::string> lines = own;
  if (!view.printsSubviews()) return lines;
  // A view with no lines of its own adds no level of indentation.
  const std::string indent = own.empty() ? "" : "  ";
  // A navigation controller's bar reads first, though it lies on top.
  auto children = view.subviews();
  if (dynamic_cast<NavigationController*>(view.viewController().get()))
    std::stable_partition(children.begin(), children.end(),
                          [](const auto& v) { return dynamic_cast<NavigationBar*>(v.get()) != nullptr; });
  for (const auto& child : children)
    for (auto& line : printedLines(*child)) lines.push_back(indent + line);
  return lines;
}

}  // namespace platform
