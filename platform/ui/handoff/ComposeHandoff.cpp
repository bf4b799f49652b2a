/*
 * Builds "mailto:" and "sms:" addresses from a composition's parts and passes them to the pair of
 * functions held in one process-wide ComposeHandoff. setComposeHandoff replaces that pair.
 * composeHandoffTakes asks its takes function. handOffComposition calls open only after takes
 * accepts the scheme, so an empty member of either kind counts as "not taken".
 */
#include "platform/ui/handoff/ComposeHandoff.h"

#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/ui/base/MainThread.h"

namespace platform {

namespace {

// The handoff is created empty on first use and is never deleted, so calls made during static
// destruction still find it.
ComposeHandoff& installed() {
  static auto* handoff = new ComposeHandoff;
  return *handoff;
}

// An address keeps its "@"; everything else that could end or split a
// part is escaped.
std::string escapedAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> escaped;
  // The comma is in the escaped set, so a comma inside one address cannot split the comma-joined
  // list. The set also escapes "&", "=", "?" and "#", so an address cannot end the query or start
  // a field.
  for (const auto& address : addresses) escaped.push_back(percentEscape(address, "!*'();:&=+$,/?%#[]\" "));
  return join(escaped, ",");
}

std::string escapedText(std::string_view text) {
  // Line breaks are folded to LF first and then expanded, so "a\r\nb" and "a\nb" both become
  // "a%0D%0Ab". Expanding LF in one step would turn an existing CR LF into CR CR LF.
  return percentEscape(replaceAll(replaceAll(std::string(text), "\r\n", "\n"), "\n", "\r\n"), kAllReservedCharacters);
}

}  // namespace

void setComposeHandoff(ComposeHandoff handoff) {
  checkMainThread("setComposeHandoff");
  installed() = std::move(handoff);
}

// An empty std::function counts as false here instead of throwing bad_function_call.
bool composeHandoffTakes(std::string_view scheme) { return installed().takes && installed().takes(scheme); }

bool handOffComposition(std::string_view scheme, const std::string& address) {
  checkMainThread("handOffComposition");
  return composeHandoffTakes(scheme) && installed().open && installed().open(address);
}

std::string mailtoAddress(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                          const std::vector<std::string>& bcc, std::string_view subject, std::string_view body) {
  std::vector<std::string> fields;
  if (!cc.empty()) fields.push_back("cc=" + escapedAddresses(cc));
  if (!bcc.empty()) fields.push_back("bcc=" + escapedAddresses(bcc));
  if (!subject.empty()) fields.push_back("subject=" + escapedText(subject));
  if (!body.empty()) fields.push_back("body=" + escapedText(body));
  std::string address = "mailto:" + escapedAddresses(to);
  // The query is added only when there is a field. With only To set, the result is just "mailto:"
  // plus the escaped addresses, and fields follow in the order cc, bcc, subject, body.
  if (!fields.empty()) address.append("?").append(join(fields, "&"));
  return address;
}

std::string smsAddress(const std::vector<std::string>& recipients, std::string_view body) {
  return "sms:" + escapedAddresses(recipients) + (body.empty() ? "" : "?body=" + escapedText(body));
}

}  // namespace platform
