// ferro-standins: the outside services the application talks to, stood in
// for on loopback in one process, for the tour (scripts/tour).
//
//   ferro-standins [--data DIR]
//
// Starts each stand-in and prints what a device needs to reach it, one line
// each, then "ready":
//   keyserver <API base URL>          the key server and file server (HTTP)
//   keyserver-test <API base URL>     the test key server the advanced
//                                     settings offer (HTTPS, reached by its
//                                     own host name through connect-to)
//   shortlink <https origin>          the URL-shortening service
//   collection <https URL>            the analytics collection endpoint
//   oauth <https authorization URL>   the sign-in provider's OAuth 2.0 service
//   oauth-client <id> <secret>        the client it knows the application as
//   graph <https URL>                 the social network's graph service
//   plaza-app <id>                    the application's id there
//   plaza-domain <domain>             the social network's domain
//   tagserver <https origin>          the tag manager's container server
//   connect-to HOST:PORT:ADDRESS:PORT a host name of a real service, sent to
//                                     the stand-in that answers for it
//   trust-ca <PEM file>               every stand-in's certificate authority
// The lines are what ferrovane-ui's --server, --trust-ca and --connect-to
// take. Logs one line per key-server request to standard error; stops on
// SIGINT or SIGTERM, removing what it stored.
//
// A stand-in is one function in the table below that starts it and prints
// its line; what a tour reads from it afterwards it serves on a path of its
// own ("/test/..."): the provider's token requests and tokens (GET
// /test/tokens: {"grants": ["<grant type>:<status>", ...], "access": [...],
// "revoked": [...]}), the graph service's posts (GET /test/posts: {"posts":
// [{"id", "author", "target", "message"}]}) and the hits the collection
// endpoint decoded (GET /test/hits: {"hits": [{<name>: <value>, ...}]}).
//
// The people behind the devices: one owner, who signs in with the provider
// and with the social network, where two friends have made accounts.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Value.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/TerminationSignals.h"
#include "testing/TestCertificates.h"
#include "testing/collection/CollectionEndpoint.h"
#include "testing/keyserver/KeyServer.h"
#include "testing/oauth/OAuthProvider.h"
#include "testing/plaza/GraphService.h"
#include "testing/shortlink/ShortLinkService.h"
#include "testing/tagserver/ContainerServer.h"

namespace {

constexpr const char* kUsage = "usage: ferro-standins [--data DIR]\n";

// What the stand-ins share while they run.
struct Running {
  std::filesystem::path data;
  // The stand-ins' own authority (the key server's link shortener and the
  // graph service issue from it).
  fvtest::TestCertificateAuthority authority{"ferrovane stand-ins CA"};
  // The authorities a device must trust, as PEM files.
  std::vector<std::string> trusted;
  std::vector<std::shared_ptr<void>> kept;

