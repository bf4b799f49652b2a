/*
 * Stands in for an installed app that answers bridge call URLs. setInstalledVersions registers a
 * handler with the shared Application for each "pzapi<version>" scheme. Every opened URL goes to
 * receive, which records the call and builds a reply from the current Script. The reply is sealed
 * under the call's cipher_key unless the script asks for a plain one, then sent to the deliver
 * callback or the Application. The shared alive_ flag makes handlers still held by the Application
 * do nothing once this object is gone.
 */
#include "testing/plaza/PlazaApp.h"

#include <utility>

#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/ui/Application.h"
#include "testing/plaza/PlazaEnvelope.h"

namespace fvtest {

namespace {

constexpr const char* kPlazaSourceApplication = "com.plaza.Plaza";
constexpr const char* kPlazaOtherSource = "com.example.Other";

std::string plazaScheme(const std::string& version) { return "pzapi" + version; }

platform::Dictionary plazaJsonObject(const std::optional<std::string>& text) {
  if (!text) return {};
  auto decoded = platform::jsonDecode(*text);
  // Absent text, invalid JSON and JSON that is not an object all give an empty dictionary.
  return decoded && decoded->isDictionary() ? decoded->asDictionary() : platform::Dictionary{};
}

std::string plazaJson(const platform::Dictionary& d) { return platform::jsonEncode(platform::Value(d)).value_or("{}"); }

std::optional<std::string> plazaMember(const platform::Dictionary& d, std::string_view key) {
  const platform::Value& v = d.get(key);
  return v.isString() ? std::optional(v.asString()) : std::nullopt;
}

}  // namespace

PlazaApp::PlazaApp(std::vector<std::string> versions) { setInstalledVersions(std::move(versions)); }

PlazaApp::~PlazaApp() {
  *alive_ = false;
  setInstalledVersions({});
}

void PlazaApp::setInstalledVersions(std::vector<std::string> versions) {
  auto& application = platform::Application::sharedApplication();
  // Old schemes are unregistered first, so versions missing from the new list stop receiving
  // calls.
  for (const auto& v : versions_) application.setURLSchemeHandler(plazaScheme(v), nullptr);
  versions_ = std::move(versions);
  std::weak_ptr<bool> alive = alive_;
  for (const auto& v : versions_) {
    application.setURLSchemeHandler(plazaScheme(v), [this, alive](const platform::Url& url) {
      if (alive.lock() && *alive.lock()) receive(url);
    });
  }
}

platform::Dictionary PlazaApp::loginResults(const std::string& token, long long expires,
                                            const std::vector<std::string>& permissions) {
  platform::Array granted;
  for (const auto& p : permissions) granted.push_back(p);
  return {{"access_token", token}, {"expires", std::to_string(expires)}, {"permissions", std::move(granted)}};
}

void PlazaApp::receive(const platform::Url& url) {
  ReceivedCall call;
  call.url = url.absoluteString();
  // 5 is the length of "pzapi": scheme "pzapi3" gives version "3".
  call.version = url.scheme().substr(5);
  call.method = url.path().size() > 1 ? url.path().substr(1) : "";
  if (url.query()) {
    for (const auto& item : platform::parseQuery(*url.query()).value_or(std::vector<platform::QueryItem>{})) {
      call.query.set(item.name, item.value.value_or(""));
    }
  }
  call.bridgeArgs = plazaJsonObject(plazaMember(call.query, "bridge_args"));
  call.methodArgs = plazaJsonObject(plazaMember(call.query, "method_args"));
  calls_.push_back(call);

  // This is a copy, so the reply follows one script even if the deliver callback calls setScript.
  const Script script = script_;
  if (script.answer == Answer::NoAnswer) return;

  const std::string appID = plazaMember(call.query, "app_id").value_or("");
  const std::string suffix = plazaMember(call.query, "scheme_suffix").value_or("");
  const std::string key = plazaMember(call.query, "cipher_key").value_or("");
  platform::Dictionary bridgeArgs{
      {"action_id", script.actionID.value_or(plazaMember(call.bridgeArgs, "action_id").value_or(""))}};
  if (const platform::Value& state = call.bridgeArgs.get("client_state"); !state.isNull()) {
    bridgeArgs.set("client_state", state);
  }
  if (script.error) bridgeArgs.set("error", *script.error);
  const platform::Dictionary results =
      script.answer == Answer::Cancel ? platform::Dictionary{{"completionGesture", "cancel"}} : script.results;
  const std::string inner =
      platform::buildQuery({{"bridge_args", plazaJson(bridgeArgs)}, {"method_results", plazaJson(results)}});

  std::string query;
  if (script.answer == Answer::PlainReply) {
    query = inner + "&" + platform::buildQuery({{"version", call.version}});
  } else {
    std::string bundleID = callerBundleID_.value_or("");
    if (!callerBundleID_) {
      const auto id = platform::Bundle::main().objectForInfoDictionaryKey("CFBundleIdentifier");
      if (id.isString()) bundleID = id.asString();
    }
    // Five fields are joined by ':'. Bundle "com.app", app ID "123", method "share" and version
    // "3" give "com.app:123:bridge:share:3".
    const std::string signedData = platform::join({bundleID, appID, "bridge", call.method, call.version}, ":");
    auto sealed = PlazaEnvelope::seal(key, inner, signedData);
    // If sealing fails, the call stays recorded but no reply is recorded or sent.
    if (!sealed) return;
    if (script.answer == Answer::TamperedReply) {
      auto raw = *PlazaEnvelope::decodeBase64(*sealed);
      // Flips bit 0x40 of the last decoded envelope byte, then re-encodes it as base64.
      raw[raw.size() - 1] = static_cast<char>(raw[raw.size() - 1] ^ 0x40);
      sealed = PlazaEnvelope::encodeBase64(raw);
    }
    query = platform::buildQuery({{"version", call.version}, {"cipher", *sealed}});
  }
  const std::string reply = "pz" + appID + suffix + "://bridge/" + call.method + "?" + query;
  replies_.push_back(reply);
  const auto replyUrl = platform::Url::parse(reply);
  if (!replyUrl) return;
  const std::string source = script.answer == Answer::OtherSource ? kPlazaOtherSource : kPlazaSourceApplication;
  if (deliver_) {
    deliver_(*replyUrl, source);
  } else {
    platform::Application::sharedApplication().openURLFromOutside(*replyUrl, source);
  }
}

}  // namespace fvtest
