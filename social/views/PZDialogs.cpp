/*
 * Builds share, Open Graph share and login calls to the installed native app through PZAppBridge,
 * and presents the operating system's share sheet. Each params type turns its fields into a
 * method-argument dictionary and picks a bridge version. The present methods first check
 * restricted treatment. sendShareCall then wraps the arguments in PZDialogsData, attaches them to
 * a new PZAppCall, optionally validates them, dispatches the call and logs an implicit event. The
 * share-sheet path loads the compose class at run time, checks the session's login type, fills the
 * sheet and presents it. A static initializer installs ViewsDialogServices once, as the default
 * dialog services that sessions use.
 */
#include "social/views/PZDialogs.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "platform/media/ImageValue.h"
#include "platform/runtime/Dispatch.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "platform/ui/handoff/SocialFramework.h"
#include "platform/ui/navigation/ViewController.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/appevents/PZAppEvents.h"
#include "social/session/PZDialogServices.h"
#include "social/base/PZError.h"
#include "social/graph/PZGraphObject.h"
#include "social/base/PZLogger.h"
#include "social/session/PZSession.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/views/PZAppBridge.h"
#include "social/views/PZLoginDialog.h"

namespace fv {

namespace {

// These are minimum versions passed to the bridge. The first is always tried; the second is tried
// only when a beta feature allows it. For ogshare, the second also limits what may be embedded.
constexpr const char* kDialogsShareVersion = "20130410";
constexpr const char* kDialogsOldestVersion = "20130214";

platform::Error dialogReasonError(const char* reason) {
  // Every dialog reason error carries the Dialog code in kPZErrorDomain, with the reason text
  // stored under kPZDialogReasonKey.
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::Dialog), {{kPZDialogReasonKey, reason}});
}

// Milliseconds since 1970, rounded, so 1.5 s gives 1500.
double dialogsNowMillis() { return std::round(platform::Clock::current()->now().secondsSince1970 * 1000.0); }

platform::Value dialogsAppID() {
  const auto appID = PZSettings::defaultAppID();
  // Without a default app ID this yields a null Value, so the event dictionary still has an app_id
  // entry.
  return appID ? platform::Value(*appID) : platform::Value();
}

// Calls to the social network's application are turned off: the handler
// hears code 15 later, and nothing is sent.
bool cancelAppCallBecauseOfRestrictedTreatment(const PZDialogAppCallCompletionHandler& handler) {
  // Only Yes cancels; any other treatment lets the call go ahead.
  if (PZSettings::restrictedTreatment() != PZRestrictedTreatment::Yes) return false;
  if (handler) {
    // The handler runs later on the main queue, so the caller gets its nullptr return before it
    // hears code 15.
    platform::DispatchQueue::main()->async([handler] {
      handler(nullptr, std::nullopt,
              platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::RestrictedTreatment)));
    });
  }
  return true;
}

std::optional<std::string> versionWithBetaFallback(const char* method, std::uint32_t betaFeature) {
  auto version = PZAppBridge::installedPZNativeAppVersionForMethod(method, kDialogsShareVersion);
  // The lower minimum is tried only when no app meets the share minimum and the given beta feature
  // is enabled.
  if (!version && PZSettings::isBetaFeatureEnabled(betaFeature)) {
    version = PZAppBridge::installedPZNativeAppVersionForMethod(method, kDialogsOldestVersion);
  }
  return version;
}

bool isWebScheme(const platform::Url& url) {
  // The comparison ignores case, so "HTTPS" passes.
  const std::string scheme = platform::toLowerAscii(url.scheme());
  return scheme == "http" || scheme == "https";
}

std::shared_ptr<PZGraphObject> asGraphObject(const platform::Value& value) {
  // Null for any value that is not an object.
  return value.isObject() ? value.asObject<PZGraphObject>() : nullptr;
}

bool isObjectToCreate(const std::shared_ptr<PZGraphObject>& object) {
  const platform::Value mark = object->objectForKey(kPZGraphObjectProvisionedKey);
  // An object counts as one to create only when its provisioned mark is a true number and it has a
  // non-null type.
  return mark.isNumber() && mark.asBool() && !object->objectForKey("type").isNull();
}

