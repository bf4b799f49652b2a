#pragma once
// JsonReader is the project's one JSON reader: it turns UTF-8 text into a
// Value tree (objects as Dictionaries in their order, a repeated key keeping
// its first place and its last value; arrays as Arrays; strings; true, false
// and null). Two front ends sit on it and set what differs between them:
// platform's jsonDecode (standard JSON, numbers as integers and doubles, one
// error text) and the http library's TXJsonParser (commas optional, exact
// decimal numbers, a trace of every error). A subclass makes the numbers
// that are not plain 64-bit integers and receives each fault, innermost
// first; the reader only reads, so checks on the whole text (UTF-8, what
// may stand at the top, what may follow) are the front end's.
//
// Easy to get wrong: the reader reads nested containers in one loop, a
// level at a time, but the walks of the tree it makes (writing, comparing,
// describing it) recurse once per level, so the depth limit given to read()
// is always capped at kNestingCeiling. The
// reader checks the UTF-8 of the strings it copies, and a byte outside them
// that is not ASCII is a syntax fault: so a read that succeeds has read only
// valid UTF-8, and the whole text need not be checked first. A front end
// that reports text that is not UTF-8 apart checks it after a failure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

namespace platform {

// What went wrong, with the codes the http library's reader reports them by.
enum class JsonFault : unsigned {
  Number = 2,
  Syntax = 3,
  ControlCharacter = 5,
  Unicode = 6,
  Depth = 7,
  Escape = 8,
  TrailingComma = 9,
  EndOfInput = 11,
};

// A number as read, for the subclass to turn into a Value.
struct JsonNumber {
  std::string_view text;
  bool negative;
  // Without a fraction and an exponent.
  bool integral;
  // The significant digits (leading zeros left out) when there are at most
  // 19 of them; the value is then digits * 10^scale (with the sign).
  bool digitsFit;
  std::uint64_t digits;
  std::int64_t scale;
};

class JsonReader {
 public:
  enum class Commas { Required, Optional };
  // Which bytes separate tokens: JSON's four, or every ASCII space
  // character (vertical tab and form feed too).
  enum class Space { Json, Ascii };
  // What the numbers that are not 64-bit integers become: what the
  // subclass's makeNumber() makes of each, or exact Decimals (Decimal.h),
  // which the reader makes itself where their digits fit 64 bits and their
  // exponent the Decimal's range, leaving the others to makeNumber().
  enum class Numbers { Made, Decimal };
  static constexpr unsigned kNestingCeiling = 2048;

  JsonReader(Commas commas, Space space, Numbers numbers = Numbers::Made);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  virtual ~JsonReader() = default;

  // Reads one value at the start of `text` (white space first skipped);
  // false after the faults were reported. Arrays and objects nested deeper
  // than `maxDepth` fail.
  bool read(std::string_view text, unsigned maxDepth, Value& out);
  // Whether only white space follows what read() read.
  bool atEnd();
  // The nesting level the last read reached (where it failed, on failure).
  unsigned depth() const { return depth_; }

 protected:
  // A number that is not an integer of 64 bits (or one that is, for a
  // subclass that wants them all); false after reporting a fault.
  virtual bool makeNumber(const JsonNumber& number, Value& out) = 0;
  // `detail`, when not empty, is appended to the text.
  virtual void fault(JsonFault fault, const char* text, std::string_view detail = {}) = 0;