  template <class T>
  T& keep(std::shared_ptr<T> standin) {
    kept.push_back(standin);
    return *standin;
  }
  // The stand-ins' own authority, once.
  void trustAuthority() { trust(authority.certificateFile()); }
  // The authority the last stand-in made trusted in this process.
  void trustWhatWasTrusted() {
    trust(platform::NetworkSettings::trustedCertificatesFile());
  }
  void trust(const std::string& file) {
    if (!file.empty() && std::find(trusted.begin(), trusted.end(), file) == trusted.end()) trusted.push_back(file);
  }
};

void say(std::string_view what, const std::string& where) {
  std::printf("%.*s %s\n", static_cast<int>(what.size()), what.data(), where.c_str());
}

// A "/test/..." path that answers `describe()` as JSON.
void serveRecord(fvtest::LoopbackServer& server, const char* path, std::function<platform::Value()> describe) {
  server.route("GET", fvtest::PathMatch::exact(path),
               [describe = std::move(describe)](fvtest::ServerRequest&, fvtest::ServerResponse& response) {
                 response.setBody(platform::jsonEncode(describe()).value_or("{}"), "application/json");
               });
}

platform::Array textArray(const std::vector<std::string>& texts) {
  platform::Array array;
  for (const auto& text : texts) array.push_back(text);
  return array;
}

void startKeyServer(Running& running) {
  fvtest::KeyServerOptions options;
  options.echoRequests = true;
  options.dataDirectory = running.data;
  say("keyserver", running.keep(std::make_shared<fvtest::KeyServer>(options)).apiBaseUrl());
}

// The advanced settings' second key server, under the host name the
// application lists for it.
void startTestKeyServer(Running& running) {
  constexpr const char* kHost = "keys-test.ferrovane.io";
  fvtest::KeyServerOptions options;
  options.dataDirectory = running.data;
  options.certificate = running.authority.issueServerCertificate({kHost});
  auto& server = running.keep(std::make_shared<fvtest::KeyServer>(options));
  platform::NetworkSettings::addConnectOverride({kHost, 443, "127.0.0.1", server.port()});
  running.trustAuthority();
  say("keyserver-test", server.apiBaseUrl());
}

void startShortLinks(Running& running) {
  auto& service = running.keep(std::make_shared<fvtest::ShortLinkService>(running.authority.issueServerCertificate()));
  running.trustAuthority();
  say("shortlink", service.origin());
}

void startCollection(Running& running) {
  auto& endpoint = running.keep(std::make_shared<fvtest::CollectionEndpoint>());
  running.trustWhatWasTrusted();
  serveRecord(endpoint.server(fvtest::CollectionScheme::Secure), "/test/hits", [&endpoint] {
    platform::Array hits;
    for (const auto& request : endpoint.requests())
      for (const auto& pairs : request.hits) {
        platform::Dictionary hit;
        for (const auto& pair : pairs) hit.set(pair.name, pair.value.value_or(""));
        hits.push_back(std::move(hit));
      }
    return platform::Dictionary{{"hits", std::move(hits)}};
  });
  say("collection", endpoint.secureUrl());
}

void startOAuth(Running& running) {
  auto& provider = running.keep(std::make_shared<fvtest::OAuthProvider>());
  running.trustWhatWasTrusted();
  provider.addUser({.sub = "4004",
                    .email = "robin@ferrovane.example",
                    .name = "Robin Owner",
                    .familyName = "Owner",
                    .givenName = "Robin",
                    .picture = "",
                    .link = ""});
  serveRecord(provider.server(), "/test/tokens", [&provider] {
    std::vector<std::string> grants;
    for (const auto& request : provider.tokenRequests())
      grants.push_back(request.field("grant_type") + ":" + std::to_string(request.status));
    return platform::Dictionary{{"grants", textArray(grants)},
                                {"access", textArray(provider.accessTokens())},
                                {"revoked", textArray(provider.revokedTokens())}};
  });
  say("oauth", provider.authorizationUrl());
  say("oauth-client", provider.options().clientId + " " + provider.options().clientSecret);
}

void startGraph(Running& running) {
  constexpr const char* kAppId = "7700420042";
  auto& graph = running.keep(std::make_shared<fvtest::GraphService>(running.authority));
  graph.addApp({kAppId, "tour-app-secret"});
  // The first user added is the one who signs in.
  graph.addUser({"1001", "Robin Owner"}, {"1002", "1003"});
  graph.addUser({"1002", "Ash Friend"}, {"1001"});
  graph.addUser({"1003", "Elm Friend"}, {"1001"});
  serveRecord(graph.server(), "/test/posts", [&graph] {
    platform::Array posts;
    for (const auto& post : graph.posts()) {
      const auto message = post.params.find("message");
      posts.push_back(platform::Dictionary{{"id", post.id},
                                           {"author", post.authorId},
                                           {"target", post.targetId},
                                           {"message", message == post.params.end() ? "" : message->second}});
    }
    return platform::Dictionary{{"posts", std::move(posts)}};
  });
  say("graph", graph.graphUrl());
  say("plaza-app", kAppId);
  say("plaza-domain", graph.domain());
}

void startTagServer(Running& running) {
  auto& server = running.keep(std::make_shared<fvtest::ContainerServer>());
  running.trustWhatWasTrusted();
  say("tagserver", server.address());
}

using Start = void (*)(Running&);
constexpr Start kStandins[] = {startKeyServer, startTestKeyServer, startShortLinks, startOAuth,
                               startGraph,     startCollection,    startTagServer};

// One PEM file of every authority a device must trust.
std::string writeTrust(const Running& running) {
  const auto path = running.data / "standins-ca.pem";
  std::ofstream out(path, std::ios::trunc);
  for (const auto& file : running.trusted) out << std::ifstream(file).rdbuf();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  Running running;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--data" && i + 1 < argc) {
      running.data = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (running.data.empty()) running.data = std::filesystem::temp_directory_path();

  const sigset_t stopSignals = platform::blockTerminationSignals();

  try {
    for (const Start start : kStandins) start(running);
    for (const auto& entry : platform::NetworkSettings::connectOverrides())
      say("connect-to", entry.host + ":" + std::to_string(entry.port) + ":" + entry.targetHost + ":" +
                            std::to_string(entry.targetPort));
    say("trust-ca", writeTrust(running));
    std::puts("ready");
    std::fflush(stdout);
    const int signal = platform::waitForTerminationSignal(stopSignals);
    std::printf("ferro-standins stopped (%s)\n", strsignal(signal));
    std::fflush(stdout);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ferro-standins: %s\n", failure.what());
    return 1;
  }
  return 0;
}
