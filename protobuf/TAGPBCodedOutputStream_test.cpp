/*
 * Checks TAGPBCodedOutputStream against the protobuf wire format: each writer's exact bytes, the
 * TAGPBCompute*Size functions against the bytes actually written, and the stream's behaviour
 * toward its sink. Every expected encoding is produced twice, once through a CollectingSink behind
 * a tiny buffer and once into a caller's block of exactly the right size. Seeded random messages
 * and arrays cover varints of every length and tags of every width. The last tests cover a block
 * that is too short, a sink that accepts fewer bytes than offered, large writes that skip the
 * buffer, and what close and the destructor do.
 */
#include "protobuf/TAGPBCodedOutputStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBTestSupport.h"

namespace fv {
namespace {

using Kind = pbtest::TestMessage::Kind;
using Out = TAGPBCodedOutputStream;
using pbtest::CollectingSink;
using pbtest::hexBytes;
using pbtest::hexOf;
using pbtest::raisedBy;
using pbtest::TestMessage;

// Builds one field of a TestMessage; text is only meaningful for the string and data kinds.
TestMessage::Field field(Kind kind, std::int32_t number, std::uint64_t bits, std::string text = "") {
  TestMessage::Field f;
  f.kind = kind;
  f.number = number;
  f.bits = bits;
  f.text = std::move(text);
  return f;
}

// A message holding int32 field 1 = 1 ("08 01").
TestMessage smallMessage() {
  TestMessage m;
  m.fields.push_back(field(Kind::Int32, 1, 1));
  return m;
}

// A TAGPBArray of Int32 value type holding the given values in order.
std::shared_ptr<TAGPBArray> int32s(std::initializer_list<std::int32_t> values) {
  return TAGPBMutableArray::arrayWithInt32s(values);
}

// One writer call and the hex it must produce; the name labels failures through SCOPED_TRACE.
struct WriteCase {
  const char* name;
  std::function<void(Out&)> write;
  const char* hex;
};

TEST(TAGPBCodedOutputStream, EachWriterWritesItsWireForm) {
  // Tag for field 1, length-delimited: (1 << 3) | 2 = 0x0a, the first byte of every packed case
  // below.
  const std::int32_t packed1 = TAGPBWireFormatMakeTag(1, TAGPBWireFormat::LengthDelimited);
  // Worked forms: tag 5 varint is 5 << 3 = 0x28, and 150 is 0x96 0x01; zigzag maps -1 to 1, 1 to
  // 2, -2 to 3 and INT32_MIN to 0xffffffff (five bytes); a negative int32 is sign-extended to ten
  // bytes while an enum takes five; an empty packed array writes no tag at all.
  const WriteCase cases[] = {
      {"int32 with tag", [](Out& o) { o.writeInt32(5, 150); }, "28 96 01"},
      {"negative int32 takes ten bytes", [](Out& o) { o.writeInt32NoTag(-1); }, "ff ff ff ff ff ff ff ff ff 01"},
      {"negative enum takes five bytes", [](Out& o) { o.writeEnumNoTag(-1); }, "ff ff ff ff 0f"},
      {"uint32", [](Out& o) { o.writeUInt32NoTag(300); }, "ac 02"},
      {"uint64 maximum", [](Out& o) { o.writeUInt64NoTag(UINT64_MAX); }, "ff ff ff ff ff ff ff ff ff 01"},
      {"int64 -1", [](Out& o) { o.writeInt64NoTag(-1); }, "ff ff ff ff ff ff ff ff ff 01"},
      {"bool", [](Out& o) { o.writeBool(1, true); o.writeBoolNoTag(false); }, "08 01 00"},
      {"sint32 zigzag", [](Out& o) { o.writeSInt32NoTag(-1); o.writeSInt32NoTag(1); o.writeSInt32NoTag(INT32_MIN); },
       "01 02 ff ff ff ff 0f"},
      {"sint64 zigzag", [](Out& o) { o.writeSInt64NoTag(-2); }, "03"},
      {"fixed32", [](Out& o) { o.writeFixed32(1, 0x04030201); }, "0d 01 02 03 04"},
      {"sfixed32", [](Out& o) { o.writeSFixed32NoTag(-1); }, "ff ff ff ff"},
      {"fixed64", [](Out& o) { o.writeFixed64NoTag(0x8000000000000001ull); }, "01 00 00 00 00 00 00 80"},
      {"sfixed64", [](Out& o) { o.writeSFixed64(1, -2); }, "09 fe ff ff ff ff ff ff ff"},
      {"float", [](Out& o) { o.writeFloat(1, 1.0f); }, "0d 00 00 80 3f"},
      {"double", [](Out& o) { o.writeDouble(1, 1.5); }, "09 00 00 00 00 00 00 f8 3f"},
      {"empty string is its length alone", [](Out& o) { o.writeString(2, ""); }, "12 00"},
      {"string", [](Out& o) { o.writeString(2, "h\xc3\xa9"); }, "12 03 68 c3 a9"},
      {"data", [](Out& o) { o.writeData(3, hexBytes("00 ff")); }, "1a 02 00 ff"},
      {"largest field number", [](Out& o) { o.writeTag(536870911, TAGPBWireFormat::Fixed32); }, "fd ff ff ff 0f"},
      {"message", [](Out& o) { o.writeMessage(1, smallMessage()); }, "0a 02 08 01"},
      {"group", [](Out& o) { o.writeGroup(1, smallMessage()); }, "0b 08 01 0c"},
      {"packed int32s", [&](Out& o) { o.writeInt32s(1, *int32s({-1, 1}), packed1); },
       "0a 0b ff ff ff ff ff ff ff ff ff 01 01"},
      {"unpacked int32s", [](Out& o) { o.writeInt32s(1, *int32s({1, 2}), 0); }, "08 01 08 02"},
      {"empty packed array writes nothing", [&](Out& o) { o.writeInt32s(1, *int32s({}), packed1); }, ""},
      {"packed bools", [&](Out& o) {
         auto a = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Bool);
         a->addBool(true);
         a->addBool(false);
         o.writeBools(1, *a, packed1);
       }, "0a 02 01 00"},
      {"strings from text and parsed strings", [](Out& o) {
         // A string held as parsed UTF-8 bytes rather than as text; writeStrings must accept both
         // kinds of element.
         auto parsed = std::make_shared<TAGPBString>(reinterpret_cast<const std::uint8_t*>("b"), 1);
         o.writeStrings(1, *TAGPBMutableArray::arrayWithObjects({"a", std::shared_ptr<platform::Object>(parsed)}));
       }, "0a 01 61 0a 01 62"},
      {"messages", [](Out& o) {
         // The message goes in as a platform::Object so that the object array can hold it.
         std::shared_ptr<platform::Object> message = std::make_shared<TestMessage>(smallMessage());
         o.writeMessages(2, *TAGPBMutableArray::arrayWithObjects({message}));
       }, "12 02 08 01"},
      {"message-set item", [](Out& o) { o.writeMessageSetExtension(100, smallMessage()); }, "0b 10 64 1a 02 08 01 0c"},
      {"raw message-set item", [](Out& o) { o.writeRawMessageSetExtension(100, hexBytes("01 02")); },
       "0b 10 64 1a 02 01 02 0c"},
      {"raw writers", [](Out& o) {
         o.writeRawByte(0x7f);
         // Unlike writeInt32NoTag(-1), the raw 32-bit varint of -1 is five bytes, not ten.
         o.writeRawVarint32(-1);
         o.writeRawLittleEndian32(1);
         o.writeRawPtr(nullptr, 0, 3);  // writes nothing
         // Writes the 2 bytes starting at offset 1, "ab".
         o.writeRawPtr("xabc", 1, 2);
       }, "7f ff ff ff ff 0f 01 00 00 00 61 62"},
  };
  // A 3-byte buffer makes nearly every case cross at least one buffer refill, and the exact-size
  // block shows the writer needs no more room than its encoding.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a small stream buffer, and into a block of exactly the size.
    auto sink = std::make_shared<CollectingSink>();
    Out streamed(sink, 3);
    c.write(streamed);
    streamed.close();
    EXPECT_EQ(hexOf(sink->bytes()), c.hex);
    platform::Bytes exact = hexBytes(c.hex);
    Out fixed{std::span<std::uint8_t>(exact)};
    // raisedBy answers "nothing" when the call raised nothing.
    EXPECT_EQ(raisedBy([&] { c.write(fixed); }), "nothing");
    EXPECT_EQ(hexOf(exact), c.hex);
  }
}

