/*
 * Implements named clipboards kept in a process-wide registry keyed by name, each storing a single
 * item as a map from type name to bytes under its own mutex. withName looks up or creates entries
 * under the registry's mutex, and general and withUniqueName are built on it. Text is stored as
 * bytes under the text type after UTF-8 repair. Text set on the general pasteboard is also handed
 * to a linked system-clipboard writer, called outside both locks.
 */
#include "platform/ui/controls/Pasteboard.h"

#include "platform/core/Strings.h"
#include "platform/security/Random.h"

namespace platform {

namespace {

struct PasteboardRegistry {
  std::mutex mutex;
  // Holds shared pointers, so callers keep a working pasteboard after remove drops it from here.
  std::map<std::string, std::shared_ptr<Pasteboard>> byName;
};

PasteboardRegistry& pasteboardRegistry() {
  static PasteboardRegistry r;
  return r;
}

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() { return withName(kPasteboardNameGeneral, true); }

std::shared_ptr<Pasteboard> Pasteboard::withName(const std::string& name, bool create) {
  std::lock_guard lock(pasteboardRegistry().mutex);
  auto& byName = pasteboardRegistry().byName;
  // Lookup and creation happen under one lock, so two threads asking for the same missing name get
  // the same pasteboard.
  if (auto found = byName.find(name); found != byName.end()) return found->second;
  if (!create) return nullptr;
  auto made = std::make_shared<Pasteboard>(name);
  byName.emplace(name, made);
  return made;
}

std::shared_ptr<Pasteboard> Pasteboard::withUniqueName() { return withName(uuidString(), true); }

void Pasteboard::remove(const std::string& name) {
  std::lock_guard lock(pasteboardRegistry().mutex);
  pasteboardRegistry().byName.erase(name);
}

std::optional<std::string> Pasteboard::string() const {
  std::lock_guard lock(mutex_);
  auto it = item_.find(kPasteboardTypeText);
  if (it == item_.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

namespace {

struct SystemClipboardLink {
  std::mutex mutex;
  Pasteboard::SystemClipboardWriter writer;
};

SystemClipboardLink& systemClipboardLink() {
  // Allocated once and never deleted, so the link stays usable from code running during static
  // destruction.
  static auto* link = new SystemClipboardLink;
  return *link;
}

}  // namespace

void Pasteboard::linkGeneralToSystemClipboard(SystemClipboardWriter writer) {
  std::lock_guard lock(systemClipboardLink().mutex);
  systemClipboardLink().writer = std::move(writer);
}

void Pasteboard::setString(std::string_view text) {
  const std::string repaired = toValidUtf8(text);
  setData(Bytes(repaired.begin(), repaired.end()), kPasteboardTypeText);
  // Only the general pasteboard reaches the system clipboard.
  if (name_ != kPasteboardNameGeneral) return;
  SystemClipboardWriter writer;
  {
    std::lock_guard lock(systemClipboardLink().mutex);
    // The writer is copied under the link's mutex and called after it is released, and setData has
    // already let go of the pasteboard's own lock, so a writer that relinks or sets text again
    // does not block on either.
    writer = systemClipboardLink().writer;
  }
  if (writer) writer(repaired);
}

std::optional<Bytes> Pasteboard::dataForType(const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto it = item_.find(type);
  if (it == item_.end()) return std::nullopt;
  return it->second;
}

void Pasteboard::setData(Bytes data, const std::string& type) {
  std::lock_guard lock(mutex_);
  // Cleared first so the pasteboard holds one item: setting one type drops every other type.
  item_.clear();
  item_[type] = std::move(data);
  // Counts every set, even one with identical data.
  ++changes_;
}

std::vector<std::string> Pasteboard::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Types come out in the map's sorted order, not the order they were set.
  for (const auto& [type, data] : item_) out.push_back(type);
  return out;
}

bool Pasteboard::containsType(const std::string& type) const {
  std::lock_guard lock(mutex_);
  return item_.count(type) > 0;
}

long Pasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool Pasteboard::isPersistent() const {
  std::lock_guard lock(mutex_);
  return persistent_;
}

void Pasteboard::setPersistent(bool persistent) {
  std::lock_guard lock(mutex_);
  persistent_ = persistent;
}

}  // namespace platform
