#pragma once
// The pages a browser sees: the home page with its key field, a key's page
// (its files and their downloads), and the pages that refuse (no such key,
// too many tries, not arrived yet). Rendered on the server as whole HTML5
// documents that work with JavaScript off; their style and script come from
// /static/ on this server alone (no inline script or style, which the
// Content-Security-Policy forbids), and every word comes from one table of
// strings (Strings) so that a language can be added beside English.
//
// Easy to get wrong: everything a sender chose (a file name) and everything
// a visitor typed (a key) is HTML-escaped here, in attributes too; links are
// built from `base`, the path of the server's public URL ("/" or "/x/"),
// so that a server behind a proxy's prefix links to itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fvserver::web {

// Every word the pages show, in one language.
struct Strings {
  std::string_view language;
  std::string_view product;
  std::string_view homeTitle;
  std::string_view about;
  std::string_view keyLabel;
  std::string_view keyHint;
  std::string_view open;
  std::string_view getTitle;
  std::string_view getText;
  std::string_view keyTitle;       // "Files of key %s"
  std::string_view summaryOne;     // "1 file, %s."
  std::string_view summaryMany;    // "%d files, %s."
  std::string_view availableUntil;
  std::string_view downloadAll;    // "Download all as a ZIP (%s)"
  std::string_view allOnceArrived;
  std::string_view download;
  std::string_view arriving;
  std::string_view filesHeading;
  std::string_view directText;
  std::string_view receiveWith;
  std::string_view senderAwayTitle;
  std::string_view encryptedTitle;
  std::string_view encryptedText;
  // A parked encrypted key's page, whose script decrypts in the browser;
  // what the script shows travels as the section's data attributes.
  std::string_view e2eText;
  std::string_view e2eNeedsScript;
  std::string_view e2eOpening;
  std::string_view e2eNoSecret;
  std::string_view e2eNoSecretDirect;
  std::string_view e2eWrongLink;
  std::string_view e2eFailed;      // "This file did not decrypt: {}"
  std::string_view e2eSaved;       // "{} decrypted and saved."
  std::string_view e2eSaving;      // "Decrypting {}: {} of {}"
  // A page without the browser's cryptography (not a secure context),
  // which keeps each file in memory until it verified: "{}" the most.
  std::string_view e2eInsecure;
  std::string_view e2eTooLarge;    // "{} is larger than ... ({} at most) ..."
  std::string_view wordsLabel;
  std::string_view wordsHint;
  std::string_view wordsWorking;   // "Checking the words: {}%"
  std::string_view wordsWrong;
  std::string_view senderAwayText;
  std::string_view endedTitle;
  std::string_view endedText;
  std::string_view passedTitle;
  std::string_view passedText;
  std::string_view takenTitle;
  std::string_view takenText;
  std::string_view underWayTitle;
  std::string_view underWayText;
  std::string_view missingTitle;
  std::string_view missingText;
  std::string_view limitedTitle;
  std::string_view limitedText;    // "... in %d seconds."
  std::string_view notReadyTitle;
  std::string_view notReadyText;
  std::string_view anotherKey;
  std::string_view home;
  // Sending from the home page; the texts the script shows travel as the
  // send section's data attributes ("{}": a number filled in by the script).
  std::string_view sendTitle;
  std::string_view sendNeedsScript;
  std::string_view sendHint;
  std::string_view sendChoose;
  std::string_view sendButton;
  std::string_view sendChosen;     // "{} files, {}"
  std::string_view sendProgress;   // "Sending: {} of {}"
  std::string_view sendRetrying;
  std::string_view sendFailed;     // "Sending failed: {}"
  std::string_view sendUnencrypted;  // a browser that cannot encrypt: said before it sends
  std::string_view sendDone;
  std::string_view sendKey;
  std::string_view sendLink;
  std::string_view sendQr;
  std::string_view sendAnother;
  std::string_view sendInvitationNeeded;
  std::string_view sendInvitation;
  // Kinds of file, by extension.
  std::string_view kindImage, kindVideo, kindAudio, kindDocument, kindText, kindSpreadsheet, kindPresentation,
      kindArchive, kindProgram, kindFile;
};
const Strings& englishStrings();

// A file on a key's page.
struct PageFile {
  std::string name;  // safe already (safeFileName)
  uint64_t size = 0;
  bool arrived = false;
  std::string href;  // its download, from the base
};

struct KeyPageModel {
  std::string key;
  bool parked = false;
  int64_t expiresTime = 0;
  std::vector<PageFile> files;
  std::string zipHref;
  // False once a device-to-device key's file went out alone and the relay no
  // longer holds it whole: the page says to take the others one by one.
  bool zipOffered = true;
};

// `invitationRequired`: only devices registered with an invitation may
// send here, and the send asks for one.
enum class Invitations { open, required };
std::string homePage(std::string_view base, Invitations invitations = Invitations::open);
std::string keyPage(std::string_view base, const KeyPageModel& model);
// `typed`: what was asked for, shown back in the key field.
std::string missingKeyPage(std::string_view base, std::string_view typed);
std::string limitedPage(std::string_view base, int retryAfterSeconds);
std::string notReadyPage(std::string_view base);
// A device-to-device key whose sender is not sending now.
std::string senderAwayPage(std::string_view base);
// A device-to-device key whose transfer is over (received, or stopped).
std::string endedPage(std::string_view base);
// What a route that would serve an end-to-end encrypted key's ciphertext
// as if it were the files answers: this server cannot read them.
std::string encryptedKeyPage(std::string_view base);

// An end-to-end encrypted key's page, parked or sent from device to device:
// no name, no size the sender stated, nothing of the plaintext (the server
// has none). Its script
// (receive.js) takes the link's secret from the fragment, or the typed
// key's words and the slot, decrypts the file list (stream 0) and each
// file in the browser.
struct EncryptedPageModel {
  std::string key;
  int64_t expiresTime = 0;
  // False for a device-to-device key: its streams come from the waiting
  // sender as they are fetched.
  bool parked = true;
  // The ciphertext size of each stream, the sealed file list first.
  std::vector<uint64_t> streamSizes;
  // The typed parked key's slot in b64u, or empty.
  std::string slot;
  // Where stream i is fetched: this followed by i.
  std::string streamHref;
};
std::string encryptedFilesPage(std::string_view base, const EncryptedPageModel& model);
// The import map of the page above (the text inside its <script
// type="importmap">): the @noble packages' bare names to this server's
// copies. Inline, so its hash is in the page's Content-Security-Policy.
std::string importMap(std::string_view base);
// A relayed download asked to go on from bytes the relay no longer keeps.
std::string passedPage(std::string_view base);
// A relayed key's ZIP asked for after some of its files went out alone.
std::string takenPage(std::string_view base);
// A relayed file asked for while another download takes it.
std::string underWayPage(std::string_view base);

// What a person reads for a file's kind ("Image", "Video", ...).
std::string_view fileKind(std::string_view name, const Strings& strings = englishStrings());
// A key as people read it out: "964 126", "ab12 cd34".
std::string displayKey(std::string_view key);
// A key as people type it ("964 126", "AB12-cd34", or in full-width digits
// with an en dash) as the clients take it: in compatibility form, spaces,
// tabs and dashes of any script dropped and letters lowered when that is
// all there is besides letters and digits; anything else (a pasted link)
// only trimmed.
std::string normalizedKey(std::string_view text);

}  // namespace fvserver::web
