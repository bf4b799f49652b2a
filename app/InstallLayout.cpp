/*
 * Follows /proc/self/exe to the program's own path and answers the installed resources folder if
 * it holds Info.plist; otherwise the caller's built-in folder.
 */
#include "app/InstallLayout.h"

#include <filesystem>

namespace fv {

std::string uiResourcesDirectory(const std::string& builtIn) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a readable /proc link, the build's folder is kept.
  if (error) return builtIn;
  const auto installed = program.parent_path().parent_path() / "share" / "ferrovane" / "resources";
  if (std::filesystem::is_regular_file(installed / "Info.plist", error)) return installed.string();
  return builtIn;
}

}  // namespace fv
