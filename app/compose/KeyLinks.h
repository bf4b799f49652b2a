#pragma once
// What the application makes of a file or link handed to it from outside
// (the desktop opening a ferrovanekey: link, a second start, the command
// line): a document to send, one of the application's own links, a key
// whose offer it shows, or something refused with a reason a person can
// read.
//
// Easy to get wrong: whatever comes from outside is hostile until read
// here. Only the schemes the application registers (its information
// dictionary's CFBundleURLTypes) and file: pass; control characters, links
// longer than kMaxLinkBytes and keys that are not a key's characters are
// refused, never opened. Refusals quote the link escaped and cut, fit for a
// terminal.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace fv {

// Links longer than this are refused whole.
inline constexpr std::size_t kMaxLinkBytes = 2048;
// Keys are a few characters; a key link's key longer than this is refused.
inline constexpr std::size_t kMaxLinkKeyLength = 64;

struct HandedIn {
  enum class Kind {
    // A file (a path, or a file: URI): sent, as a document opened in the
    // application.
    Document,
    // One of the application's own links (ferrovane:, a sign-in reply):
    // opened as the system opens them.
    Link,
    // A ferrovanekey: link, as the application's own links and QR codes
    // write it ("ferrovanekey://482913"; "ferrovanekey:482913" too): the
    // offer of `key` is shown.
    KeyOffer,
    // Not opened; `refusal` says why.
    Refused,
  };
  Kind kind = Kind::Refused;
  std::string key;
  std::string refusal;
};

// Reads one argument handed in from outside. Main thread (it reads the
// application's registered schemes from the main bundle).
HandedIn readHandedIn(std::string_view fileOrLink);

// Shows the offer of the files `key` holds in the running application: the
// key is looked up with the key server, and the person is asked (who sends
// how many files of what size) whether to receive them; a key the server
// does not know shows the wrong-key alert. Any thread; the asking happens on
// the main thread.
void showKeyOffer(const std::string& key);

// The window's taker of links handed in from outside: a key link shows its
// offer, a refused link is said on `err` ("window: <reason>"); both answer
// true (taken). The application's own links answer false, to be opened as
// the system opens them.
bool takeLinkFromOutside(const std::string& link, std::ostream& err);

}  // namespace fv
