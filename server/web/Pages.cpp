/*
 * Builds each HTML page the web server sends as a string, from one table of English text. Each
 * public page function writes a main body and hands it to document(), which adds the head, header
 * bar, stylesheet and script under the given base path. Text goes through e() for HTML escaping. A
 * pattern with "{}" is escaped first and then filled, so markup inserted into it (a span, a time
 * element) stays markup, while the values put in are escaped by the caller. The send and
 * encrypted-receive sections pass their script messages in data- attributes and load module
 * scripts after an import map.
 */
#include "server/web/Pages.h"

#include <algorithm>
#include <ctime>

#include "platform/core/Html.h"
#include "platform/core/SizeText.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"

namespace fvserver::web {
namespace {

// The one text table; englishStrings() returns it. A "{}" in an entry is a place for fill() or,
// for entries passed in data- attributes, for the page's script.
constexpr Strings kEnglish{
    .language = "en",
    .product = "ferrovane",
    .homeTitle = "Receive files with a key",
    .about = "ferrovane moves files between devices. The sender gets a short key and reads it out, or shows "
             "its QR code; whoever holds the key receives the files, with the ferrovane command, the "
             "ferrovane application or this page. Files the sender left on the server can be downloaded "
             "here until their key expires.",
    .keyLabel = "Key",
    .keyHint = "Six digits, or eight letters and digits, as the sender read it out. Spaces, dashes and "
               "capitals do not matter.",
    .open = "Open",
    .getTitle = "The command and the application",
    .getText = "To send files straight from your device, or to receive files that a device sends directly, "
               "use the ferrovane command or the ferrovane application: the project's README tells how to build "
               "and run them (\"Try it\"). Then \"ferrovane send FILE\" gives a key, and \"ferrovane receive KEY\" receives it.",
    .keyTitle = "Files of key {}",
    .summaryOne = "1 file, {}.",
    .summaryMany = "{} files, {}.",
    .availableUntil = "Available until {}.",
    .downloadAll = "Download all as one ZIP ({})",
    .allOnceArrived = "Some files are still arriving: download them one by one as they arrive, or all "
                      "together once every file is here.",
    .download = "Download",
    .arriving = "Still arriving",
    .filesHeading = "Files",
    .directText = "These files are sent directly from the sender's device while you download them, so the "
                  "sender must still be waiting. Download them all as one ZIP, or one by one in the order shown.",
    .receiveWith = "The ferrovane command (\"ferrovane receive {}\") and the ferrovane application receive "
                   "them too.",
    .senderAwayTitle = "The sender is not sending now",
    .encryptedTitle = "These files are end-to-end encrypted",
    .encryptedText = "Only the sender and the receiver can read these files and their names; this server holds "
                     "them encrypted. Receive them with the ferrovane application or command, given the whole link "
                     "(with the part after #).",
    .e2eText = "These files are end-to-end encrypted. This page decrypts them here, in your browser, with the "
               "secret part of the link (after #), which never reaches the server.",
    .e2eNeedsScript = "Decrypting the files needs JavaScript. The ferrovane application and command receive "
                      "them too, given the whole link.",
    .e2eOpening = "Decrypting the list of files...",
    .e2eNoSecret = "This link has no secret part (the text after #). Ask the sender for the whole link, or type "
                   "the key's words.",
    .e2eNoSecretDirect = "This link has no secret part (the text after #). Ask the sender for the whole link; "
                         "a key given with its words is received with the ferrovane application or command.",
    .e2eWrongLink = "The secret part of this link does not open these files: check that the whole link was "
                    "copied, to its end.",
    .e2eFailed = "This file did not decrypt, so nothing of it was kept: {}",
    .e2eSaved = "{} decrypted and saved.",
    .e2eSaving = "Decrypting {}: {} of {}",
    .e2eInsecure = "This page is not on a secure (https) connection, so it decrypts without the browser's own "
                   "cryptography: more slowly, and each file is kept in memory until all of it has verified, {} at "
                   "most. Larger files are received with the ferrovane application or command, or on this page "
                   "over https.",
    .e2eTooLarge = "{} is larger than this page can keep in memory here ({} at most): receive it with the "
                   "ferrovane application or command, or open this page over https.",
    .wordsLabel = "The key's words",
    .wordsHint = "The six words after the key's digits, as the sender read them out.",
    .wordsWorking = "Checking the words: {}%",
    .wordsWrong = "These words do not open this key: check them with the sender.",
    .senderAwayText = "These files come straight from the sender's device, which is not connected now. Ask the "
                      "sender to send them again, or try again in a minute.",
    .endedTitle = "This transfer has ended",
    .endedText = "The files of this key have been received, or the sender stopped sending them. Ask the sender "
                 "to send them again.",
    .passedTitle = "This download cannot go on",
    .passedText = "The bytes needed to go on from here have already passed through the server, which keeps only "
                  "the latest part of files sent directly from a device. Ask the sender to send them again.",
    .takenTitle = "These files cannot come as one ZIP now",
    .takenText = "Some of these files have been downloaded one by one already, and the server keeps only the "
                 "latest part of files sent directly from a device: download the others one by one.",
    .underWayTitle = "This download is under way",
    .underWayText = "These files are being downloaded already, in this browser or another one. Files sent directly "
                    "from a device go to one receiver at a time: wait for that download to finish.",
    .missingTitle = "No such key",
    .missingText = "There is no key like this one: it may be mistyped, or it has expired or been deleted. "
                   "Check it with the sender and try again.",
    .limitedTitle = "Too many tries",
    .limitedText = "This address has looked up too many keys, or too many wrong ones. Try again in {} "
                   "seconds.",
    .notReadyTitle = "Not here yet",
    .notReadyText = "This file has not all arrived on the server yet. Try again in a minute.",
    .anotherKey = "Open another key",
    .home = "ferrovane home",
    .sendTitle = "Send files",
    .sendNeedsScript = "Sending needs JavaScript. Receiving works without it.",
    .sendHint = "The files are kept on this server until their key expires, and anyone given the key's whole "
                "link, or its digits and words, can download them. If the connection drops, sending goes on "
                "where it stopped.",
    .sendChoose = "Choose files, or drop them here",
    .sendButton = "Send",
    .sendChosen = "{} files, {}",
    .sendProgress = "Sending: {} of {}",
    .sendRetrying = "The connection was lost: trying again...",
    .sendFailed = "Sending failed: {}",
    .sendUnencrypted = "This browser cannot encrypt here, so these files will be sent unencrypted: the server "
                       "can read them. A current browser, or the ferrovane application or command, encrypts them.",
    .sendDone = "Sent. Give the receiver this key, the link or the QR code.",
    .sendKey = "Key",
    .sendLink = "Link",
    .sendQr = "QR code of the link",
    .sendAnother = "Send other files",
    .sendInvitationNeeded = "This server takes files only from people its operator invited: enter the invitation "
                            "you were given to send. Receiving needs none.",
    .sendInvitation = "Invitation",
    .kindImage = "Image",
    .kindVideo = "Video",
    .kindAudio = "Audio",
    .kindDocument = "Document",
    .kindText = "Text",
    .kindSpreadsheet = "Spreadsheet",
    .kindPresentation = "Presentation",
    .kindArchive = "Archive",
    .kindProgram = "Program",
    .kindFile = "File",
};

// `pattern` with each "{}" replaced by the next of `values`, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // substr takes at most two characters, so a lone '{' at the end never matches. Once values run
    // out, any further "{}" stays as it is. Inserted values are not scanned again. Example: "{}
    // files, {}." with {"3", "2 MB"} gives "3 files, 2 MB.".
    if (pattern.substr(i, 2) == "{}" && value != values.end()) {
      out += *value++;
      // Skips the '}' of the pair just replaced.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string e(std::string_view text) { return platform::htmlEscaped(text); }

std::string utcText(int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  // gmtime_r gives UTC whatever the server's time zone, so the text matches its " UTC" suffix.
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

std::string isoText(int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[64];
  // The machine-readable form for a time element's datetime attribute; utcText gives the text
  // shown inside it.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string document(std::string_view base, std::string_view title, std::string_view main) {
  const Strings& s = englishStrings();
  std::string out;
  // Room for the fixed head and header around main, so appending rarely reallocates.
  out.reserve(2048 + main.size());
  out += "<!DOCTYPE html>\n<html lang=\"";
  out += s.language;
  out += "\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>";
  out += e(title);
  out += " - ";
  out += e(s.product);
  // An empty data: icon keeps the browser from requesting a favicon of its own.
  out += "</title>\n<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"";
  // The static paths are appended straight after base, so base needs a trailing '/' for them to
  // join as paths.
  out += e(base);
  out += "static/ferrovane.css\">\n<script src=\"";
  out += e(base);
  out += "static/ferrovane.js\" defer></script>\n</head>\n<body>\n<header class=\"bar\"><a class=\"brand\" href=\"";
  out += e(base);
  out += "\" aria-label=\"";
  out += e(s.home);
  out += "\">";
  out += e(s.product);
  out += "</a></header>\n<main id=\"main\">\n";
  // Inserted as is: every caller escapes what it puts into main.
  out += main;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::string keyForm(std::string_view base, std::string_view typed) {
  const Strings& s = englishStrings();
  // GET to base + "r", so the key arrives as the "key" query parameter.
  std::string out = "<form class=\"key-form\" action=\"" + e(base) + "r\" method=\"get\">\n";
  out += "<label for=\"key\">" + e(s.keyLabel) + "</label>\n";
  out += "<p class=\"hint\" id=\"key-hint\">" + e(s.keyHint) + "</p>\n";
  out += "<div class=\"row\"><input id=\"key\" name=\"key\" type=\"text\" required maxlength=\"200\" "
         "autocomplete=\"off\" autocapitalize=\"none\" autocorrect=\"off\" spellcheck=\"false\" "
         "enterkeyhint=\"go\" aria-describedby=\"key-hint\" value=\"" +
         e(typed) + "\">";
  out += "<button type=\"submit\">" + e(s.open) + "</button></div>\n</form>\n";
  return out;
}

std::string getTheClients() {
  const Strings& s = englishStrings();
  return "<section class=\"get\" aria-labelledby=\"get-title\">\n<h2 id=\"get-title\">" + e(s.getTitle) +
         "</h2>\n<p>" + e(s.getText) + "</p>\n</section>\n";
}

std::string sendSection(std::string_view base, Invitations invitations) {
  const Strings& s = englishStrings();
  // send.js reads the base and messages from these attributes; the messages keep their "{}" places
  // for the script to fill.
  std::string out = "<section class=\"send\" id=\"send\" aria-labelledby=\"send-title\" data-base=\"" + e(base) + "\"";
  for (const auto& [name, text] : {std::pair{"chosen", s.sendChosen}, {"progress", s.sendProgress},
                                   {"retrying", s.sendRetrying}, {"failed", s.sendFailed},
                                   {"unencrypted", s.sendUnencrypted}}) {
    out += " data-" + std::string(name) + "=\"" + e(text) + "\"";
  }
  out += ">\n<h2 id=\"send-title\">" + e(s.sendTitle) + "</h2>\n";
  out += "<p class=\"needs-script\">" + e(s.sendNeedsScript) + "</p>\n";
  // Hidden, with the needs-script paragraph shown, until the script reveals the form; without
  // JavaScript only that paragraph is seen.
  out += "<form class=\"send-form\" hidden>\n<p class=\"hint\" id=\"send-hint\">" + e(s.sendHint) + "</p>\n";
  out += "<p class=\"hint\" id=\"send-unencrypted\" hidden></p>\n";
  // Only when the server requires invitations does the form ask for one, and the field is then
  // required.
  if (invitations == Invitations::required) {
    out += "<p class=\"hint\" id=\"send-invitation-hint\">" + e(s.sendInvitationNeeded) + "</p>\n";
    out += "<label for=\"send-invitation\">" + e(s.sendInvitation) + "</label>"
           "<input id=\"send-invitation\" name=\"invitation\" type=\"text\" required autocomplete=\"off\" "
           "spellcheck=\"false\" aria-describedby=\"send-invitation-hint\">\n";
  }
  out += "<label class=\"drop\" for=\"send-files\"><span>" + e(s.sendChoose) + "</span>"
         "<input id=\"send-files\" name=\"files\" type=\"file\" multiple aria-describedby=\"send-hint\"></label>\n";
  out += "<p class=\"chosen\" id=\"send-chosen\"></p>\n";
  out += "<button type=\"submit\" id=\"send-start\" disabled>" + e(s.sendButton) + "</button>\n</form>\n";
  out += "<div class=\"send-progress\" hidden>\n<progress id=\"send-bar\" max=\"1\" value=\"0\" "
         "aria-labelledby=\"send-status\"></progress>\n"
         "<p id=\"send-status\" role=\"status\" aria-live=\"polite\"></p>\n</div>\n";
  out += "<div class=\"send-done\" hidden>\n<p>" + e(s.sendDone) + "</p>\n";
  out += "<p class=\"sent-key\">" + e(s.sendKey) + ": <span class=\"key\" id=\"sent-key\"></span></p>\n";
  out += "<p class=\"sent-link\">" + e(s.sendLink) + ": <a id=\"sent-link\" href=\"" + e(base) + "\"></a></p>\n";
  out += "<img id=\"sent-qr\" class=\"qr\" alt=\"" + e(s.sendQr) + "\" width=\"240\" height=\"240\">\n";
  out += "<p><a class=\"button\" href=\"" + e(base) + "\">" + e(s.sendAnother) + "</a></p>\n</div>\n";
  // A module (deferred as modules are), which imports qr.js, size.js and
  // e2e.js; the import map first, for the packages e2e.js imports.
  out += "<script type=\"importmap\">" + importMap(base) + "</script>\n";
  out += "<script type=\"module\" src=\"" + e(base) + "static/send.js\"></script>\n</section>\n";
  return out;
}

bool endsWithAny(const std::string& extension, std::initializer_list<std::string_view> list) {
  // Compares whole strings: true only when extension equals an entry exactly.
  return std::find(list.begin(), list.end(), extension) != list.end();
}

}  // namespace

const Strings& englishStrings() { return kEnglish; }

// Whether `key` has the shape of a key the server makes (6 digits, or 8
// lower-case letters and digits), rather than one a sender wished for.
bool isMadeKey(std::string_view key) {
  auto made = [](char c) { return platform::isAsciiDigit(c) || (c >= 'a' && c <= 'z'); };
  // "123456" and "ab12cd34" pass; "AB12CD34" does not, since capitals are lowered first by
  // normalizedKey; "Ana 2" does not.
  return (key.size() == 6 && std::all_of(key.begin(), key.end(), platform::isAsciiDigit)) ||
         (key.size() == 8 && std::all_of(key.begin(), key.end(), made));
}

std::string displayKey(std::string_view key) {
  // A wished key is shown as it was wished (split, it could read as another
  // text, or cut a character in two), its invisible characters shown: a
  // direction override would turn it around, a zero-width space hide.
  if (!isMadeKey(key)) return platform::withInvisibleCharactersShown(key);
  const size_t half = key.size() / 2;
  // "123456" shows as "123 456", "ab12cd34" as "ab12 cd34".
  return std::string(key.substr(0, half)) + " " + std::string(key.substr(half));
}

std::string normalizedKey(std::string_view text) {
  const std::string_view trimmed = platform::trimView(text);
  // Full-width digits, no-break spaces and en dashes are what people meant.
  auto typed = platform::lettersAndDigitsOfTypedCode(trimmed);
  // When the text does not give a typed code, the trimmed text is kept unchanged.
  if (!typed) return std::string(trimmed);
  // Spaces, dashes and capitals do not matter in a key the server made; a
  // wished key ("Ana 2") is taken as it was typed.
  const std::string key = platform::toLowerAscii(*typed);
  // For example, " AB12-CD34 " becomes "ab12cd34" if the typed code gives those letters and
  // digits. A result without a made key's shape falls back to the trimmed text, capitals and
  // spaces included.
  return isMadeKey(key) ? key : std::string(trimmed);
}

std::string_view fileKind(std::string_view name, const Strings& s) {
  const auto dot = name.rfind('.');
  // No dot, or only a leading one as in ".profile", is a plain file; "archive.tar.gz" looks at
  // "gz" only, since the last dot is used.
  if (dot == std::string_view::npos || dot == 0) return s.kindFile;
  const std::string extension = platform::toLowerAscii(name.substr(dot + 1));
  // Lowered first, so "PHOTO.JPG" is an image. The first list holding the extension wins; "name."
  // has an empty extension and ends as a plain file.
  if (endsWithAny(extension, {"jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "bmp", "tif", "tiff", "svg", "avif"})) {
    return s.kindImage;
  }
  if (endsWithAny(extension, {"mp4", "mov", "m4v", "mkv", "webm", "avi", "wmv", "3gp", "mpg", "mpeg"})) return s.kindVideo;
  if (endsWithAny(extension, {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma", "aiff"})) return s.kindAudio;
  if (endsWithAny(extension, {"pdf", "doc", "docx", "odt", "rtf", "pages", "epub"})) return s.kindDocument;
  if (endsWithAny(extension, {"txt", "md", "csv", "json", "xml", "html", "htm", "log"})) return s.kindText;
  if (endsWithAny(extension, {"xls", "xlsx", "ods", "numbers"})) return s.kindSpreadsheet;
  if (endsWithAny(extension, {"ppt", "pptx", "odp", "key"})) return s.kindPresentation;
  if (endsWithAny(extension, {"zip", "tar", "gz", "tgz", "bz2", "xz", "7z", "rar", "zst"})) return s.kindArchive;
  if (endsWithAny(extension, {"exe", "msi", "dmg", "pkg", "deb", "rpm", "apk", "appimage", "sh"})) return s.kindProgram;
  return s.kindFile;
}

std::string homePage(std::string_view base, Invitations invitations) {
  const Strings& s = englishStrings();
  // Order on the page: title and about, key form, send section, then the note about the command
  // and application.
  std::string main = "<h1>" + e(s.homeTitle) + "</h1>\n<p class=\"about\">" + e(s.about) + "</p>\n";
  main += keyForm(base, "");
  main += sendSection(base, invitations);
  main += getTheClients();
  return document(base, s.homeTitle, main);
}

std::string keyPage(std::string_view base, const KeyPageModel& model) {
  const Strings& s = englishStrings();
  const std::string key = displayKey(model.key);
  uint64_t total = 0;
  // True for an empty list as well; the zip branch below checks for emptiness itself.
  bool allArrived = true;
  for (const auto& file : model.files) {
    total += file.size;
    allArrived = allArrived && file.arrived;
  }
  // The page title is filled unescaped because document() escapes it; the heading fills the
  // escaped pattern with a span and needs the key escaped here.
  const std::string title = fill(s.keyTitle, {key});
  std::string main = "<h1>" + fill(e(s.keyTitle), {"<span class=\"key\">" + e(key) + "</span>"}) + "</h1>\n";
  main += "<p class=\"summary\">";
  // With one file, summaryOne's single "{}" takes the size; otherwise the count and the size fill
  // summaryMany.
  main += model.files.size() == 1 ? fill(e(s.summaryOne), {e(platform::sizeText(total))})
                                  : fill(e(s.summaryMany), {std::to_string(model.files.size()), e(platform::sizeText(total))});
  main += " " +
          fill(e(s.availableUntil), {"<time datetime=\"" + isoText(model.expiresTime) + "\">" +
                                         e(utcText(model.expiresTime)) + "</time>"}) +
          "</p>\n";
  // zipOffered false shows the taken note whatever has arrived. With the zip offered, a complete
  // non-empty list gets the link, an incomplete one the note, and an empty list neither.
  if (!model.zipOffered) {
    main += "<p class=\"note\">" + e(s.takenText) + "</p>\n";
  } else if (allArrived && !model.files.empty()) {
    main += "<p class=\"all\"><a class=\"button primary\" href=\"" + e(model.zipHref) + "\">" +
            fill(e(s.downloadAll), {e(platform::sizeText(total))}) + "</a></p>\n";
  } else if (!allArrived) {
    main += "<p class=\"note\">" + e(s.allOnceArrived) + "</p>\n";
  }
  // Files sent straight from a device get the note that the sender must still be waiting. The
  // command hint uses the key as given, with invisible characters shown, not split as displayKey
  // would.
  if (!model.parked) {
    main += "<p class=\"note direct\">" + e(s.directText) + "</p>\n";
    main += "<p class=\"note\">" + fill(e(s.receiveWith), {e(platform::withInvisibleCharactersShown(model.key))}) + "</p>\n";
  }
  main += "<h2 class=\"visually-hidden\">" + e(s.filesHeading) + "</h2>\n<ul class=\"files\">\n";
  for (const auto& file : model.files) {
    main += "<li class=\"file\"><div class=\"what\"><span class=\"name\">" + e(file.name) +
            "</span><span class=\"facts\"><span class=\"kind\">" + e(fileKind(file.name, s)) +
            "</span> <span class=\"size\">" + e(platform::sizeText(file.size)) + "</span></span></div>";
    // A file that has arrived gets a download link, its name hidden except to screen readers; any
    // other file is marked as still arriving and has no link.
    if (file.arrived) {
      main += "<a class=\"button\" href=\"" + e(file.href) + "\">" + e(s.download) +
              "<span class=\"visually-hidden\"> " + e(file.name) + "</span></a>";
    } else {
      main += "<span class=\"arriving\">" + e(s.arriving) + "</span>";
    }
    main += "</li>\n";
  }
  main += "</ul>\n";
  main += "<p class=\"another\"><a href=\"" + e(base) + "\">" + e(s.anotherKey) + "</a></p>\n";
  return document(base, title, main);
}

std::string missingKeyPage(std::string_view base, std::string_view typed) {
  const Strings& s = englishStrings();
  std::string main = "<h1>" + e(s.missingTitle) + "</h1>\n<p>" + e(s.missingText) + "</p>\n";
  // The echoed text is cut by utf8Prefix to 200, matching the field's maxlength, made valid UTF-8,
  // and its control characters turned to spaces; keyForm escapes it.
  main += keyForm(base, platform::replaceControlCharacters(platform::toValidUtf8(platform::utf8Prefix(typed, 200)), ' '));
  return document(base, s.missingTitle, main);
}

std::string limitedPage(std::string_view base, int retryAfterSeconds) {
  const Strings& s = englishStrings();
  std::string main = "<h1>" + e(s.limitedTitle) + "</h1>\n<p>" +
                     fill(e(s.limitedText), {std::to_string(retryAfterSeconds)}) + "</p>\n";
  return document(base, s.limitedTitle, main);
}

std::string notReadyPage(std::string_view base) {
  const Strings& s = englishStrings();
  std::string main = "<h1>" + e(s.notReadyTitle) + "</h1>\n<p>" + e(s.notReadyText) + "</p>\n";
  return document(base, s.notReadyTitle, main);
}

std::string senderAwayPage(std::string_view base) {
  const Strings& s = englishStrings();
  std::string main = "<h1>" + e(s.senderAwayTitle) + "</h1>\n<p>" + e(s.senderAwayText) + "</p>\n";
  return document(base, s.senderAwayTitle, main);
}

namespace {

// A page that says one thing, with the way to another key.
std::string noticePage(std::string_view base, std::string_view title, std::string_view text) {
  const Strings& s = englishStrings();
  std::string main = "<h1>" + e(title) + "</h1>\n<p>" + e(text) + "</p>\n";
  main += "<p class=\"another\"><a href=\"" + e(base) + "\">" + e(s.anotherKey) + "</a></p>\n";
  return document(base, title, main);
}

}  // namespace

std::string endedPage(std::string_view base) {
  return noticePage(base, englishStrings().endedTitle, englishStrings().endedText);
}

std::string encryptedKeyPage(std::string_view base) {
  return noticePage(base, englishStrings().encryptedTitle, englishStrings().encryptedText);
}

std::string importMap(std::string_view base) {
  // JSON inside a script element: "<" escaped, so that no "</script" ends it early.
  auto quoted = [](std::string_view text) {
    // JSON quoting for a script element's contents: HTML escaping would not apply there, since the
    // browser does not decode entities in a script.
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '<') {
        out += "\\u003c";
        continue;
      }
      out += c;
    }
    return out + "\"";
  };
  const std::string noble = std::string(base) + "static/noble/";
  // Three prefix mappings, each ending in "/", and one exact specifier for the crypto module.
  return "{\"imports\":{\"@noble/ciphers/\":" + quoted(noble + "ciphers/") + ",\"@noble/curves/\":" +
         quoted(noble + "curves/") + ",\"@noble/hashes/\":" +
         quoted(noble + "hashes/") + ",\"@noble/hashes/crypto\":" + quoted(noble + "hashes/crypto.js") + "}}";
}

std::string encryptedFilesPage(std::string_view base, const EncryptedPageModel& model) {
  const Strings& s = englishStrings();
  const std::string key = displayKey(model.key);
  // One stream more than there are files: three sizes mean two files. An empty list gives zero.
  const size_t files = model.streamSizes.empty() ? 0 : model.streamSizes.size() - 1;
  const std::string title = fill(s.keyTitle, {key});
  std::string main = "<h1>" + fill(e(s.keyTitle), {"<span class=\"key\">" + e(key) + "</span>"}) + "</h1>\n";
  main += "<p class=\"summary\">" +
          fill(e(s.availableUntil), {"<time datetime=\"" + isoText(model.expiresTime) + "\">" +
                                         e(utcText(model.expiresTime)) + "</time>"}) +
          "</p>\n";
  main += "<p class=\"note\">" + e(s.e2eText) + "</p>\n";
  if (!model.parked) main += "<p class=\"note direct\">" + e(s.directText) + "</p>\n";
  std::string sizes;
  // Space-separated decimal numbers: only digits and spaces, so no escaping is needed.
  for (uint64_t size : model.streamSizes) sizes += (sizes.empty() ? "" : " ") + std::to_string(size);
  // data-key carries the key as stored, escaped, not the display form; data-files is the count
  // worked out above.
  main += "<section class=\"e2e\" id=\"e2e\" data-base=\"" + e(base) + "\" data-key=\"" + e(model.key) + "\" data-slot=\"" + e(model.slot) +
          "\" data-sizes=\"" + sizes + "\" data-stream=\"" + e(model.streamHref) + "\" data-files=\"" +
          std::to_string(files) + "\"";
  for (const auto& [name, text] :
       {std::pair{"opening", s.e2eOpening}, {"no-secret", model.parked ? s.e2eNoSecret : s.e2eNoSecretDirect},
        {"wrong-link", s.e2eWrongLink}, {"failed", s.e2eFailed}, {"saved", s.e2eSaved}, {"saving", s.e2eSaving},
        {"working", s.wordsWorking}, {"wrong-words", s.wordsWrong}, {"download", s.download}, {"all", s.downloadAll},
        {"insecure", s.e2eInsecure}, {"too-large", s.e2eTooLarge},
        // What a refused stream means: for a relayed key, the sender's side.
        {"not-ready", model.parked ? s.notReadyText : s.senderAwayText}, {"under-way", s.underWayText},
        {"gone", s.endedText}}) {
    main += " data-" + std::string(name) + "=\"" + e(text) + "\"";
  }
  // Shown until the script hides it; the words form, status, bar and button start hidden for the
  // script to reveal.
  main += ">\n<p class=\"needs-script\">" + e(s.e2eNeedsScript) + "</p>\n";
  main += "<p class=\"note\" id=\"e2e-insecure\" hidden></p>\n";
  main += "<form class=\"key-form words-form\" id=\"words-form\" hidden>\n<label for=\"words\">" + e(s.wordsLabel) +
          "</label>\n<p class=\"hint\" id=\"words-hint\">" + e(s.wordsHint) + "</p>\n"
          "<div class=\"row\"><input id=\"words\" name=\"words\" type=\"text\" required maxlength=\"200\" "
          "autocomplete=\"off\" autocapitalize=\"none\" autocorrect=\"off\" spellcheck=\"false\" "
          "enterkeyhint=\"go\" aria-describedby=\"words-hint\"><button type=\"submit\">" + e(s.open) +
          "</button></div>\n</form>\n";
  main += "<p class=\"status\" id=\"e2e-status\" role=\"status\" aria-live=\"polite\"></p>\n";
  main += "<progress id=\"e2e-bar\" max=\"1\" value=\"0\" hidden></progress>\n";
  main += "<p class=\"all\" hidden><button type=\"button\" class=\"button primary\" id=\"e2e-all\"></button></p>\n";
  main += "<h2 class=\"visually-hidden\">" + e(s.filesHeading) + "</h2>\n<ul class=\"files\" id=\"e2e-files\"></ul>\n";
  // The map first: it must be in place before the first module loads.
  main += "<script type=\"importmap\">" + importMap(base) + "</script>\n";
  main += "<script type=\"module\" src=\"" + e(base) + "static/receive.js\"></script>\n</section>\n";
  main += "<p class=\"another\"><a href=\"" + e(base) + "\">" + e(s.anotherKey) + "</a></p>\n";
  return document(base, title, main);
}

// Each of these notice pages is a title and text from the table, with the link back to the key
// form.
std::string passedPage(std::string_view base) {
  return noticePage(base, englishStrings().passedTitle, englishStrings().passedText);
}

std::string takenPage(std::string_view base) {
  return noticePage(base, englishStrings().takenTitle, englishStrings().takenText);
}

std::string underWayPage(std::string_view base) {
  return noticePage(base, englishStrings().underWayTitle, englishStrings().underWayText);
}

}  // namespace fvserver::web
