#pragma once
// Pasteboard is the clipboard: the general one that every application
// shares, and named ones an application creates, finds and removes. It
// holds one item: text, or data under type names (the platform's type
// identifiers, "public.utf8-plain-text" for text, "public.png", ...); each
// change counts up changeCount. Safe from any thread.
//
// Easy to get wrong: a removed pasteboard can no longer be found by its
// name, but one already held keeps working on its own.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"

namespace platform {

inline constexpr const char* kPasteboardNameGeneral = "general";
inline constexpr const char* kPasteboardTypeText = "public.utf8-plain-text";

class Pasteboard {
 public:
  static std::shared_ptr<Pasteboard> general();
  // The named pasteboard; made when missing if `create`, else null.
  static std::shared_ptr<Pasteboard> withName(const std::string& name, bool create);
  static std::shared_ptr<Pasteboard> withUniqueName();
  static void remove(const std::string& name);

  explicit Pasteboard(std::string name) : name_(std::move(name)) {}
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  const std::string& name() const { return name_; }
  // The text, when the item has text.
  std::optional<std::string> string() const;
  // Replaces the item by this text (repaired when malformed).
  void setString(std::string_view text);
  std::optional<Bytes> dataForType(const std::string& type) const;
  // Replaces the item by this data under `type`.
  void setData(Bytes data, const std::string& type);
  std::vector<std::string> types() const;
  bool containsType(const std::string& type) const;
  long changeCount() const;
  bool isPersistent() const;
  void setPersistent(bool persistent);

  // The system's clipboard behind the general pasteboard, on a desktop: the
  // writer hears every text set on the general pasteboard, on the thread
  // that set it, after the change. An empty writer unlinks. Whoever links
  // also copies the system's text in with setString when it changes there.
  using SystemClipboardWriter = std::function<void(const std::string&)>;
  static void linkGeneralToSystemClipboard(SystemClipboardWriter writer);

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> item_;
  long changes_ = 0;
  bool persistent_ = false;
};

}  // namespace platform
