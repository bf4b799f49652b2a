#pragma once
// Interpreting decoded text: ParsedResult is the base of what a decoded
// text means (a link, a contact, ...), with a name, a text for display, an
// icon and the actions it offers; ResultParser keeps the parsers a program
// registers and the query-string helpers parsers share. Nothing in the
// application parses scanned text yet: the receive screen takes the whole
// text as the key.
//
// Easy to get wrong: icons are drawn once per type name and then shared;
// the registries are safe from any thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

namespace platform {
class Image;
}

namespace fv {

class ParsedResult {
 public:
  virtual ~ParsedResult() = default;
  // The kind's name ("ParsedResult" here); subclasses answer their own.
  virtual std::string typeName() const { return "ParsedResult"; }
  virtual std::string stringForDisplay() const { return "{none}"; }
  // A 40 x 40 image naming the kind, drawn once per type name.
  static std::shared_ptr<const platform::Image> iconForTypeName(const std::string& typeName);
  std::shared_ptr<const platform::Image> icon() const { return iconForTypeName(typeName()); }
  // Made on first use and filled by populateActions().
  std::vector<platform::Value>& actions();

 protected:
  virtual void populateActions() {}

 private:
  std::optional<std::vector<platform::Value>> actions_;
};

// A parser kind, as registered: its name and how to make one.
class ResultParser {
 public:
  virtual ~ResultParser() = default;

  static void registerResultParserClass(const std::string& name);
  // A copy of the registered names.
  static std::vector<std::string> resultParsers();

  // The pairs of "a=1&b=x+y": parts without "=" are skipped, and so are
  // parts whose key or value does not decode. A later key replaces an
  // earlier one.
  static std::map<std::string, std::string> dictionaryForQueryString(std::string_view query);
  // "+" as a space, then percent escapes as UTF-8; nullopt for an escape
  // that is not two hex digits or bytes that are not UTF-8.
  static std::optional<std::string> urlDecode(std::string_view escaped);
};

}  // namespace fv