// The plural writers check the array's value type before writing: an Int32 array given to
// writeDoubles, or an object array holding an integer given to writeStrings, raises with the type
// named.
TEST(TAGPBCodedOutputStream, PluralWritersRaiseOnArraysOfAnotherType) {
  auto sink = std::make_shared<CollectingSink>();
  Out out(sink);
  EXPECT_EQ(raisedBy([&] { out.writeDoubles(1, *int32s({1}), 0); }),
            "TAGPBArrayTypeMismatchException: array value type mismatch (expected 'TAGPBArrayValueTypeDouble')");
  EXPECT_EQ(raisedBy([&] { out.writeStrings(1, *TAGPBMutableArray::arrayWithObjects({1})); }),
            "NSInvalidArgumentException: string expected (got 'integer')");
}

// --- Sizes against bytes written ------------------------------------------

struct Random {
  // A fixed seed, so every run draws the same messages and a failure can be repeated.
  std::mt19937_64 engine{20240607};
  // Bit patterns of every length, so that varints of 1 to 10 bytes occur.
  std::uint64_t bits() { return engine() >> (engine() % 64); }
  // Uniform enough for test sizes; n must not be 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  // A field number whose remainder by `modulus` is `rest`, outside the
  // skipped range, of any tag length.
  std::int32_t fieldNumber(int modulus, int rest) {
    for (;;) {
      // Rounds down to a multiple of modulus and adds rest; with modulus 3 and rest 2, 536870911
      // becomes 536870910 + 2 = 536870912, which is past the largest field number and is drawn
      // again.
      auto n = static_cast<std::int32_t>((bits() % 536870912) / modulus * modulus + rest);
      if (n >= 1 && n <= 536870911 && (n < pbtest::kFirstSkippedField || n >= pbtest::kEndSkippedField)) return n;
    }
  }
  // Up to 299 characters: lowercase letters for strings, any byte values for data.
  std::string text(bool ascii) {
    std::string s(below(300), 'a');
    for (char& c : s) c = static_cast<char>(ascii ? 'a' + below(26) : below(256));
    return s;
  }
};

