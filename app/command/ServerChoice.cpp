#include "app/command/ServerChoice.h"

#include <vector>

#include "app/command/CommandOutput.h"
#include "data/prefs/PrefManager.h"
#include "engine/KeyServerTask.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/NetworkSettings.h"
#include "platform/security/Certificates.h"
#include "platform/security/Digest.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"

namespace fv {
namespace command {
namespace {

// A certificate authority's file is a few kilobytes; a bundle of every
// public one is a few hundred.
constexpr std::size_t kMaxCertificateFileBytes = 4 * 1024 * 1024;

// Where the certificate authority kept for the key server at `apiBase`
// lies: a file of the home's own, named by the server, so that one server's
// authority is never offered for another.
std::string keptAuthorityPath(const std::string& apiBase) {
  const std::string name = platform::hexEncode(platform::sha256(platform::byteView(apiBase))).substr(0, 32);
  return platform::Sandbox::current()->applicationSupportDirectory() + "/trusted-ca/" + name + ".pem";
}

}  // namespace

ServerChoice::~ServerChoice() {
  if (chosen_ && !answered_) PrefManager::restoreApiServer(previous_);
  // Process-wide: put back for whatever runs next in this process.
  if (previousTrust_) platform::NetworkSettings::setTrustedCertificatesFile(*previousTrust_);
}

bool ServerChoice::select(const CommandOptions& options, std::ostream& err) {
  previous_ = platform::UserDefaults::standard().stringForKey(PrefManager::kApiServerKey);
  if (!selectServer(options.server, err)) return false;
  chosen_ = !options.server.empty();
  trustedCa_ = options.trustedCa;
  err_ = &err;
  const std::string kept = keptAuthorityPath(PrefManager::getApiServer());
  const std::string trusted = !trustedCa_.empty()                       ? trustedCa_
                              : platform::FileManager::fileExists(kept) ? kept
                                                                        : std::string();
  if (!trusted.empty()) {
    previousTrust_ = platform::NetworkSettings::trustedCertificatesFile();
    platform::NetworkSettings::setTrustedCertificatesFile(trusted);
  }
  return selectInvitation(options.invitation, err);
}

void ServerChoice::answered() {
  if (answered_) return;
  answered_ = true;
  if (!trustedCa_.empty()) keepAuthority();
}

void ServerChoice::keepAuthority() {
  const std::string kept = keptAuthorityPath(PrefManager::getApiServer());
  const std::string folder = kept.substr(0, kept.rfind('/'));
  auto pem = platform::FileManager::readContents(trustedCa_, kMaxCertificateFileBytes);
  platform::Status stored = pem.ok() ? platform::FileManager::createDirectory(
                                           folder, platform::Intermediates::Create, 0700)
                                     : platform::Status(pem.error());
  if (stored.ok()) stored = platform::FileManager::writeAtomically(kept, *pem, 0600, platform::ModeFromUmask::Ignore);
  if (!stored.ok() && err_)
    *err_ << "the certificate authority is not kept for later runs: "
          << platform::toLowerAscii(stored.error().localizedDescription()) << std::endl;
}

// Whether the key server at the stored API base can be used: a device logs
// in with its password, which goes out over https only (or to this
// machine). Said on `err` when not.
bool keyServerUsable(std::ostream& err) {
  const std::string server = PrefManager::getApiServer();
  const auto url = platform::Url::parse(server);
  if (!url || KeyServerTask::canLogInAt(*url)) return true;
  err << "the key server must use https: " << printable(server)
      << " (plain http is only for a server on this machine)" << std::endl;
  return false;
}

}  // namespace command

bool selectInvitation(const std::string& invitation, std::ostream& err) {
  if (invitation.empty()) return true;
  if (auto kept = PrefManager::acceptInvitation(invitation); !kept.ok()) {
    err << "cannot keep the invitation: " << kept.error().localizedDescription() << std::endl;
    return false;
  }
  return true;
}

std::optional<ServerAddress> readServerAddress(std::string_view typed) {
  std::string text = platform::trim(typed);
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::string name = platform::toLowerAscii(text.substr(0, scheme));
  if (name != "http" && name != "https") return std::nullopt;
  // A query or a fragment is no part of a server's address.
  std::string fragment;
  if (const auto hash = text.find('#', scheme + 3); hash != std::string::npos) fragment = text.substr(hash + 1);
  if (const auto cut = text.find_first_of("?#", scheme + 3); cut != std::string::npos) text.resize(cut);
  const auto pathStart = text.find('/', scheme + 3);
  const std::string origin = text.substr(0, pathStart);
  if (origin.size() == scheme + 3) return std::nullopt;
  std::vector<std::string> path;
  if (pathStart != std::string::npos)
    for (auto& part : platform::split(std::string_view(text).substr(pathStart + 1), "/"))
      if (!part.empty()) path.push_back(std::move(part));
  ServerAddress address;
  const auto size = path.size();
  address.fragment = std::move(fragment);
  if (size >= 2 && path[size - 2] == "api" && path[size - 1] == "v1") {
    path.resize(size - 2);
  } else if (size >= 2 && path[size - 2] == "r") {
    address.key = path[size - 1];
    path.resize(size - 2);
  }
  // The server's pages are at the root of its address, its API under
  // "api/v1/" there (a proxy's prefix included).
  address.apiBase = origin + "/";
  for (const auto& part : path) address.apiBase += part + "/";
  address.apiBase += "api/v1/";
  return address;
}

bool checkCertificateFile(const std::string& path, std::ostream& err) {
  auto pem = platform::FileManager::readContents(path, command::kMaxCertificateFileBytes);
  if (!pem.ok()) {
    err << "cannot read the certificate file " << command::printable(path) << ": "
        << platform::toLowerAscii(pem.error().localizedDescription()) << std::endl;
    return false;
  }
  if (platform::countPemCertificates(*pem) == 0) {
    err << "not a certificate: " << command::printable(path)
        << " (--trust-ca takes the authority's certificate in PEM form, \"-----BEGIN CERTIFICATE-----\")"
        << std::endl;
    return false;
  }
  return true;
}

bool selectServer(const std::string& server, std::ostream& err) {
  if (server.empty()) return true;
  if (!PrefManager::selectApiServer(server).ok()) {
    err << "not an http or https URL: " << command::printable(server)
        << " (give the server's address as its links show it: https://files.example.org/)" << std::endl;
    return false;
  }
  return true;
}

}  // namespace fv
