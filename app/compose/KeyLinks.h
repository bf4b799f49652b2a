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
// terminal, and never its fragment: a key link's fragment is the secret
// that opens its files, which goes apart from the key (never looked up
// with it, never said or shown) and is wiped once the receive took it.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "e2e/Secret.h"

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
    // write it ("ferrovanekey://482913"; "ferrovanekey:482913" too), with
    // the secret of an encrypted key in its fragment
    // ("ferrovanekey://482913#<22 characters>"): the offer of `key` is
    // shown, and `linkSecret` opens its files.
    KeyOffer,
    // A ferrovanekey: link whose fragment is no secret (cut short, or
    // damaged): nothing is looked up; `refusal` says so to the person in the
    // words a pasted link of the kind gets.
    DamagedSecret,
    // Not opened; `refusal` says why.
    Refused,
  };
  Kind kind = Kind::Refused;
  std::string key;
  std::optional<e2e::Secret> linkSecret;
  std::string refusal;
};

// Reads one argument handed in from outside. Main thread (it reads the
// application's registered schemes from the main bundle).
HandedIn readHandedIn(std::string_view fileOrLink);

// Shows the offer of the files `key` holds in the running application: the
// key is looked up with the key server, and the person is asked (who sends
// how many files of what size) whether to receive them; a key the server
// does not know shows the wrong-key alert. An encrypted key's `linkSecret`
// is kept apart from the key for the receive (wiped when it is taken or
// the offer ignored). Any thread; the asking happens on the main thread.
void showKeyOffer(const std::string& key, std::optional<e2e::Secret> linkSecret = std::nullopt);

// The window's taker of links handed in from outside: a key link shows its
// offer; one whose secret is damaged shows the wrong-key alert saying so;
// a refused link is said on `err` ("window: <reason>"). All three answer
// true (taken). The application's own links answer false, to be opened as
// the system opens them. Main thread.
bool takeLinkFromOutside(const std::string& link, std::ostream& err);

}  // namespace fv
