#pragma once
// Where the host has mail and message programs of its own (a desktop), the
// composers' Send hands the mail or message to them as a "mailto:" or
// "sms:" address instead of writing it into the outbox. Such an address
// cannot carry attachments, so a composition with attachments still goes
// to the outbox. The handoff is process-wide and set by the host program;
// a test that sets it puts it back. Main thread only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ComposeHandoff {
  // Whether a program takes addresses of this scheme ("mailto", "sms").
  std::function<bool(std::string_view scheme)> takes;
  // Hands the address over; false when no program took it.
  std::function<bool(const std::string& address)> open;
};

// An empty handoff (the default) leaves everything to the outbox.
void setComposeHandoff(ComposeHandoff handoff);
// Whether a program takes addresses of the scheme.
bool composeHandoffTakes(std::string_view scheme);
// Hands `address` to the host's program for its scheme; false when there is
// none or it did not take it.
bool handOffComposition(std::string_view scheme, const std::string& address);

// "mailto:to1,to2?cc=...&bcc=...&subject=...&body=..." with every part
// escaped and the body's line breaks as CR LF.
std::string mailtoAddress(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                          const std::vector<std::string>& bcc, std::string_view subject, std::string_view body);
// "sms:r1,r2?body=...".
std::string smsAddress(const std::vector<std::string>& recipients, std::string_view body);

}  // namespace platform
