#pragma once
// TAGPBUnknownFieldSet keeps every field a message reads but does not know
// (an unknown number, or a known number with an unexpected wire type), so
// that it survives parsing, merging and writing unchanged. It maps field
// numbers to TAGPBMutableField objects, each holding the values seen for
// that number in five lists by wire form (varint, fixed32, fixed64,
// length-delimited, group), in arrival order.
//
// Easy to get wrong: a set belongs to one message and follows its thread
// rules. Copies and merges take field objects of their own, so changing one
// set never changes another; addField() alone stores the caller's field
// object itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBCodedInputStream.h"
#include "protobuf/TAGPBCodedOutputStream.h"

namespace fv {

class TAGPBUnknownFieldSet;

class TAGPBField : public platform::Object {
 public:
  explicit TAGPBField(std::int32_t number) : number_(number) {}
  TAGPBField(const TAGPBField&) = delete;
  TAGPBField& operator=(const TAGPBField&) = delete;

  std::int32_t number() const { return number_; }
  // The lists (null until their first value): UInt64, UInt32, UInt64 typed
  // arrays; an Object array of Bytes values; an Object array of sets.
  const std::shared_ptr<TAGPBMutableArray>& varintList() const { return varints_; }
  const std::shared_ptr<TAGPBMutableArray>& fixed32List() const { return fixed32s_; }
  const std::shared_ptr<TAGPBMutableArray>& fixed64List() const { return fixed64s_; }
  const std::shared_ptr<TAGPBMutableArray>& lengthDelimitedList() const { return lengthDelimited_; }
  const std::shared_ptr<TAGPBMutableArray>& groupList() const { return groups_; }

  // Each of the five lists equal, a missing list counting as empty.
  bool isEqual(const platform::Object& other) const override;
  bool isEqual(const TAGPBField& other) const;

  // Varints, fixed32s, fixed64s, length-delimited values, groups: each value
  // with its own tag.
  void writeToOutput(TAGPBCodedOutputStream& output) const;
  std::size_t serializedSize() const;
  // Each length-delimited value as a raw message-set item; nothing else.
  void writeAsMessageSetExtensionToOutput(TAGPBCodedOutputStream& output) const;
  std::size_t serializedSizeAsMessageSetExtension() const;

  // "<TAGPBMutableField 0x...>: Field: n {\n", one " value\n" per value, "}".
  std::string description() const override;

 protected:
  std::int32_t number_;
  std::shared_ptr<TAGPBMutableArray> varints_;
  std::shared_ptr<TAGPBMutableArray> fixed32s_;
  std::shared_ptr<TAGPBMutableArray> fixed64s_;
  std::shared_ptr<TAGPBMutableArray> lengthDelimited_;
  std::shared_ptr<TAGPBMutableArray> groups_;
};

class TAGPBMutableField final : public TAGPBField {
 public:
  using TAGPBField::TAGPBField;

  void addVarint(std::uint64_t value);
  void addFixed32(std::uint32_t value);
  void addFixed64(std::uint64_t value);
  void addLengthDelimited(platform::Bytes value);
  void addGroup(std::shared_ptr<TAGPBUnknownFieldSet> value);
  // Appends each of the other field's lists to the list of the same kind.
  void mergeFromField(const TAGPBField& other);
  // A field with lists of its own (groups copied too).
  std::shared_ptr<TAGPBMutableField> copy() const;
};

class TAGPBUnknownFieldSet final : public TAGPBStreamMessage {
 public:
  TAGPBUnknownFieldSet() = default;
  TAGPBUnknownFieldSet(const TAGPBUnknownFieldSet&) = delete;
  TAGPBUnknownFieldSet& operator=(const TAGPBUnknownFieldSet&) = delete;

  // A set with field objects of its own.
  std::shared_ptr<TAGPBUnknownFieldSet> copy() const;
  bool isEqual(const platform::Object& other) const override;
  bool isEqual(const TAGPBUnknownFieldSet& other) const;

  bool hasField(std::int32_t number) const { return fields_.contains(number); }
  // Null when absent.
  std::shared_ptr<TAGPBMutableField> getField(std::int32_t number) const;
  std::size_t countOfFields() const { return fields_.size(); }
  // Ascending by number.
  std::vector<std::shared_ptr<TAGPBMutableField>> sortedFields() const;

  // Stores the field object itself under its number, replacing any other.
  void addField(std::shared_ptr<TAGPBMutableField> field);
  // The field of that number, added empty when missing.
  TAGPBMutableField& fieldBuilder(std::int32_t number);
  // Into the field of the same number, or as a copy when there is none.
  void mergeField(const TAGPBField& field);
  void mergeUnknownFields(const TAGPBUnknownFieldSet& other);
  // The value sign-extended to 64 bits, as a varint of field `number`.
  void mergeVarintField(std::int32_t number, std::int32_t value);
  // The fields of a whole buffer, which must not end inside a group.
  void mergeFromData(std::span<const std::uint8_t> data);
  // Fields up to the end or an end-group tag; the registry is not used.
  void mergeFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry) override;
  // One field whose tag was just read; false (adding nothing) for an
  // end-group tag and wire types 6 and 7.
  bool mergeFieldFrom(std::int32_t tag, TAGPBCodedInputStream& input);

  // Ascending by number.
  void writeToCodedOutputStream(TAGPBCodedOutputStream& output) const override;
  std::size_t serializedSize() const override;
  platform::Bytes data() const;
  void writeAsMessageSetTo(TAGPBCodedOutputStream& output) const;
  std::size_t serializedSizeAsMessageSet() const;

  // True for every tag but end-group tags.
  static bool isFieldTag(std::int32_t tag);

  // "<TAGPBUnknownFieldSet 0x...>: TextFormat: {\n", the text form indented
  // by two blanks, "}".
  std::string description() const override;

 private:
  std::size_t sumOverFields(std::size_t (TAGPBField::*size)() const) const;

  std::map<std::int32_t, std::shared_ptr<TAGPBMutableField>> fields_;
};

}  // namespace fv
