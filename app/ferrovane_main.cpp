// ferrovane: sends files by a key and receives them by that key, through a
// key server and its file servers, as one device with its own home.
//
//   ferrovane send    [options] [--park] FILE|DIR...
//   ferrovane send    [options] [--park] --name NAME -
//   ferrovane receive [options] [-o DIR] [-y] KEY
//   ferrovane receive [options] [-o DIR] [-y] --wait
//
// Quiet by default: the key (with its link, a QR code on a terminal and its
// expiry), the progress and a one-line result go to stdout, errors in words
// to stderr; -v adds the engine's log on stderr. The usage text below is
// the reference for options, Ctrl-C and exit codes.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/TransferCommand.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "engine/KeyText.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/TerminationSignals.h"
#include "platform/storage/Sandbox.h"

#ifndef FERROVANE_VERSION
#define FERROVANE_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "usage: ferrovane send [options] [--park] [--plain] FILE|DIR...\n"
    "       ferrovane send [options] [--park] [--plain] --name NAME -\n"
    "       ferrovane receive [options] [-o DIR] [-y] KEY\n"
    "       ferrovane receive [options] [-o DIR] [-y] --wait\n"
    "       ferrovane fingerprint [--home DIR]\n"
    "       ferrovane --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Sends files by a short key, and receives them by that key.\n"
    "\n"
    "send: prints the key, its link (as a QR code on a terminal, for a phone to\n"
    "scan) and when it expires, then waits for a receiver, sends, and waits until\n"
    "the receiver has the files. Regular files only; a folder is sent with the\n"
    "regular files in it, under its own name (symbolic links and special files\n"
    "inside it are skipped and named on stderr; empty folders are not sent).\n"
    "The link works in any browser too: its page lists the files and downloads\n"
    "them, one by one or as one ZIP, parked or while the sender waits; the\n"
    "server's home page (the --server URL without \"api/v1/\") takes a typed key.\n"
    "The files, their names, sizes and times are end-to-end encrypted: the server\n"
    "holds and relays ciphertext only. The secret that opens them is in the link's\n"
    "fragment (the part after '#', https://host/r/KEY#SECRET), which browsers never\n"
    "send to the server: give the receiver the whole link; the key's digits alone\n"
    "do not open the files. The key's page reads the secret there and decrypts\n"
    "in the browser. The key is also printed to be read out or typed, in two parts:\n"
    "its digits and a secret part of words (\"typed key: 964 126 \xC2\xB7 plum orbit\").\n"
    "Device to device it has two words, for one try: wrong words end the send\n"
    "and kill the key. Parked (--park) it has six, a longer secret part, since\n"
    "the words open the link's secret stored with the key and nobody waits.\n"
    "  --plain            send the files as they are, not encrypted (the key's\n"
    "                     digits alone receive them, and its page serves them)\n"
    "  --park             leave the files on the server for a receiver who comes\n"
    "                     later, instead of waiting for one\n"
    "  -                  send what comes on standard input, as one file\n"
    "  --name NAME        the name that file gets (required with -)\n"
    "  --to DEVICE        push the key to that device, named as the send screen\n"
    "                     names it (\"Profile (Device)\", the profile name or the\n"
    "                     device name) or by its id; a device nearby, or one known\n"
    "                     to this device by its id; the key's secret goes sealed\n"
    "                     to that device's own key, which this device keeps from\n"
    "                     the first push on: when the server offers another one,\n"
    "                     nothing is sent and both fingerprints are shown (exit 1)\n"
    "  --accept-new-key   with --to: the device's new key is the right one (its\n"
    "                     owner read out the fingerprint it shows): keep it, push\n"
    "\n"
    "receive: KEY as it was given; spaces, dashes and capitals do not matter. Its\n"
    "link (https://host/r/KEY#SECRET) is a KEY too, names the server and holds the\n"
    "secret of an end-to-end encrypted key; so is a typed key with its words (the\n"
    "words after the digits may be separated by spaces alone). Every record is\n"
    "verified before it is written, and a file that does not\n"
    "verify is refused and nothing of it kept.\n"
    "  -o, --output DIR   where received files go, made when missing (default: the\n"
    "                     current directory); folders sent arrive as folders in it\n"
    "  -y, --yes          receive without asking; the question (the files, their\n"
    "                     size and the sender's device) is only asked on a terminal\n"
    "  A file this key already brought whole is kept, not fetched again. Declining\n"
    "  the question leaves the transfer to its sender and receiver. A name holding\n"
    "  control characters or characters that hide or turn text is saved with them\n"
    "  replaced by _, and said on stderr (\"renamed: ...\").\n"
    "  --wait             no KEY: wait, present to devices nearby, until another\n"
    "                     device pushes a key to this one, say who sent which key,\n"
    "                     and receive it (after the question on a terminal; without\n"
    "                     a terminal -y is required); says first as which device it\n"
    "                     waits, or that the server cannot be reached (exit 1)\n"
    "\n"
    "fingerprint: prints this device's fingerprint, eight words that a device\n"
    "pushing keys to it shows when this device's key is not the one it kept;\n"
    "read them out to compare.\n"
    "\n"
    "options of both:\n"
    "  --server URL       the key server: its address as its pages show it\n"
    "                     (https://host/), its API base (.../api/v1/) or a key's\n"
    "                     link (.../r/KEY, which gives the key too); https, or http\n"
    "                     on this machine; kept for later runs once it has answered\n"
    "  --invite CODE      the invitation a server's operator gave, for a server\n"
    "                     that takes files only from devices it invited; kept\n"
    "                     with that server for later runs (receiving needs none)\n"
    "  --trust-ca FILE    also trust the certificate authority in FILE (PEM) for an\n"
    "                     https server; kept with that server for later runs, and\n"
    "                     for no other; SSL_CERT_FILE and SSL_CERT_DIR are honoured\n"
    "  --home DIR         this device's settings (default $FERROVANE_HOME, else\n"
    "                     ~/.local/share/ferrovane); owner-only\n"
    "  -v, --verbose      the engine's log on stderr\n"
    "  -h, --help         this text\n"
    "      --version      the version\n"
    "\n"
    "Ctrl-C: the first cancels the transfer. A sender's cancel ends it for both\n"
    "sides. A receiver of a parked key keeps its partial files (receiving the key\n"
    "again resumes them while the key lives); a receiver of a sender who waits\n"
    "ends the transfer for both sides once anything arrived, and its partial\n"
    "files are removed; a second one quits at once.\n"
    "\n"
    "exit codes:\n"
    "  0    the transfer completed\n"
    "  1    it did not: no such key, the other side cancelled, nobody came before\n"
    "       the key expired, a network or disk failure, or the question was declined\n"
    "  2    the command line cannot work: unknown option, unreadable or special\n"
    "       file, bad URL, a key server on another machine without https, a\n"
    "       --trust-ca file that is not a certificate\n"
    "  130  interrupted by Ctrl-C\n";