// Up to 11 fields at the top level and up to 4 below it; kind numbers are cast straight to Kind.
TestMessage randomMessage(Random& r, int depth) {
  TestMessage m;
  const std::size_t count = r.below(depth == 0 ? 12 : 5);
  for (std::size_t i = 0; i < count; ++i) {
    TestMessage::Field f;
    // At depth 3 and below only kinds 0 to 13 are drawn, which leaves out every length-delimited
    // kind and groups.
    const int kind = static_cast<int>(r.below(depth < 3 ? 19 : 14));  // no nesting below three levels
    if (kind < 8) {
      f.kind = static_cast<Kind>(kind);
      // The field number's remainder by 8 equals the kind within this band of kinds.
      f.number = r.fieldNumber(8, kind);
      f.bits = r.bits();
      if (f.kind == Kind::Bool) f.bits &= 1;
      // Bool keeps one bit, and every kind without 64 bits keeps only the low 32.
      if (f.kind != Kind::UInt64 && f.kind != Kind::SInt64 && f.kind != Kind::Int64) f.bits &= 0xffffffff;
    } else if (kind < 14) {
      f.kind = static_cast<Kind>(kind);
      f.number = r.fieldNumber(3, (kind - 8) % 3);
      // Kinds 8 to 10 keep all 64 bits and kinds 11 to 13 only the low 32.
      f.bits = kind < 11 ? r.bits() : r.bits() & 0xffffffff;
    } else if (kind == 18) {
      f.kind = Kind::Group;
      // A modulus of 1 leaves the group any field number outside the skipped range.
      f.number = r.fieldNumber(1, 0);
      f.message = std::make_shared<TestMessage>(randomMessage(r, depth + 1));
    } else {
      f.kind = static_cast<Kind>(kind);
      f.number = r.fieldNumber(4, kind - 14);
      if (f.kind == Kind::Data || f.kind == Kind::String) f.text = r.text(f.kind == Kind::String);
      if (f.kind == Kind::Message) f.message = std::make_shared<TestMessage>(randomMessage(r, depth + 1));
      if (f.kind == Kind::PackedSInt32) {
        f.packed = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Int32);
        // 1 to 40 elements, each the low 32 bits of a random pattern.
        for (std::size_t k = 1 + r.below(40); k > 0; --k) f.packed->addInt32(static_cast<std::int32_t>(r.bits()));
      }
    }
    m.fields.push_back(std::move(f));
  }
  return m;
}

