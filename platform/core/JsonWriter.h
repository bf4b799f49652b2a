#pragma once
// JsonWriter is the project's one JSON writer: it turns a Value tree into
// UTF-8 JSON text, compact or laid out (a line feed and two spaces per
// level), with members in the dictionary's order or sorted by key bytes.
// Strings are written as they are held, escaping only the control
// characters, the quote and the backslash; a string or key that is not
// UTF-8 fails. Two front ends sit on it: platform's jsonEncode and the http
// library's TXJsonWriter. A subclass writes doubles and platform objects
// (each front end has its own forms for them) and hears of each failure.
//
// Easy to get wrong: the writer recurses once per level, so the depth limit
// given to write() is capped at kNestingCeiling; a subclass that writes an
// object as another value calls writeValue() for it and, when that should
// count as a level, enterLevel()/leaveLevel() around it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

class JsonWriter {
 public:
  enum class Layout { Compact, Pretty };
  enum class KeyOrder { AsStored, Sorted };
  enum class StringRole { Key, Value };
  static constexpr unsigned kNestingCeiling = 2048;

  // The text being written, in the string the write returns: its room runs
  // ahead of what is written, so a piece of known length is written after
  // one check for room, and the finished text is handed over without a
  // copy. The room starts at what the thread's last write took (a little
  // more), so a document written again costs one allocation and no growth;
  // when it does grow, it doubles.
  class Out {
   public:
    Out();
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // Room for `n` more bytes; the write position.
    char* room(std::size_t n) {
      if (capacity_ - used_ < n) grow(n);
      return text_ + used_;
    }
    // Counts `n` bytes written at room()'s position.
    void wrote(std::size_t n) { used_ += n; }
    // Marks the end of what was written at room()'s position.
    void wroteUpTo(const char* end) { used_ = static_cast<std::size_t>(end - text_); }
    void put(char c) {
      *room(1) = c;
      ++used_;
    }
    void put(const char* p, std::size_t n);
    // The text written; the Out is spent.
    std::string take();

   private:
    [[gnu::noinline]] void grow(std::size_t n);

    std::string room_;
    // room_'s bytes and size, the only fields the write path reads.
    char* text_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
  };

  // The room the next write on this thread starts with.
  static std::size_t startingRoom();

  // `prettyColon` stands between key and value in the laid-out form.
  explicit JsonWriter(const char* prettyColon) : prettyColon_(prettyColon) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  virtual ~JsonWriter() = default;

  // Writes `value` (of any kind: what may stand at the top is the front
  // end's rule); nothing after the failures were reported.
  std::optional<std::string> write(const Value& value, Layout layout, KeyOrder order, unsigned maxDepth);
  // The nesting level the last write reached (where it failed, on failure).
  unsigned depth() const { return depth_; }

 protected:
  virtual bool writeDouble(double d, Out& out) = 0;
  // A Value of kind Object.
  virtual bool writeObject(const Value& value, Out& out) = 0;
  // Data, dates: kinds JSON has no form for.
  virtual void unsupported(const Value& value) = 0;
  virtual void nestedTooDeep() = 0;
  virtual void notUtf8(StringRole role) = 0;
  // After a member's value failed.
  virtual void memberFailed(const std::string& /*key*/) {}

  bool writeValue(const Value& value, Out& out);
  // A level that is no container (an object standing for another value).
  bool enterLevel() { return ++depth_ <= maxDepth_ || (nestedTooDeep(), false); }
  void leaveLevel() { --depth_; }

 private:
  // writeValue() for an array's element or a member's value.
  bool writeElement(const Value& value, Out& out);
  bool writeArray(const Array& array, Out& out);
  bool writeDictionary(const Dictionary& dict, Out& out);
  template <class Entries>
  bool writeMembers(const Entries& entries, Out& out);
  bool writeString(std::string_view s, StringRole role, Out& out);
  void writeIndent(Out& out) const;

  const char* const prettyColon_;
  Layout layout_ = Layout::Compact;
  KeyOrder order_ = KeyOrder::AsStored;
  unsigned depth_ = 0;
  unsigned maxDepth_ = 0;
  // Containers open: what the layout indents by.
  unsigned indent_ = 0;
};

}  // namespace platform