platform::Array elementsOf(const platform::Value& value) {
  // Both plain arrays and graph-object arrays are enumerated; any other value has no elements.
  if (value.isArray()) return value.asArray();
  if (auto array = value.isObject() ? value.asObject<PZGraphObjectArray>() : nullptr) return array->objectEnumerator();
  return {};
}

bool isArrayValue(const platform::Value& value) {
  return value.isArray() || (value.isObject() && value.asObject<PZGraphObjectArray>());
}

// Nothing when nested deeper than the limit.
std::optional<platform::Value> flattenGraphValue(const platform::Value& value, bool keepObjectsToCreate, int depth) {
  // Depth starts at 1 for an action's members. Exceeding kMaxActionDepth anywhere below makes the
  // whole result nullopt, not just that branch.
  if (depth > PZOpenGraphActionShareDialogParams::kMaxActionDepth) return std::nullopt;
  if (auto object = asGraphObject(value)) {
    if (isObjectToCreate(object)) {
      // An object to create is sent whole when the app accepts it. Otherwise its type moves to
      // "pzsdk:create_object_of_type", and both the type and the provisioned mark are dropped. For
      // example, {type: "a:b", title: "t", mark} becomes {title: "t", pzsdk:create_object_of_type:
      // "a:b"}.
      if (keepObjectsToCreate) return object->jsonValue();
      platform::Dictionary copy = object->jsonValue().asDictionary();
      copy.set("pzsdk:create_object_of_type", copy.get("type"));
      copy.remove(kPZGraphObjectProvisionedKey);
      copy.remove("type");
      return platform::Value(std::move(copy));
    }
    // Any other graph object is reduced to its id, or to its url if it has no id. With neither, it
    // is sent unchanged.
    if (platform::Value id = object->objectForKey("id"); !id.isNull()) return id;
    if (platform::Value url = object->objectForKey("url"); !url.isNull()) return url;
    return value;
  }
  if (isArrayValue(value)) {
    platform::Array out;
    for (const auto& element : elementsOf(value)) {
      // Elements go one level deeper, so an array of arrays uses two levels of depth.
      auto flat = flattenGraphValue(element, keepObjectsToCreate, depth + 1);
      if (!flat) return std::nullopt;
      out.push_back(std::move(*flat));
    }
    return platform::Value(std::move(out));
  }
  return value;
}

// Nothing when nested deeper than the limit.
std::optional<bool> containsImages(const platform::Value& value, int depth) {
  // The depth check comes before the image check, so an image below the limit still gives nullopt,
  // not true.
  if (depth > PZOpenGraphActionShareDialogParams::kMaxActionDepth) return std::nullopt;
  if (platform::imageFromValue(value)) return true;
  platform::Array members;
  if (auto object = asGraphObject(value)) {
    for (const auto& key : object->keyEnumerator()) members.push_back(object->objectForKey(key));
  } else if (value.isDictionary()) {
    for (const auto& [key, member] : value.asDictionary()) members.push_back(member);
  } else {
    members = elementsOf(value);
  }
  for (const auto& member : members) {
    auto found = containsImages(member, depth + 1);
    // Stops on the first image found or the first too-deep member, passing that result straight
    // up.
    if (!found || *found) return found;
  }
  return false;
}

std::shared_ptr<PZAppCall> sendShareCall(const char* method, const char* event, const PZDialogsParams& params,
                                         const std::optional<platform::Dictionary>& clientState,
                                         const PZDialogAppCallCompletionHandler& handler, bool validate) {
  std::shared_ptr<PZAppCall> call;
  // Without a bridge version no call is made: the handler is not called, nullptr is returned, and
  // the event logs "Failed".
  if (const auto version = params.appBridgeVersion()) {
    auto data = std::make_shared<PZDialogsData>(method, params.dictionaryMethodArgs());
    data->setClientState(clientState);
    call = PZAppCall::create();
    if (call) {
      call->setDialogData(data);
      const auto invalid = validate ? params.validate() : std::nullopt;
      // An invalid call still gets a handler call, made synchronously with the validation error,
      // and the call is returned without being dispatched.
      if (invalid) {
        if (handler) handler(call, std::nullopt, invalid);
      } else {
        PZAppBridge::sharedInstance()->dispatchDialogAppCall(
            call, *version, nullptr, [handler](const std::shared_ptr<PZAppCall>& done) {
              if (!handler) return;
              // Results are read from the finished call's dialog data, or are nullopt when it has
              // none; the call's own error is passed along too.
              const auto results = done->dialogData() ? done->dialogData()->results() : std::nullopt;
              handler(done, results, done->error());
            });
      }
    }
  }
  PZAppEvents::logImplicitEvent(event, std::nullopt,
                                platform::Dictionary{{"pz_dialog_outcome", call ? "Completed" : "Failed"}}, nullptr);
  return call;
}