TEST(TAGPBCodedOutputStream, MessagesOfRandomFieldsWriteTheirSizeAndReadBack) {
  Random r;
  for (int i = 0; i < 300; ++i) {
    TestMessage m = randomMessage(r, 0);
    // roundTripFault answers an empty string when the message's size and its bytes read back
    // agree; the second argument is drawn from 1 to 64.
    EXPECT_EQ(pbtest::roundTripFault(m, 1 + r.below(64)), "") << "message " << i;
  }
}

TEST(TAGPBCodedOutputStream, PluralSizesEqualTheBytesWritten) {
  using Writer = void (Out::*)(std::int32_t, const TAGPBArray&, std::int32_t);
  using Size = std::size_t (*)(std::int32_t, const TAGPBArray&, std::int32_t);
  // Pairs each plural writer with its size function and the array value type both expect.
  struct Case {
    const char* name;
    Writer write;
    Size size;
    TAGPBArrayValueType type;
  };
  using T = TAGPBArrayValueType;
  const Case cases[] = {
      {"doubles", &Out::writeDoubles, TAGPBComputeDoublesSize, T::Double},
      {"floats", &Out::writeFloats, TAGPBComputeFloatsSize, T::Float},
      {"uint64s", &Out::writeUInt64s, TAGPBComputeUInt64sSize, T::UInt64},
      {"int64s", &Out::writeInt64s, TAGPBComputeInt64sSize, T::Int64},
      {"int32s", &Out::writeInt32s, TAGPBComputeInt32sSize, T::Int32},
      {"uint32s", &Out::writeUInt32s, TAGPBComputeUInt32sSize, T::UInt32},
      {"fixed64s", &Out::writeFixed64s, TAGPBComputeFixed64sSize, T::UInt64},
      {"fixed32s", &Out::writeFixed32s, TAGPBComputeFixed32sSize, T::UInt32},
      {"sint32s", &Out::writeSInt32s, TAGPBComputeSInt32sSize, T::Int32},
      {"sint64s", &Out::writeSInt64s, TAGPBComputeSInt64sSize, T::Int64},
      {"sfixed64s", &Out::writeSFixed64s, TAGPBComputeSFixed64sSize, T::Int64},
      {"sfixed32s", &Out::writeSFixed32s, TAGPBComputeSFixed32sSize, T::Int32},
      {"bools", &Out::writeBools, TAGPBComputeBoolsSize, T::Bool},
      {"enums", &Out::writeEnums, TAGPBComputeEnumsSize, T::Int32},
  };
  Random r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 40; ++i) {
      // 0 to 29 elements, so empty arrays are covered.
      std::vector<std::uint64_t> raw(r.below(30));
      for (auto& v : raw) v = c.type == T::Bool ? r.bits() & 1 : r.bits();
      // Little-endian: the low bytes of each word are the element.
      std::vector<std::uint8_t> block;
      // Element width in bytes: 1 for Bool, 8 for 64-bit integers and Double, 4 for everything
      // else.
      const std::size_t width = c.type == T::Bool ? 1 : (c.type == T::Int64 || c.type == T::UInt64 || c.type == T::Double) ? 8 : 4;
      // Copies the low width bytes of each word, which are the element's bytes only on a
      // little-endian host.
      for (auto v : raw) block.insert(block.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + width);
      // The array reads its elements from block, which lives until the end of this iteration.
      TAGPBArray values(block.data(), raw.size(), c.type);
      const std::int32_t n = r.fieldNumber(1, 0);
      // Each array is written unpacked (tag 0) and packed under a length-delimited tag for the
      // same field number.
      for (std::int32_t packedTag : {0, TAGPBWireFormatMakeTag(n, TAGPBWireFormat::LengthDelimited)}) {
        auto sink = std::make_shared<CollectingSink>();
        // A 7-byte buffer keeps fixed-width elements straddling refills.
        Out out(sink, 7);
        (out.*c.write)(n, values, packedTag);
        out.close();
        EXPECT_EQ(sink->bytes().size(), c.size(n, values, packedTag));
      }
    }
  }
}