std::atomic<bool> interrupted{false};

// Takes SIGINT and SIGTERM on a thread of its own (they are blocked
// everywhere else): the first asks the transfer to cancel, the second quits.
void watchSignals(sigset_t signals) {
  std::thread([signals] {
    (void)platform::waitForTerminationSignal(signals);
    interrupted = true;
    platform::RunLoop::main()->post([] {});
    (void)platform::waitForTerminationSignal(signals);
    std::_Exit(130);
  }).detach();
}

// Asks on the terminal; a Ctrl-C while waiting is a no.
bool askOnTerminal(const std::string& question) {
  std::cout << question << std::flush;
  std::string answer;
  while (!interrupted) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1) break;
    if (c == '\n') break;
    answer += c;
  }
  if (interrupted) std::cout << "\n";
  return !interrupted && (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes");
}

int usageError(std::string_view why) {
  if (!why.empty()) std::cerr << "ferrovane: " << why << "\n";
  std::cerr << kUsage << "Try 'ferrovane --help'.\n";
  return static_cast<int>(fv::ExitCode::Usage);
}

// What the command line asks for: the command, its options and the rest of
// its words (the files to send, or the key).
struct CommandLine {
  std::string_view command;
  fv::CommandOptions options;
  std::string home;
  std::string trustedCa;
  bool verbose = false;
  bool assumeYes = false;
  bool waitForPush = false;
  std::vector<std::string> rest;
};