platform::Error shareSheetError(const char* reason, const std::shared_ptr<PZSession>& session) {
  platform::Dictionary info{{kPZDialogReasonKey, reason}};
  // The session, when given, rides along under kPZErrorSessionKey, so the handler can tell which
  // session was refused.
  if (session) info.set(kPZErrorSessionKey, platform::Value(std::static_pointer_cast<platform::Object>(session)));
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::Dialog), std::move(info));
}

// The sheet, or the reason there is none (the handler is told).
std::shared_ptr<platform::SocialComposeViewController> composeViewControllerWithSession(
    std::shared_ptr<PZSession>& session, const PZOSIntegratedShareDialogHandler& handler) {
  // Reports an Error result with the given reason to the handler and yields nullptr. With a null
  // handler, as from the canPresent check, it only yields nullptr.
  auto fail = [&](const char* reason) {
    if (handler) handler(PZOSIntegratedShareDialogResult::Error, shareSheetError(reason, session));
    return nullptr;
  };
  // The compose class and the service constant are looked up at run time. If either is missing,
  // the reason is DialogNotSupported.
  const auto factory = PZDynamicFrameworkLoader::loadClass("SLComposeViewController", "Social");
  const auto service = PZDynamicFrameworkLoader::loadStringConstant("SLServiceTypePlaza", "Social");
  const auto composeClass =
      factory ? std::dynamic_pointer_cast<platform::SocialComposeViewControllerClass>(factory()) : nullptr;
  if (!composeClass || !service) return fail("com.plaza.sdk:DialogNotSupported");
  // session is a reference, so a null argument is replaced by the active session in the caller
  // too.
  if (!session) session = PZSession::activeSession();
  // Only an open session is checked, and it must hold a system-account token. A closed session, or
  // no session at all, may still share.
  if (session && session->isOpen()) {
    const auto token = session->accessTokenData();
    if (!token || token->loginType() != PZSessionLoginType::SystemAccount) return fail("DialogInvalidForSession");
  }
  auto sheet = composeClass->composeViewControllerForServiceType(*service);
  if (!sheet) return fail("DialogCantBeDisplayed");
  return sheet;
}

}  // namespace

// --- Params.

void PZShareDialogParams::setLink(std::optional<platform::Url> link) {
  // A link that is not http or https is logged once and dropped, so link_ ends up empty rather
  // than holding the bad URL.
  if (link && !isWebScheme(*link)) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "PZShareDialogParams: only \"http\" or \"https\" schemes are supported for link shares");
    link.reset();
  }
  link_ = std::move(link);
}

// Follows the same scheme rule as setLink: a picture that is not http or https is logged once and
// stored as empty.
void PZShareDialogParams::setPicture(std::optional<platform::Url> picture) {
  if (picture && !isWebScheme(*picture)) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "PZShareDialogParams: only \"http\" or \"https\" schemes are supported for link "
                                 "thumbnails");
    picture.reset();
  }
  picture_ = std::move(picture);
}

platform::Dictionary PZShareDialogParams::dictionaryMethodArgs() const {
  platform::Dictionary args;
  // Only fields that are set appear in the dictionary; friends and place are sent as their PZ ids.
  if (link_) args.set("link", link_->absoluteString());
  if (name) args.set("name", *name);
  if (caption) args.set("caption", *caption);
  if (description) args.set("description", *description);
  if (picture_) args.set("picture", picture_->absoluteString());
  if (!friends.empty()) {
    platform::Array tags;
    for (const auto& person : friends) tags.push_back(PZUtility::stringPZIDFromObject(person));
    args.set("tags", std::move(tags));
  }
  if (!place.isNull()) args.set("place", PZUtility::stringPZIDFromObject(place));
  if (ref) args.set("ref", *ref);
  // dataFailuresFatal is always sent, whether it is true or false.
  args.set("dataFailuresFatal", dataFailuresFatal);
  return args;
}