TEST(TAGPBCodedOutputStream, ObjectAndMessageSetSizesEqualTheBytesWritten) {
  Random r;
  for (int i = 0; i < 50; ++i) {
    const std::int32_t n = r.fieldNumber(1, 0);
    auto strings = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Object);
    auto datas = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Object);
    auto messages = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Object);
    // 0 to 4 elements in each array, so empty arrays are sized too.
    for (std::size_t k = r.below(5); k > 0; --k) {
      strings->addObject(r.text(true));
      std::string d = r.text(false);
      datas->addObject(platform::Bytes(d.begin(), d.end()));
      messages->addObject(std::shared_ptr<platform::Object>(std::make_shared<TestMessage>(randomMessage(r, 1))));
    }
    TestMessage item = randomMessage(r, 1);
    platform::Bytes raw = hexBytes("01 02 03");
    // Each size is computed once, before its write runs, from the same inputs.
    const std::pair<std::function<void(Out&)>, std::size_t> cases[] = {
        {[&](Out& o) { o.writeStrings(n, *strings); }, TAGPBComputeStringsSize(n, *strings)},
        {[&](Out& o) { o.writeDatas(n, *datas); }, TAGPBComputeDatasSize(n, *datas)},
        {[&](Out& o) { o.writeMessages(n, *messages); }, TAGPBComputeMessagesSize(n, *messages)},
        {[&](Out& o) { o.writeGroups(n, *messages); }, TAGPBComputeGroupsSize(n, *messages)},
        {[&](Out& o) { o.writeMessageSetExtension(n, item); }, TAGPBComputeMessageSetExtensionSize(n, item)},
        {[&](Out& o) { o.writeRawMessageSetExtension(n, raw); }, TAGPBComputeRawMessageSetExtensionSize(n, raw)},
    };
    // Each writer gets its own sink, so the count of bytes belongs to that call alone.
    for (const auto& [write, size] : cases) {
      auto sink = std::make_shared<CollectingSink>();
      Out out(sink, 5);
      write(out);
      out.close();
      EXPECT_EQ(sink->bytes().size(), size);
    }
  }
}

// --- Data mode and stream mode --------------------------------------------