 private:
  bool scanValue(Value& out);
  [[gnu::noinline]] bool scanString(Value& out);
  // A string's text, after its opening quote: a view of the input, or of
  // the scratch when it has escapes (good until the next string).
  bool scanText(std::string_view& text);
  // The same from a string's first escape on (c_ at its backslash), the
  // `plain` bytes before it first.
  bool scanEscapedText(std::string_view plain, std::string_view& text);
  bool scanRestOfLiteral(std::string_view rest, const char* failure);
  enum class LevelKind : unsigned char { Array, Dictionary };
  // The array or object whose bracket was just read, and every container
  // inside it, into `root`.
  bool scanContainer(Value& root, LevelKind kind);
  // The next level, of `kind`; false, after the fault, past maxDepth_.
  bool openLevel(LevelKind kind);
  // The element of the level at `depth` read last: where a container read
  // at the level inside it goes.
  Value& lastElementOf(unsigned depth);
  // After a failure within the level at `depth`: what each level from it
  // out to `outside` (not included) was reading, innermost first; false.
  bool failedWithin(unsigned depth, unsigned outside);
  // After an element: the comma (optional or required), failing when
  // `close` follows it.
  bool scanSeparator(char close, const char* trailingComma, const char* missingComma);
  // After "\u": the character (a surrogate pair taken whole) as UTF-8 at
  // `w`, which it moves past it.
  bool scanUnicodeChar(char*& w);
  bool scanHexQuad(unsigned& out);
  // The scratch, its first `used` bytes kept, with room for `more` after them.
  char* scratchWithRoom(std::size_t used, std::size_t more);
  bool scanNumber(Value& out);
  // The value of a number scanNumber read whole (c_ past it already): a
  // plain integer within 64 bits and an exact decimal that stands as read
  // here, the others by makeNumber().
  bool storeNumber(const JsonNumber& number, Value& out);
  // A short number read at once; false, nothing read, for scanNumber.
  bool scanShortNumber(Value& out);
  // After an array's bracket, when a level may open: an array of up to
  // kNumberRun numbers read into `out` (Read); or the level opened, the
  // numbers read so far its elements, at the start of the next (Opened);
  // or nothing read (NotTaken).
  enum class NumberRun { NotTaken, Read, Opened };
  static constexpr std::size_t kNumberRun = 8;
  NumberRun scanNumberRun(Value& out);
  [[gnu::noinline]] bool nestedTooDeep();
  struct Level;
  // The level of `depth`, made if need be.
  Level& levelAt(unsigned depth);
  [[gnu::noinline]] void addLevels(unsigned depth);
  // The array or object read at `depth`, set into `out` (one block of the
  // pool, sized once, for a small one).
  [[gnu::noinline]] void takeItems(unsigned depth, Value& out);
  [[gnu::noinline]] void takeMembers(unsigned depth, Value& out);
  bool hasRepeatedKeyAmongMany(const Dictionary::Entry* members, std::size_t count);
  // After a read (`read`: whether it succeeded).
  void releaseScratch(bool read);
  bool isSpace(char c) const;
  // Skips white space; true when nothing is left.
  bool scanIsAtEnd();

  const Commas commas_;
  const Space space_;
  const Numbers numbers_;
  const char* c_ = nullptr;
  const char* end_ = nullptr;
  unsigned depth_ = 0;
  unsigned maxDepth_ = 0;
  // The elements or members of the array or object open at each depth,
  // read in place and moved once, when it closes, into storage of their
  // size; the levels keep their room for the next. Growing `levels_` moves
  // the vectors but not their elements, so a reference to an element stays
  // good while deeper levels are read.
  struct Level {
    std::vector<Value> items;
    std::vector<Dictionary::Entry> members;
    LevelKind kind = LevelKind::Array;
  };
  std::vector<Level> levels_;
  // The deepest level the read under way has used.
  unsigned deepest_ = 0;
  // The room a level keeps for the next read, at most.
  static constexpr std::size_t kKeptRoom = 1 << 14;
  // Whether a level's room grew past kKeptRoom in the read under way.
  bool roomOutgrown_ = false;
  // The hash table of a large object's keys.
  std::vector<std::uint32_t> seen_;
  // A string with escapes, as it is read: scratchRoom_ bytes, written
  // through a pointer (a std::string would check its size on every byte).
  std::unique_ptr<char[]> scratch_;
  std::size_t scratchRoom_ = 0;
};

}  // namespace platform