// Reads the options after the command (each only with the command it
// belongs to); the usage error's exit code when one cannot be used.
std::optional<int> readOptions(const std::vector<std::string_view>& arguments, CommandLine& line) {
  const std::string_view command = line.command;
  fv::CommandOptions& options = line.options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--server" && hasValue) {
      options.server = arguments[++i];
    } else if (argument == "--invite" && hasValue) {
      options.invitation = arguments[++i];
    } else if (argument == "--home" && hasValue) {
      line.home = arguments[++i];
    } else if (argument == "--trust-ca" && hasValue) {
      line.trustedCa = arguments[++i];
    } else if (argument == "-v" || argument == "--verbose") {
      line.verbose = true;
    } else if (argument == "--park" && command == "send") {
      options.park = true;
    } else if (argument == "--plain" && command == "send") {
      options.plain = true;
    } else if (argument == "--accept-new-key" && command == "send") {
      options.acceptNewDeviceKey = true;
    } else if (argument == "--name" && hasValue && command == "send") {
      options.standardInputName = arguments[++i];
    } else if ((argument == "-o" || argument == "--output") && hasValue && command == "receive") {
      options.outputDirectory = arguments[++i];
    } else if (argument == "--to" && hasValue && command == "send") {
      options.pushTo = arguments[++i];
      if (options.pushTo.empty()) return usageError("--to needs a device's name");
    } else if (argument == "--wait" && command == "receive") {
      line.waitForPush = true;
    } else if ((argument == "-y" || argument == "--yes") && command == "receive") {
      line.assumeYes = true;
    } else if (argument == "--") {
      for (++i; i < arguments.size(); ++i) line.rest.emplace_back(arguments[i]);
    } else if (argument.starts_with("-") && argument.size() > 1) {
      return usageError("unknown option or missing value: " + std::string(argument));
    } else {
      line.rest.emplace_back(argument);
    }
  }
  return std::nullopt;
}

// A key's link given as the key names its server too (unless --server
// names one), and holds the secret of an encrypted key in its fragment;
// the server's address as people copy it, where a key's link names the key
// too. The usage error's exit code when the two name different keys.
std::optional<int> readLinks(CommandLine& line) {
  fv::CommandOptions& options = line.options;
  const bool receivesKey = line.command == "receive" && !line.waitForPush;
  if (receivesKey && line.rest.size() == 1)
    if (auto address = fv::readServerAddress(line.rest.front()); address && !address->key.empty()) {
      if (options.server.empty()) options.server = address->apiBase;
      line.rest = {address->key};
      options.linkSecret = address->fragment;
    }
  if (auto address = fv::readServerAddress(options.server)) {
    options.server = address->apiBase;
    if (!address->key.empty() && receivesKey) {
      if (line.rest.empty()) {
        line.rest.push_back(address->key);
        options.linkSecret = address->fragment;
      } else if (fv::normalizedKey(platform::join(line.rest, " ")) != fv::normalizedKey(address->key)) {
        return usageError("the link names the key " + address->key + ", not " + platform::join(line.rest, " "));
      }
    }
  }
  return std::nullopt;
}

// What send and receive take besides their options: files, or one key (its
// groups joined), or --wait alone. The usage error's exit code when the
// words do not fit.
std::optional<int> checkWords(CommandLine& line) {
  const std::string_view command = line.command;
  if (line.waitForPush && !line.rest.empty()) return usageError("--wait takes no key: the key comes pushed");
  if (line.rest.empty() && !line.waitForPush) return usageError(command == "send" ? "no file to send" : "no key given");
  if (command == "send") {
    const auto standardInputs = std::count(line.rest.begin(), line.rest.end(), "-");
    if (standardInputs > 1) return usageError("standard input (-) can be sent once");
    if (standardInputs == 1 && line.options.standardInputName.empty())
      return usageError("what comes on standard input (-) needs a name: --name NAME");
    if (standardInputs == 0 && !line.options.standardInputName.empty())
      return usageError("--name names standard input (-), which is not sent");
  }
  // Spaces in a key do not matter, so a key typed in groups is one key.
  if (command == "receive" && !line.waitForPush) line.rest = {platform::join(line.rest, " ")};
  return std::nullopt;
}

