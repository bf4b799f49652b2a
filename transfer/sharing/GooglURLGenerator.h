#pragma once
// GooglURLGenerator speaks to the URL-shortening service: shorten() posts
// {"longUrl": <link>} and answers the reply's "id", extract() asks for
// "?shortUrl=<link>" and answers the reply's "longUrl". The answer goes to
// the delegate's onResult(), none when the reply has no such text.
//
// The service's address is a deployment value: the bundle's information
// entry kServiceInfoKey holds its https origin ("https://short.example"),
// to which kServicePath is added. Without one, or with one that is not
// https, every request answers none at once.
//
// Easy to get wrong: both links come from outside and are written as data,
// never spliced into the request: the long one through the JSON writer, the
// short one percent-encoded into the query.

#include <optional>
#include <string>

#include "transfer/sharing/URLGenerator.h"

namespace fv {

class GooglURLGenerator : public URLGenerator {
 public:
  static constexpr const char* kServiceInfoKey = "FVURLShortenerService";
  static constexpr const char* kServicePath = "/urlshortener/v1/url";

  // The service's endpoint from the bundle, if one is configured.
  static OptionalText endpoint();

  void shorten(const std::string& longUrl) override;
  void extract(const std::string& shortUrl) override;
  void didReceivedData(const std::optional<platform::Value>& json) override;

  // True while shortening, false while expanding.
  bool isShorten() const { return isShorten_; }

 private:
  bool isShorten_ = false;
};

}  // namespace fv
