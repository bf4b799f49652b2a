/*
 * Each call takes one of two RFC 4648 string encodings, plain or web-safe, sets its padding switch
 * from the Padding argument, then encodes or decodes with it.
 */
#include "tagmanager/values/TAGBase64Encoder.h"

#include "tagmanager/values/TAGLTKStringEncoding.h"

namespace fv {

namespace {

// Works on its own copy of the encoding, so the padding setting holds only for this call.
TAGLTKStringEncoding withPadding(TAGLTKStringEncoding encoding, TAGBase64Encoder::Padding padding) {
  encoding.setDoPad(padding == TAGBase64Encoder::Padding::With);
  return encoding;
}

}  // namespace

std::string TAGBase64Encoder::encode(platform::ByteView bytes, Padding padding) {
  return withPadding(TAGLTKStringEncoding::rfc4648Base64StringEncoding(), padding).encode(bytes);
}

std::string TAGBase64Encoder::encodeWebSafe(platform::ByteView bytes, Padding padding) {
  return withPadding(TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding(), padding).encode(bytes);
}

std::optional<platform::Bytes> TAGBase64Encoder::decode(std::string_view text, Padding padding) {
  return withPadding(TAGLTKStringEncoding::rfc4648Base64StringEncoding(), padding).decode(text);
}

std::optional<platform::Bytes> TAGBase64Encoder::decodeWebSafe(std::string_view text, Padding padding) {
  return withPadding(TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding(), padding).decode(text);
}

}  // namespace fv