// The certificate authorities to trust: --trust-ca's, checked first, and
// the standard variables of the TLS library's tools. Usage's exit code when
// --trust-ca names no certificate.
std::optional<int> chooseTrust(CommandLine& line) {
  if (!line.trustedCa.empty()) {
    if (!fv::checkCertificateFile(line.trustedCa, std::cerr)) return static_cast<int>(fv::ExitCode::Usage);
    // Absolute: it is copied once the server answered, and nothing may
    // have changed the directory by then.
    std::error_code failure;
    line.options.trustedCa = std::filesystem::absolute(line.trustedCa, failure).string();
  }
  // --trust-ca, or the authority kept with the server, comes first for the
  // file.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  if (certFile && *certFile) platform::NetworkSettings::setTrustedCertificatesFile(certFile);
  if (certDir && *certDir) platform::NetworkSettings::setTrustedCertificatesDirectory(certDir);
  return std::nullopt;
}

// Sends or receives, as the command line asked, after setting up the
// process: its log, its signals, its terminal and its home.
int transfer(CommandLine& line) {
  fv::CommandOptions& options = line.options;
  const std::string_view command = line.command;
  // The engine's log is for -v; a person reads the command's own lines.
  if (!line.verbose) platform::setLogSink(platform::discardLogLine);
  // A file size limit (ulimit -f) makes a write fail with EFBIG, which the
  // receive reports, instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  options.outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  if (command == "receive" && !line.assumeYes && options.outputIsTerminal && ::isatty(STDIN_FILENO) == 1)
    options.confirm = askOnTerminal;
  // A pushed key comes from whoever found this device: it is received only
  // after a yes, asked or given.
  if (line.waitForPush && !line.assumeYes && !options.confirm)
    return usageError("--wait asks before receiving, on a terminal; without one, -y says yes");

  const sigset_t signals = platform::blockTerminationSignals();
  watchSignals(signals);

  // A home the sandbox makes is the owner's alone; one that exists is left
  // as it is.
  if (!line.home.empty()) platform::Sandbox::setCurrent(platform::Sandbox::create(line.home));
  // Other devices list this one as the computer it is: its host name (the
  // profile name unless one was set), its model and system, its system's word.
  platform::Device::current().runAsComputer();
  const fv::ExitCode code = command == "send"      ? fv::sendFiles(line.rest, options, std::cout, std::cerr)
                            : line.waitForPush     ? fv::receivePushedKey(options, std::cout, std::cerr)
                                                   : fv::receiveFiles(line.rest.front(), options, std::cout, std::cerr);
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  for (auto argument : arguments) {
    if (argument == "-h" || argument == "--help") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    if (argument == "--version") {
      std::cout << "ferrovane " << FERROVANE_VERSION << "\n";
      return 0;
    }
  }
  if (arguments.empty()) return usageError("");
  CommandLine line;
  line.command = arguments[0];
  if (line.command != "send" && line.command != "receive" && line.command != "fingerprint")
    return usageError("unknown command: " + std::string(line.command));
  line.options.interrupted = &interrupted;
  if (auto stopped = readOptions(arguments, line)) return *stopped;
  if (auto stopped = readLinks(line)) return *stopped;
  // The command opens the secrets of encrypted keys pushed to it, so it
  // tells the server the key they are sealed to.
  fv::device_keys::setOpensSealedPushes(true);
  if (line.command == "fingerprint") {
    if (!line.rest.empty()) return usageError("fingerprint takes no argument");
    if (!line.home.empty()) platform::Sandbox::setCurrent(platform::Sandbox::create(line.home));
    return static_cast<int>(fv::showFingerprint(line.options, std::cout, std::cerr));
  }
  if (auto stopped = checkWords(line)) return *stopped;
  if (auto stopped = chooseTrust(line)) return *stopped;
  return transfer(line);
}