std::optional<std::string> PZShareDialogParams::appBridgeVersion() const {
  return versionWithBetaFallback("share", kPZBetaFeatureShareDialog);
}

platform::Dictionary PZOpenGraphActionShareDialogParams::dictionaryMethodArgs() const {
  platform::Dictionary args;
  if (action) {
    // Objects to create are kept whole only when the installed app supports ogshare at the share
    // minimum; otherwise they are rewritten by flattenGraphValue.
    const bool keepObjectsToCreate =
        PZAppBridge::installedPZNativeAppVersionForMethod("ogshare", kDialogsShareVersion).has_value();
    platform::Dictionary flat;
    for (const auto& key : action->keyEnumerator()) {
      const platform::Value member = action->objectForKey(key);
      // The image member is passed on untouched; all other members are flattened.
      if (key == "image") {
        flat.append(key, member);
        continue;
      }
      // validate() refuses an action this deep, so it is never sent.
      auto flattened = flattenGraphValue(member, keepObjectsToCreate, 1);
      // A member too deep to flatten is sent as null.
      flat.append(key, flattened ? std::move(*flattened) : platform::Value());
    }
    args.set("action", std::move(flat));
  }
  if (actionType) args.set("actionType", *actionType);
  if (previewPropertyName) args.set("previewPropertyName", *previewPropertyName);
  return args;
}

std::optional<std::string> PZOpenGraphActionShareDialogParams::appBridgeVersion() const {
  auto version = versionWithBetaFallback("ogshare", kPZBetaFeatureOpenGraphShareDialog);
  // The oldest accepted version cannot take images. If the action contains one, or is too deep to
  // search, no version is returned, so the dialog cannot be presented.
  if (version && *version == kDialogsOldestVersion && action) {
    const auto images = containsImages(platform::Value(std::static_pointer_cast<platform::Object>(action)), 0);
    if (!images || *images) {
      PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                   "PZOpenGraphActionShareDialogParams: the current Plaza app does not support "
                                   "embedding UIImages.");
      return std::nullopt;
    }
  }
  return version;
}

std::optional<platform::Error> PZOpenGraphActionShareDialogParams::validate() const {
  // The action, actionType and previewPropertyName must all be present.
  if (!action || !actionType || !previewPropertyName) return dialogReasonError("DialogInvalidOpenGraphActionParameters");
  for (const auto& key : action->keyEnumerator()) {
    const platform::Value member = action->objectForKey(key);
    if (auto object = asGraphObject(member)) {
      // Every graph-object member must be one to create, or must have an id or a url.
      if (!isObjectToCreate(object) && object->objectForKey("id").isNull() && object->objectForKey("url").isNull()) {
        return dialogReasonError("DialogInvalidOpenGraphObject");
      }
    }
    // Any member nested beyond the depth limit fails the whole action.
    if (!flattenGraphValue(member, true, 1)) return dialogReasonError("DialogInvalidOpenGraphActionParameters");
  }
  return std::nullopt;
}

// --- Dialogs.

bool PZDialogs::canPresentShareDialogWithParams(const PZShareDialogParams& params) {
  // This requires the treatment to be No exactly, while the present path cancels only on Yes.
  return PZSettings::restrictedTreatment() == PZRestrictedTreatment::No && params.appBridgeVersion().has_value();
}

bool PZDialogs::canPresentShareDialogWithOpenGraphActionParams(const PZOpenGraphActionShareDialogParams& params) {
  return PZSettings::restrictedTreatment() == PZRestrictedTreatment::No && params.appBridgeVersion().has_value();
}

bool PZDialogs::canPresentLoginDialogWithParams(const PZLoginDialogParams& params) {
  if (!params.appBridgeVersion() || PZSettings::restrictedTreatment() != PZRestrictedTreatment::No) return false;
  std::optional<std::string> appID, suffix;
  if (params.session) {
    appID = params.session->appID();
    suffix = params.session->urlSchemeSuffix();
  }
  // Also requires that a PZAppCall can be created under the scheme check for the session's app ID
  // and URL-scheme suffix. The probe call is then discarded.
  return PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Enforce, appID, suffix) != nullptr;
}

