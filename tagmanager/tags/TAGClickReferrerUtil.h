#pragma once
// TAGClickReferrerUtil remembers the advertising click referrers that opened
// the application, each under its conversion id (the referrer's "conv"
// component), in memory and in the property-list file "ClickReferrer", and
// answers one component of the referrer stored for an id (the "_awcr"
// macro). A referrer is query text: "conv=123&gclid=abc".
//
// Threads: additions come on the thread that pushes to the data layer,
// questions on whichever thread evaluates a container. One mutex guards the
// class-level map and its lazy load; each addition hands a snapshot of the
// map to the background writer while it holds that mutex, so the file ends
// with the newest map.
//
// Easy to get wrong: a question about an id that was never stored, with a
// named component, parses the empty text and logs "Invalid component: "
// once; the answer is nothing either way.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace fv {

class TAGClickReferrerUtil {
 public:
  TAGClickReferrerUtil() = delete;

  static constexpr std::string_view propertyListName() { return "ClickReferrer"; }
  static constexpr std::string_view conversionIdComponent() { return "conv"; }

  // Stores the whole referrer under its "conv" component (replacing an
  // earlier one) and rewrites the file in the background; a referrer
  // without a non-empty "conv" stores nothing.
  static void addClickReferrer(std::string_view referrer);
  // The component of the referrer stored for the id (the whole referrer
  // for no component); nothing when either is missing.
  static std::optional<std::string> clickReferrerForConversionId(std::string_view conversionId,
                                                                 std::optional<std::string_view> component);
  // No referrer gives nothing; no component the referrer itself unless it
  // is empty; otherwise the component's value in the referrer, if any.
  static std::optional<std::string> extractComponent(std::optional<std::string_view> component,
                                                     std::optional<std::string_view> referrer);
  // "a=1&b=2" as {a: "1", b: "2"}, names and values percent-decoded, a later
  // duplicate replacing an earlier one. A piece that is not exactly one
  // name and one value, or whose name or value does not decode to UTF-8
  // text, is skipped after the warning "Invalid component: <piece>".
  static platform::Dictionary parseComponentsFromQueryParameters(std::string_view query);
  // Forgets the map in memory; the next use reads the file again.
  static void clearCache();
};

}  // namespace fv
