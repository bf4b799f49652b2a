/*
 * Builds requests against the graph service from a session, a graph path or REST method,
 * parameters, an HTTP method and an optional graph object to post. The common factories use the
 * active session and escape object ids and types into single path segments, returning nullptr for
 * those that cannot be one. Starting a request hands it to a new connection. serializeURL turns a
 * base URL and parameters into a query URL, dropping file parameters. A process-wide builder
 * guarded by a mutex makes the custom-audience request.
 */
#include "social/requests/PZRequest.h"

#include <cctype>

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Url.h"
#include "platform/media/ImageValue.h"
#include "platform/runtime/Dispatch.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequestConnection.h"
#include "social/requests/PZRequestSession.h"

namespace fv {

namespace {

// Raw data and images count as files, which cannot go into a query string.
bool isFileParameter(const platform::Value& value) {
  return value.isData() || platform::imageFromValue(value) != nullptr;
}

// The cast to unsigned char keeps bytes past ASCII from reaching isxdigit as negative values.
bool isHexDigitByte(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Escapes what may not stand in a URL (blanks, quotes, bytes past ASCII, a
// '%' that starts no escape) and leaves everything else, valid escapes
// included, as it is: an id escaped once must not be escaped again.
std::string escapedBaseUrl(std::string_view text) {
  static constexpr std::string_view kUrlLegal =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' counts as an escape only when two hex digits follow it. "%2F" is copied as it is,
    // while in "%zz" or a trailing "%4" the '%' becomes "%25".
    const bool validEscape =
        c == '%' && i + 2 < text.size() && isHexDigitByte(text[i + 1]) && isHexDigitByte(text[i + 2]);
    if (validEscape || kUrlLegal.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Every other byte becomes '%' and two upper-case hex digits: a blank gives "%20" and a
      // double quote gives "%22".
      out += platform::format("%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Takes the session from activeRequestSessionIfOpen; every common factory below goes through here.
std::shared_ptr<PZRequest> requestOnActiveSession(std::string graphPath, const platform::Dictionary& parameters,
                                                  std::optional<std::string> httpMethod) {
  return std::make_shared<PZRequest>(activeRequestSessionIfOpen(), std::move(graphPath), parameters,
                                     std::move(httpMethod));
}

// Sets the provisioned-for-post flag on the caller's object in place, then nests the object under
// "object" in a fresh graph object. The wrapper is what gets posted.
std::shared_ptr<PZGraphObject> wrappedForPost(const std::shared_ptr<PZGraphObject>& object) {
  object->setProvisionedForPost(true);
  auto wrapper = PZGraphObject::graphObject();
  wrapper->setObject(platform::Value(std::static_pointer_cast<platform::Object>(object)), "object");
  return wrapper;
}

struct CustomAudienceBuilder {
  platform::Mutex mutex;
  // The mutex guards every read and write of the installed builder.
  PZRequest::CustomAudienceThirdPartyIDBuilder installed GUARDED_BY(mutex);
};

CustomAudienceBuilder& customAudienceBuilder() {
  // A function-local static, built once on first use even when first calls run concurrently.
  static CustomAudienceBuilder b;
  return b;
}

}  // namespace

// The default and two-argument constructors delegate here, so every request gets the migration
// bundle parameter.
PZRequest::PZRequest() : PZRequest(nullptr, std::nullopt, {}, std::nullopt) {}

PZRequest::PZRequest(std::shared_ptr<PZRequestSession> session, std::optional<std::string> graphPath)
    : PZRequest(std::move(session), std::move(graphPath), {}, std::nullopt) {}

PZRequest::PZRequest(std::shared_ptr<PZRequestSession> session, std::optional<std::string> graphPath,
                     const platform::Dictionary& parameters, std::optional<std::string> httpMethod)
    : session_(std::move(session)), graphPath_(std::move(graphPath)), httpMethod_(httpMethod ? *httpMethod : "GET") {
  // Set before the caller's parameters, so a caller-supplied value for the same key replaces it.
  parameters_.set(kPZMigrationBundleKey, kPZMigrationBundleValue);
  for (const auto& [key, value] : parameters) parameters_.set(key, value);
}

std::shared_ptr<PZRequest> PZRequest::forPost(std::shared_ptr<PZRequestSession> session, std::string graphPath,
                                              std::shared_ptr<PZGraphObject> graphObject) {
  auto request = std::make_shared<PZRequest>(std::move(session), std::move(graphPath), platform::Dictionary{}, "POST");
  request->setGraphObject(std::move(graphObject));
  return request;
}

std::shared_ptr<PZRequest> PZRequest::forRestMethod(std::shared_ptr<PZRequestSession> session, std::string restMethod,
                                                    const platform::Dictionary& parameters,
                                                    std::optional<std::string> httpMethod) {
  auto request = std::make_shared<PZRequest>(std::move(session), std::nullopt, parameters, std::move(httpMethod));
  request->setRestMethod(std::move(restMethod));
  return request;
}

void PZRequest::setGraphObject(std::shared_ptr<PZGraphObject> graphObject) {
  graphObject_ = std::move(graphObject);
  // Attaching a graph object always makes the request a POST, whatever method was set before.
  httpMethod_ = "POST";
}

// Each call makes a new connection that holds this request through shared_from_this, so the
// request must already be owned by a shared_ptr. The returned connection has already been started.
std::shared_ptr<PZRequestConnection> PZRequest::startWithCompletionHandler(PZRequestResultBlock handler) {
  auto connection = PZRequestConnection::create();
  // No batch name: the overload without one would build and drop an empty
  // optional string, which the optimiser misreads across a unity batch.
  connection->addRequest(shared_from_this(), std::move(handler), platform::Dictionary{});
  connection->start();
  return connection;
}

std::string PZRequest::description() const {
  std::string out = platform::format("<%@: %p, session: %p", "PZRequest", static_cast<const void*>(this),
                                     dynamic_cast<const void*>(session_.get()));
  if (graphPath_) out += platform::format(", graphPath: %@", *graphPath_);
  if (graphObject_) {
    out += platform::format(", graphObject: %@", graphObject_->description());
    const platform::Value id = graphObject_->objectForKey("id");
    // The id is appended only when the posted object has a non-null one.
    if (!id.isNull()) out += platform::format(" (id=%@)", id);
  }
  if (restMethod_) out += platform::format(", restMethod: %@", *restMethod_);
  out += platform::format(", HTTPMethod: %@", httpMethod_);
  out += platform::format(", parameters: %@>", platform::Value(parameters_));
  return out;
}

// --- The common requests.

std::shared_ptr<PZRequest> PZRequest::requestForMe() { return requestOnActiveSession("me", {}, std::nullopt); }

std::shared_ptr<PZRequest> PZRequest::requestForMyFriends() {
  return requestOnActiveSession("me/friends", {{"fields", "id,name,username,first_name,last_name"}}, std::nullopt);
}

std::shared_ptr<PZRequest> PZRequest::requestForUploadPhoto(const platform::Image& photo) {
  // The photo is an image parameter, so serializeURL would leave it out of a URL.
  return requestOnActiveSession("me/photos", {{"picture", platform::imageValue(photo)}}, "POST");
}

std::shared_ptr<PZRequest> PZRequest::requestForGraphPath(std::string graphPath) {
  return requestOnActiveSession(std::move(graphPath), {}, std::nullopt);
}

std::shared_ptr<PZRequest> PZRequest::requestWithGraphPath(std::string graphPath,
                                                           const platform::Dictionary& parameters,
                                                           std::optional<std::string> httpMethod) {
  return requestOnActiveSession(std::move(graphPath), parameters, std::move(httpMethod));
}

std::shared_ptr<PZRequest> PZRequest::requestForDeleteObject(const platform::Value& object) {
  // An id that is empty, "." or ".." yields no segment, so the result is nullptr.
  auto segment = graphPathSegment(PZUtility::stringPZIDFromObject(object));
  if (!segment) return nullptr;
  return requestOnActiveSession(*segment, {}, "DELETE");
}

std::shared_ptr<PZRequest> PZRequest::requestForPostWithGraphPath(std::string graphPath,
                                                                  std::shared_ptr<PZGraphObject> graphObject) {
  auto request = requestOnActiveSession(std::move(graphPath), {}, "POST");
  request->setGraphObject(std::move(graphObject));
  return request;
}

std::shared_ptr<PZRequest> PZRequest::requestForPostStatusUpdate(std::string_view message) {
  return requestForPostStatusUpdate(message, platform::Value(), {});
}

std::shared_ptr<PZRequest> PZRequest::requestForPostStatusUpdate(std::string_view message,
                                                                 const platform::Value& place,
                                                                 const platform::Array& tags) {
  platform::Dictionary parameters{{"message", message}};
  if (!place.isNull()) parameters.set("place", PZUtility::stringPZIDFromObject(place));
  std::string tagIds;
  // Tags whose id comes out empty are skipped: ids "1", "" and "3" give "1,3". With no tags, or
  // only empty ones, "tags" is left out.
  for (const auto& tag : tags) {
    const std::string id = PZUtility::stringPZIDFromObject(tag);
    if (id.empty()) continue;
    if (!tagIds.empty()) tagIds += ',';
    tagIds += id;
  }
  if (!tagIds.empty()) parameters.set("tags", tagIds);
  return requestWithGraphPath("me/feed", parameters, "POST");
}

std::shared_ptr<PZRequest> PZRequest::requestForPlacesSearch(PZLocationCoordinate coordinate, long radiusInMeters,
                                                             long resultsLimit, std::string_view searchText) {
  // The numbers are sent as text, so a limit of 10 and a radius of 1000 become "10" and "1000".
  // The center is the latitude, a comma, then the longitude.
  platform::Dictionary parameters{
      {"type", "place"},
      {"limit", platform::format("%ld", resultsLimit)},
      {"center", platform::format("%lf,%lf", coordinate.latitude, coordinate.longitude)},
      {"distance", platform::format("%ld", radiusInMeters)},
  };
  // An empty search text leaves "q" out.
  if (!searchText.empty()) parameters.set("q", searchText);
  return requestOnActiveSession("search", parameters, std::nullopt);
}

std::shared_ptr<PZRequest> PZRequest::requestForCustomAudienceThirdPartyID(
    const std::shared_ptr<PZRequestSession>& session) {
  // The builder is copied under the lock and called after the lock is released, so a builder may
  // install another without deadlocking. With no builder installed, the result is nullptr.
  CustomAudienceThirdPartyIDBuilder builder;
  {
    auto& b = customAudienceBuilder();
    platform::MutexLock lock(b.mutex);
    builder = b.installed;
  }
  return builder ? builder(session) : nullptr;
}

PZRequest::CustomAudienceThirdPartyIDBuilder PZRequest::setCustomAudienceThirdPartyIDBuilder(
    CustomAudienceThirdPartyIDBuilder builder) {
  auto& b = customAudienceBuilder();
  platform::MutexLock lock(b.mutex);
  // The swap hands back the previously installed builder, so a caller can restore it later.
  std::swap(builder, b.installed);
  return builder;
}

std::shared_ptr<PZRequest> PZRequest::requestForPostOpenGraphObject(const std::shared_ptr<PZGraphObject>& object) {
  // A null object, a type that is not a string, or a type that cannot form one segment gives
  // nullptr. For type "book" the path is "me/objects/book".
  if (!object) return nullptr;
  const platform::Value type = object->objectForKey("type");
  auto segment = graphPathSegment(type.isString() ? type.asString() : "");
  if (!segment) return nullptr;
  return requestForPostWithGraphPath("me/objects/" + *segment, wrappedForPost(object));
}

std::shared_ptr<PZRequest> PZRequest::requestForPostOpenGraphObject(platform::Value type, platform::Value title,
                                                                    platform::Value image, platform::Value url,
                                                                    platform::Value description,
                                                                    const platform::Value& objectProperties) {
  auto object = PZGraphObject::openGraphObjectForPostWithType(std::move(type), std::move(title), std::move(image),
                                                              std::move(url), std::move(description));
  // Extra properties are wrapped as a graph object and stored under "data" before posting.
  if (!objectProperties.isNull()) object->setObject(PZGraphObject::graphObjectWrappingObject(objectProperties), "data");
  return requestForPostOpenGraphObject(object);
}

std::shared_ptr<PZRequest> PZRequest::requestForUpdateOpenGraphObject(const std::shared_ptr<PZGraphObject>& object) {
  if (!object) return nullptr;
  return requestForUpdateOpenGraphObject(object->objectForKey("id"), object);
}

std::shared_ptr<PZRequest> PZRequest::requestForUpdateOpenGraphObject(const platform::Value& objectId,
                                                                      const std::shared_ptr<PZGraphObject>& object) {
  if (!object) return nullptr;
  // A string id is used as it is, and any other value is turned into an id string first. The id is
  // then escaped with every reserved character into a single segment.
  auto segment = graphPathSegment(objectId.isString() ? objectId.asString().str() : PZUtility::stringPZIDFromObject(objectId));
  if (!segment) return nullptr;
  return requestForPostWithGraphPath(*segment, wrappedForPost(object));
}

std::shared_ptr<PZRequest> PZRequest::requestForUpdateOpenGraphObject(const platform::Value& objectId,
                                                                      platform::Value title, platform::Value image,
                                                                      platform::Value url, platform::Value description,
                                                                      const platform::Value&) {
  // The properties have no place in an update: the graph service takes an
  // object's own fields there, not its "data".
  auto object = PZGraphObject::openGraphObjectForPostWithType(platform::Value(), std::move(title), std::move(image),
                                                              std::move(url), std::move(description));
  // The id is stored as a string, so the one-object overload reads it back and uses it unchanged.
  const std::string id = PZUtility::stringPZIDFromObject(objectId);
  object->setObject(id, "id");
  return requestForUpdateOpenGraphObject(object);
}

std::shared_ptr<PZRequest> PZRequest::requestForUploadStagingResource(const platform::Image& image) {
  return requestOnActiveSession("me/staging_resources", {{"file", platform::imageValue(image)}}, "POST");
}

// --- URL serialisation.

std::string PZRequest::serializeURL(std::string_view baseUrl, const platform::Dictionary& params,
                                    std::string_view httpMethod) {
  const std::string base = escapedBaseUrl(baseUrl);
  const auto parsed = platform::Url::parse(base);
  const char* separator = parsed && parsed->query() ? "&" : "?";
  platform::Dictionary plain;
  for (const auto& [key, value] : params) {
    // File parameters are dropped for every method; only a GET also logs the developer error.
    if (isFileParameter(value)) {
      if (httpMethod == "GET") {
        PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors, "can not use GET to upload a file");
      }
      continue;
    }
    plain.set(key, value);
  }
  return platform::format("%@%@%@", base, separator, PZUtility::stringBySerializingQueryParameters(plain));
}

std::optional<std::string> PZRequest::graphPathSegment(std::string_view text) {
  // Empty text and the dot segments are refused because, as a path, they would name the current or
  // parent path instead of an object.
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  // Reserved characters are escaped here, whereas escapedBaseUrl keeps them.
  return platform::percentEscape(text, platform::kAllReservedCharacters);
}

}  // namespace fv
