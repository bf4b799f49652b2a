#pragma once
// The send and receive commands of the `ferrovane` executable: one engine
// task each, run on the calling thread's run loop with the application's
// options (PrefValue) of the current sandbox, so that the device
// credentials the key server assigns are kept there like the app's.
//
// What a person reads goes to `out`: the key with its link, QR code and
// expiry, the progress (one redrawn bar on a terminal, a line per file
// otherwise), "saved: <path>" for each received file and a one-line result.
// What went wrong goes to `err`, in words. Names that come from the other
// side are printed with their control characters escaped.
//
// Easy to get wrong: the current sandbox is process-wide, so one process is
// one device; a sender and a receiver are two processes (or run one after
// the other with a change of sandbox between them).

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fv {

// The process exit codes of the commands.
enum class ExitCode : int {
  Success = 0,
  // The transfer did not complete: refused, failed, cancelled by the other
  // side, declined, or nobody came for the key.
  Failed = 1,
  // The command line cannot work: an unknown option, an unreadable file, a
  // server that is not an http or https URL.
  Usage = 2,
  // The user interrupted the transfer (Ctrl-C).
  Interrupted = 130,
};

// "Failed(1)", for test failures and logs.
std::ostream& operator<<(std::ostream& out, ExitCode code);

struct CommandOptions {
  // The key server's API base; empty: the one stored in the sandbox. A new
  // one is kept in the sandbox only once it answered.
  std::string server{};
  // An invitation to the key server in use (see selectInvitation); empty:
  // the one kept, if any.
  std::string invitation{};
  // A PEM file of the certificate authority that server's certificate
  // needs (--trust-ca); kept in the sandbox with the server once it
  // answered. Empty: the one kept for that server, if any.
  std::string trustedCa{};
  // send: park the files on the server for a receiver who comes later.
  bool park = false;
  // send: the files go as they are, not end-to-end encrypted (--plain).
  bool plain = false;
  // send: the device pushed to (--to) has another public key than the one
  // this home pinned for it, and the person accepts it (--accept-new-key).
  bool acceptNewDeviceKey = false;
  // receive: the key's link secret, the fragment of its link (the text
  // after '#'); empty for a key given by its digits alone.
  std::string linkSecret{};
  // send: the name of the file read from standard input (the path "-").
  std::string standardInputName{};
  // receive: where received files go; empty: the current directory.
  std::string outputDirectory{};
  // `out` is a terminal: the QR code and one redrawn progress bar.
  bool outputIsTerminal = false;
  // receive: asks before anything is received (the files, their size and
  // the sender) and answers whether to go on; none skips the question.
  std::function<bool(const std::string& question)> confirm{};
  // Set from another thread (a signal) to cancel the transfer.
  const std::atomic<bool>* interrupted = nullptr;
  // send: the device the key is pushed to once it is made, named as the
  // send screen names devices ("Profile (Device)", the profile name, the
  // device name) or by its id; looked for among the devices nearby and
  // those this device knows.
  std::string pushTo{};
};

// A server's address as people copy it: its API base ("https://host/api/v1/",
// a slash short too), its home page ("https://host/", behind a proxy's
// prefix "https://host/files/"), or a key's link ("https://host/r/KEY",
// which names the key too). None for text that is not an http or https URL.
struct ServerAddress {
  std::string apiBase;
  std::string key;       // from a key's link; empty otherwise
  std::string fragment;  // a key's link's secret, after its '#'; empty otherwise
};
std::optional<ServerAddress> readServerAddress(std::string_view typed);

// Whether the file at `path` holds a certificate in PEM form; false, with
// the reason on `err`, when it cannot be read or holds none.
bool checkCertificateFile(const std::string& path, std::ostream& err);

// Stores `server` (an http or https API base) in the sandbox's settings, as
// the settings screen does; nothing for an empty text. False, with a line on
// `err`, for anything else.
bool selectServer(const std::string& server, std::ostream& err);

// Keeps `invitation` for the key server in use, in the sandbox's secure
// store (PrefManager::acceptInvitation): the device registers with it, so
// that a server that requires invitations lets it send. Nothing for an
// empty text. False, with a line on `err`, when it cannot be kept.
bool selectInvitation(const std::string& invitation, std::ostream& err);

// Sends `paths` end-to-end encrypted (unless options.plain; a key pushed
// to a device carries its secret sealed to that device's public key):
// regular files, announced by their file names, folders with
// the regular files under them (named "folder/sub/file"; links and special
// files inside are skipped, each said on `err`), and "-", standard input
// spooled to an owner-only temporary file first. Every file is checked
// before any key is asked for. Prints "key: <key>" as soon as the key is
// known, and the link whose fragment holds the secret the key needs, then
// "typed key: <digits> · <words>" (at once device to device, where wrong
// words typed end the send and kill the key; once its sealed secret is on
// the server when parked); a device-to-device send ends once the receiver
// has the files (or the transfer ended otherwise).
ExitCode sendFiles(const std::vector<std::string>& paths, const CommandOptions& options, std::ostream& out,
                   std::ostream& err);

// Receives what `key` holds (typed as people type it: spaces and dashes
// dropped, letters in the key's case; or a typed key with its words, whose
// exchange or sealed secret gives the link secret) into the output directory (made when
// missing; names with folders arrive in folders under it) and prints
// "saved: <path>" for each file that is on disk whole; a file received
// whole before is kept, not fetched again. Declining the question leaves
// the transfer to the others.
ExitCode receiveFiles(const std::string& key, const CommandOptions& options, std::ostream& out, std::ostream& err);

// Waits for a key another device pushes to this one: registers this
// device's push id (made once per home) and its presence nearby (so that a
// sender nearby finds it), says "waiting for a pushed key", then, once one
// comes, who sent which key (escaped) and receives it as receiveFiles does
// (the question, unless `options.confirm` is none). Ctrl-C stops the wait.
ExitCode receivePushedKey(const CommandOptions& options, std::ostream& out, std::ostream& err);
// Prints this device's fingerprint, which a device that pushes keys to it
// shows when its key changes ("ferrovane fingerprint").
ExitCode showFingerprint(const CommandOptions& options, std::ostream& out, std::ostream& err);

// The key's link as a QR code in terminal text: two module rows per line in
// half blocks, dark on a light background, with a quiet zone. Nothing when
// the text cannot be encoded.
std::optional<std::string> terminalQrCode(const std::string& text);

}  // namespace fv