std::shared_ptr<PZAppCall> PZDialogs::presentShareDialogWithParams(
    const PZShareDialogParams& params, const std::optional<platform::Dictionary>& clientState,
    PZDialogAppCallCompletionHandler handler) {
  if (cancelAppCallBecauseOfRestrictedTreatment(handler)) return nullptr;
  // Link shares are sent without validation.
  return sendShareCall("share", "pz_dialogs_present_share", params, clientState, handler, false);
}

std::shared_ptr<PZAppCall> PZDialogs::presentShareDialogWithLink(const platform::Url& link,
                                                                 PZDialogAppCallCompletionHandler handler) {
  PZShareDialogParams params;
  params.setLink(link);
  return presentShareDialogWithParams(params, std::nullopt, std::move(handler));
}

std::shared_ptr<PZAppCall> PZDialogs::presentShareDialogWithLink(const platform::Url& link, const std::string& name,
                                                                 PZDialogAppCallCompletionHandler handler) {
  // All other fields are left empty, including clientState.
  return presentShareDialogWithLink(link, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::move(handler));
}

std::shared_ptr<PZAppCall> PZDialogs::presentShareDialogWithLink(
    const std::optional<platform::Url>& link, const std::optional<std::string>& name,
    const std::optional<std::string>& caption, const std::optional<std::string>& description,
    const std::optional<platform::Url>& picture, const std::optional<platform::Dictionary>& clientState,
    PZDialogAppCallCompletionHandler handler) {
  PZShareDialogParams params;
  // The setters apply the http/https rule, unlike the fields assigned directly.
  params.setLink(link);
  params.name = name;
  params.caption = caption;
  params.description = description;
  params.setPicture(picture);
  return presentShareDialogWithParams(params, clientState, std::move(handler));
}

std::shared_ptr<PZAppCall> PZDialogs::presentShareDialogWithOpenGraphAction(
    std::shared_ptr<PZGraphObject> action, const std::string& actionType, const std::string& previewPropertyName,
    const std::optional<platform::Dictionary>& clientState, PZDialogAppCallCompletionHandler handler) {
  PZOpenGraphActionShareDialogParams params;
  params.action = std::move(action);
  params.actionType = actionType;
  params.previewPropertyName = previewPropertyName;
  return presentShareDialogWithOpenGraphActionParams(params, clientState, std::move(handler));
}

std::shared_ptr<PZAppCall> PZDialogs::presentShareDialogWithOpenGraphActionParams(
    const PZOpenGraphActionShareDialogParams& params, const std::optional<platform::Dictionary>& clientState,
    PZDialogAppCallCompletionHandler handler) {
  if (cancelAppCallBecauseOfRestrictedTreatment(handler)) return nullptr;
  // Open Graph shares are validated before dispatch.
  return sendShareCall("ogshare", "pz_dialogs_present_share_og", params, clientState, handler, true);
}

std::shared_ptr<PZAppCall> PZDialogs::presentLoginDialogWithParams(const PZLoginDialogParams& params,
                                                                   const platform::Dictionary& clientState,
                                                                   PZAppCallHandler handler) {
  // Goes through the current dialog services. With the defaults below, this ends in
  // presentNativeLoginDialog.
  return PZDialogServices::current()->presentLoginDialog(params, clientState, std::move(handler));
}

bool PZDialogs::canPresentOSIntegratedShareDialogWithSession(std::shared_ptr<PZSession> session) {
  if (PZSettings::restrictedTreatment() != PZRestrictedTreatment::No) return false;
  // The probe passes a null handler, so failures are returned as false without being reported.
  return composeViewControllerWithSession(session, nullptr) != nullptr;
}

