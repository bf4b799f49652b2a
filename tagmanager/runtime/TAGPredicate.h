#pragma once
// Predicates are the conditions of a container's rules: each compares its
// parameters "arg0" and "arg1" as strings (TAGStringPredicate) or as numbers
// (TAGNumberPredicate) and answers a Boolean container value. Results are
// cacheable.
//
// Every failure answers false, never an error: a parameter (any of them,
// not only the two arguments) that is TAGTypes::defaultValue() because its
// macro failed, a missing argument, an argument that does not convert to
// the predicate's operand type, a pattern that does not compile, a pattern
// search that gave up.
//
// Numbers compare by exact value across int64 and double, so 2^53 + 1 is
// greater than the double 2^53. Strings compare byte by byte (their UTF-8
// text), case-sensitively.

#include <memory>
#include <string>
#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"
#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGPredicate : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view arg1Key() { return "arg1"; }

  // A Boolean value.
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) final;
  bool isCacheable() const final { return true; }

 protected:
  explicit TAGPredicate(std::string_view functionId) : TAGFunctionCallImplementation(functionId) {}

  // The two arguments, neither the default value, converted to the
  // predicate's operands and compared.
  virtual bool evaluateNoDefaultValues(const std::shared_ptr<TAGPValue>& arg0, const std::shared_ptr<TAGPValue>& arg1,
                                       const Parameters& parameters) = 0;
};

class TAGStringPredicate : public TAGPredicate {
 protected:
  using TAGPredicate::TAGPredicate;

  // False when either argument is no string (TAGTypes::valueToString gives
  // the default string).
  bool evaluateNoDefaultValues(const std::shared_ptr<TAGPValue>& arg0, const std::shared_ptr<TAGPValue>& arg1,
                               const Parameters& parameters) final;
  virtual bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) = 0;
};

class TAGNumberPredicate : public TAGPredicate {
 protected:
  using TAGPredicate::TAGPredicate;

  // False when either argument is no number (TAGTypes::valueToNumber gives
  // the default number).
  bool evaluateNoDefaultValues(const std::shared_ptr<TAGPValue>& arg0, const std::shared_ptr<TAGPValue>& arg1,
                               const Parameters& parameters) final;
  // Two numbers (int64 or double objects); compare them with
  // TAGTypes::compareNumbers().
  virtual bool evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters& parameters) = 0;
};

// "_cn": arg1 is empty or occurs in arg0.
class TAGContains final : public TAGStringPredicate {
 public:
  static constexpr std::string_view functionId() { return "_cn"; }
  TAGContains() : TAGStringPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) override;
};

// "_ew": arg1 is empty or arg0 ends with it.
class TAGEndsWith final : public TAGStringPredicate {
 public:
  static constexpr std::string_view functionId() { return "_ew"; }
  TAGEndsWith() : TAGStringPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) override;
};

// "_eq": the two strings are equal.
class TAGEquals final : public TAGStringPredicate {
 public:
  static constexpr std::string_view functionId() { return "_eq"; }
  TAGEquals() : TAGStringPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) override;
};

// "_re": arg1 is empty, or the regular expression arg1 (ICU syntax,
// case-insensitive when "ignore_case" converts to true) matches somewhere
// in arg0. A pattern that does not compile is false without a line; a
// search that gives up is false with the warning of TAGPatternSearch.
class TAGRegex final : public TAGStringPredicate {
 public:
  static constexpr std::string_view functionId() { return "_re"; }
  static constexpr std::string_view ignoreCaseKey() { return "ignore_case"; }
  TAGRegex() : TAGStringPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) override;
};

// "_sw": arg1 is empty or arg0 begins with it.
class TAGStartsWith final : public TAGStringPredicate {
 public:
  static constexpr std::string_view functionId() { return "_sw"; }
  TAGStartsWith() : TAGStringPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const Parameters& parameters) override;
};

// "_ge": arg0 >= arg1.
class TAGGreaterEquals final : public TAGNumberPredicate {
 public:
  static constexpr std::string_view functionId() { return "_ge"; }
  TAGGreaterEquals() : TAGNumberPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters& parameters) override;
};

// "_gt": arg0 > arg1.
class TAGGreaterThan final : public TAGNumberPredicate {
 public:
  static constexpr std::string_view functionId() { return "_gt"; }
  TAGGreaterThan() : TAGNumberPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters& parameters) override;
};

// "_le": arg0 <= arg1.
class TAGLessEquals final : public TAGNumberPredicate {
 public:
  static constexpr std::string_view functionId() { return "_le"; }
  TAGLessEquals() : TAGNumberPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters& parameters) override;
};

// "_lt": arg0 < arg1.
class TAGLessThan final : public TAGNumberPredicate {
 public:
  static constexpr std::string_view functionId() { return "_lt"; }
  TAGLessThan() : TAGNumberPredicate(functionId()) {}

 protected:
  bool evaluateWithArg0(const TAGObject& arg0, const TAGObject& arg1, const Parameters& parameters) override;
};

}  // namespace fv