TEST(TAGPBCodedOutputStream, DataModeRaisesOutOfSpaceWhenTheBlockIsShort) {
  TestMessage m = smallMessage();
  m.fields.push_back(field(Kind::String, 2, 0, "hello"));
  // Field 1 takes 2 bytes and string field 2 "hello" takes 1 + 1 + 5, so exact holds 9 bytes and
  // shorter holds 8.
  platform::Bytes exact(m.serializedSize());
  Out fits{std::span<std::uint8_t>(exact)};
  EXPECT_EQ(raisedBy([&] { m.writeToCodedOutputStream(fits); }), "nothing");
  platform::Bytes shorter(m.serializedSize() - 1);
  Out tooSmall{std::span<std::uint8_t>(shorter)};
  // Running out of room in data mode raises OutOfSpace with an empty reason.
  EXPECT_EQ(raisedBy([&] { m.writeToCodedOutputStream(tooSmall); }), "OutOfSpace: ");
}

TEST(TAGPBCodedOutputStream, LargeBlocksBypassTheBufferInOrder) {
  platform::Bytes payload(10000);
  // Byte i is the low 8 bits of i * 7, so any misplaced or repeated run of bytes shows in the
  // comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto sink = std::make_shared<CollectingSink>();
  Out out(sink);
  out.writeData(1, payload);
  out.close();
  // Tag and length (3 bytes) and the start fill the 4096-byte buffer; the
  // rest goes straight to the sink.
  EXPECT_EQ(sink->writes, (std::vector<std::size_t>{4096, 5907}));
  // 10000 is 0x2710: the low seven bits with the continuation bit give 0x90, and 10000 >> 7 = 78
  // gives 0x4e.
  platform::Bytes expected = hexBytes("0a 90 4e");
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(sink->bytes(), expected);
  // close hands the sink exactly one close.
  EXPECT_EQ(sink->closes, 1);
}

TEST(TAGPBCodedOutputStream, ShortWritesRaiseWriteFailedToTheCaller) {
  struct Case {
    const char* name;
    std::size_t accepted;
    std::function<void(Out&)> write;
  };
  // The sink is built with accepted; a 10-byte data write is 12 bytes buffered until close, 5000
  // bytes overflow the 4096-byte buffer, and 10000 bytes go past the full buffer in one direct
  // write.
  const Case cases[] = {
      {"on close", 5, [](Out& o) { o.writeData(1, platform::Bytes(10)); o.close(); }},
      {"on flush", 0, [](Out& o) { o.writeRawByte(1); o.flush(); }},
      {"on a buffer refresh", 100, [](Out& o) { o.writeData(1, platform::Bytes(5000)); }},
      {"on a direct write", 4096 + 100, [](Out& o) { o.writeData(1, platform::Bytes(10000)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CollectingSink>(c.accepted);
    {
      Out out(sink);
      // The failure reaches the caller as WriteFailed with an empty reason rather than being
      // swallowed.
      EXPECT_EQ(raisedBy([&] { c.write(out); }), "WriteFailed: ");
    }
    // The sink is closed even though the write that came before raised.
    EXPECT_EQ(sink->closes, 1);  // the destructor still closes the sink
  }
}

TEST(TAGPBCodedOutputStream, DestructorClosesTheSinkWithoutWriting) {
  auto sink = std::make_shared<CollectingSink>();
  {
    Out out(sink);
    out.writeString(1, "never flushed");
  }
  // The destructor does not flush: the buffered string never reaches the sink.
  EXPECT_TRUE(sink->bytes().empty());
  EXPECT_EQ(sink->closes, 1);

  auto closedTwice = std::make_shared<CollectingSink>();
  {
    Out out(closedTwice);
    out.writeBool(1, true);
    out.close();
    out.close();
  }
  EXPECT_EQ(hexOf(closedTwice->bytes()), "08 01");
  // A second close neither writes the bytes again nor closes the sink again.
  EXPECT_EQ(closedTwice->closes, 1);
}

}  // namespace
}  // namespace fv