bool PZDialogs::presentOSIntegratedShareDialogModallyFrom(
    const std::shared_ptr<platform::ViewController>& from, std::shared_ptr<PZSession> session,
    const std::optional<std::string>& initialText, const std::vector<std::shared_ptr<const platform::Image>>& images,
    const std::vector<platform::Url>& urls, PZOSIntegratedShareDialogHandler handler) {
  // Under restricted treatment the handler later hears Cancelled, with the restricted-treatment
  // error, on the main queue, and false is returned at once.
  if (PZSettings::restrictedTreatment() == PZRestrictedTreatment::Yes) {
    if (handler) {
      platform::DispatchQueue::main()->async([handler] {
        handler(PZOSIntegratedShareDialogResult::Cancelled,
                platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::RestrictedTreatment)));
      });
    }
    return false;
  }
  auto sheet = composeViewControllerWithSession(session, handler);
  // If there is no sheet, the handler has already been told why. If there is no presenting
  // controller, false is returned without telling the handler.
  if (!sheet || !from) return false;
  if (initialText) sheet->setInitialText(*initialText);
  for (const auto& image : images) sheet->addImage(image);
  for (const auto& url : urls) sheet->addUrl(url);
  // Done maps to Succeeded and every other result to Cancelled. The dismiss event is logged before
  // the handler runs.
  sheet->setCompletionHandler([session, handler](platform::SocialComposeResult result) {
    const bool posted = result == platform::SocialComposeResult::Done;
    PZAppEvents::logImplicitEvent(
        "pz_share_sheet_dismiss", std::nullopt,
        platform::Dictionary{{"render_type", "Native"}, {"pz_dialog_outcome", posted ? "Completed" : "Cancelled"}},
        session);
    if (handler) {
      handler(posted ? PZOSIntegratedShareDialogResult::Succeeded : PZOSIntegratedShareDialogResult::Cancelled,
              std::nullopt);
    }
  });
  // The launch event is logged before the sheet is presented.
  PZAppEvents::logImplicitEvent("pz_share_sheet_launch", std::nullopt, platform::Dictionary{{"render_type", "Native"}},
                                session);
  from->presentViewController(sheet, true);
  return true;
}

bool PZDialogs::presentOSIntegratedShareDialogModallyFrom(const std::shared_ptr<platform::ViewController>& from,
                                                          const std::optional<std::string>& initialText,
                                                          std::shared_ptr<const platform::Image> image,
                                                          const std::optional<platform::Url>& url,
                                                          PZOSIntegratedShareDialogHandler handler) {
  std::vector<std::shared_ptr<const platform::Image>> images;
  if (image) images.push_back(std::move(image));
  std::vector<platform::Url> urls;
  if (url) urls.push_back(*url);
  // Passes no session, so the active session is used.
  return presentOSIntegratedShareDialogModallyFrom(from, nullptr, initialText, images, urls, std::move(handler));
}

bool PZNativeDialogs::presentShareDialogModallyFrom(const std::shared_ptr<platform::ViewController>& from,
                                                    const std::optional<std::string>& initialText,
                                                    std::shared_ptr<const platform::Image> image,
                                                    const std::optional<platform::Url>& url,
                                                    PZOSIntegratedShareDialogHandler handler) {
  return PZDialogs::presentOSIntegratedShareDialogModallyFrom(from, initialText, std::move(image), url,
                                                             handlerFromHandler(std::move(handler)));
}

PZOSIntegratedShareDialogHandler PZNativeDialogs::handlerFromHandler(PZOSIntegratedShareDialogHandler handler) {
  // A null handler stays null; any other is wrapped with the same signature and forwards both
  // arguments.
  if (!handler) return nullptr;
  return [handler = std::move(handler)](PZOSIntegratedShareDialogResult result,
                                        const std::optional<platform::Error>& error) { handler(result, error); };
}

bool PZNativeDialogs::presentShareDialogModallyFrom(const std::shared_ptr<platform::ViewController>& from,
                                                    std::shared_ptr<PZSession> session,
                                                    const std::optional<std::string>& initialText,
                                                    const std::vector<std::shared_ptr<const platform::Image>>& images,
                                                    const std::vector<platform::Url>& urls,
                                                    PZOSIntegratedShareDialogHandler handler) {
  // Forwards everything to PZDialogs, with the handler wrapped by handlerFromHandler.
  return PZDialogs::presentOSIntegratedShareDialogModallyFrom(from, std::move(session), initialText, images, urls,
                                                             handlerFromHandler(std::move(handler)));
}

bool PZNativeDialogs::canPresentShareDialogWithSession(std::shared_ptr<PZSession> session) {
  return PZDialogs::canPresentOSIntegratedShareDialogWithSession(std::move(session));
}

std::shared_ptr<PZAppCall> PZDialogs::presentNativeLoginDialog(const PZLoginDialogParams& params,
                                                               const std::optional<platform::Dictionary>& clientState,
                                                               PZDialogAppCallCompletionHandler handler) {
  if (cancelAppCallBecauseOfRestrictedTreatment(handler)) return nullptr;
  std::optional<std::string> appID, suffix;
  if (params.session) {
    appID = params.session->appID();
    suffix = params.session->urlSchemeSuffix();
  }
  // The call is created before the version is checked, and both are required. If either is
  // missing, nullptr is returned and the handler is never called.
  auto call = PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Enforce, appID, suffix);
  const auto version = params.appBridgeVersion();
  if (!call || !version) return nullptr;

  auto data = std::make_shared<PZDialogsData>("auth3", params.dictionaryMethodArgs());
  data->setClientState(clientState);
  call->setDialogData(data);
  // The start event records the start time in milliseconds, the call's ID and the app ID, which is
  // null when none is set.
  PZAppEvents::logImplicitEvent("pz_dialogs_native_login_dialog_start", std::nullopt,
                                platform::Dictionary{{"pz_native_login_dialog_start_time", dialogsNowMillis()},
                                                     {"action_id", call->ID()},
                                                     {"app_id", dialogsAppID()}},
                                nullptr);
  // Unlike share calls, the login call is dispatched with the session from the params.
  PZAppBridge::sharedInstance()->dispatchDialogAppCall(
      call, *version, params.session, [handler](const std::shared_ptr<PZAppCall>& done) {
        if (!handler) return;
        const auto results = done->dialogData() ? done->dialogData()->results() : std::nullopt;
        handler(done, results, done->error());
      });
  return call;
}

// --- The dialog services' defaults.

namespace {

// What sessions get of the bridge and the dialogs when no test put
// stand-ins in their place.
class ViewsDialogServices : public PZDialogServices {
 public:
  std::shared_ptr<PZSessionAppBridge> appBridge() override { return PZAppBridge::processBridge(); }

  std::shared_ptr<PZAppCall> presentLoginDialog(const PZLoginDialogParams& params,
                                                const platform::Dictionary& clientState,
                                                PZAppCallHandler handler) override {
    // Adapts the dialog completion to a PZAppCallHandler. An existing call is passed through;
    // otherwise a call created with the scheme check skipped carries the error.
    return PZDialogs::presentNativeLoginDialog(
        params, clientState,
        [handler = std::move(handler)](const std::shared_ptr<PZAppCall>& call,
                                       const std::optional<platform::Dictionary>&,
                                       const std::optional<platform::Error>& error) {
          if (!handler) return;
          if (call) {
            handler(call);
            return;
          }
          // Nothing was sent (restricted treatment): the login still hears why.
          auto failed = PZAppCall::create(PZAppCallSchemeCheck::Skip);
          failed->setError(error);
          handler(failed);
        });
  }

  std::shared_ptr<PZInlineLoginDialog> makeLoginDialog(const std::string& url, const platform::Dictionary& params,
                                                       std::weak_ptr<PZLoginDialogDelegate> delegate) override {
    // Sessions get a PZLoginDialog as their inline login dialog.
    return PZLoginDialog::create(url, params, std::move(delegate));
  }

  std::optional<std::string> installedNativeAppVersion(const std::string& method,
                                                       const std::string& minVersion) override {
    return PZAppBridge::installedPZNativeAppVersionForMethod(method, minVersion);
  }
};

}  // namespace

void installDialogDefaults() {
  // call_once makes repeated calls install only once, so a later call cannot replace services that
  // were already installed.
  static std::once_flag once;
  std::call_once(once, [] { PZDialogServices::installDefaults(std::make_shared<ViewsDialogServices>()); });
}

namespace {

// The library's start-up installs them, before any session logs in.
[[maybe_unused]] const bool dialogDefaultsInstalledAtStart = (installDialogDefaults(), true);

}  // namespace

// Nothing below the views names this file, so a program's linker would leave
// it out of the archive with its installer: social/CMakeLists.txt keeps it in
// every program that links the library by this symbol.
extern "C" void fvSocialDialogDefaultsLinked() {}

}  // namespace fv
