/*
 * Splits a multipart body into parts by the boundary its Content-Type declares. multipartBoundary
 * checks the media type and gets the boundary through headerParameter. parseMultipartForm then
 * walks the body as text: it reads each part's header lines up to a blank line, and its content up
 * to the next CRLF-plus-delimiter. The content bytes are copied from the original body at the same
 * offsets. Any malformed step rejects the whole body instead of returning the parts read so far.
 */
#include "testing/plaza/MultipartForm.h"

#include <algorithm>
#include <cctype>

namespace fvtest {

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `param=` among a header value's ";"-separated parameters;
// quoted values may hold ";".
std::optional<std::string> headerParameter(std::string_view value, std::string_view param) {
  // Scanning starts at the first ';', so the disposition or media type before it is never taken as
  // a parameter. Keys are lowercased, so `param` matches only when given in lowercase. A ';' with
  // no '=' after it ends the search with nullopt.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t eq = value.find('=', pos + 1);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = lowerAscii(trimmed(value.substr(pos + 1, eq - pos - 1)));
    std::string found;
    std::size_t end;
    // A quoted value runs to the next '"', with no escape handling. Anything between that quote
    // and the next ';' is ignored, and an unterminated quote yields nullopt.
    if (eq + 1 < value.size() && value[eq + 1] == '"') {
      const std::size_t close = value.find('"', eq + 2);
      if (close == std::string_view::npos) return std::nullopt;
      found = std::string(value.substr(eq + 2, close - eq - 2));
      end = value.find(';', close);
    } else {
      end = value.find(';', eq + 1);
      found = std::string(trimmed(value.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1)));
    }
    if (key == param) return found;
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  // The media type is the text before the first ';' (or the whole string), trimmed and lowercased.
  // rfind at position 0 is a prefix test, so "Multipart/Form-Data; boundary=x" passes.
  if (lowerAscii(trimmed(contentType.substr(0, contentType.find(';')))).rfind("multipart/", 0) != 0) {
    return std::nullopt;
  }
  auto boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

std::optional<std::vector<MultipartPart>> parseMultipartForm(std::string_view contentType, platform::ByteView body) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const std::string opening = "--" + *boundary + "\r\n";
  const std::string delimiter = "\r\n--" + *boundary;
  // No preamble is accepted: "--boundary\r\n" must sit at byte 0.
  if (text.substr(0, opening.size()) != opening) return std::nullopt;

  std::vector<MultipartPart> parts;
  std::size_t pos = opening.size();
  while (pos < text.size()) {
    const std::size_t headersEnd = text.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    MultipartPart part;
    bool named = false;
    std::string_view headers = text.substr(pos, headersEnd - pos);
    while (!headers.empty()) {
      const std::size_t lineEnd = headers.find("\r\n");
      std::string_view line = headers.substr(0, lineEnd);
      headers = lineEnd == std::string_view::npos ? std::string_view{} : headers.substr(lineEnd + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string field = lowerAscii(trimmed(line.substr(0, colon)));
      const std::string_view value = trimmed(line.substr(colon + 1));
      if (field == "content-disposition") {
        if (auto name = headerParameter(value, "name")) {
          part.name = *name;
          named = true;
        }
        part.fileName = headerParameter(value, "filename");
      } else if (field == "content-type") {
        part.contentType = std::string(value);
      }
    }
    if (!named) return std::nullopt;
    const std::size_t contentStart = headersEnd + 4;
    // The CRLF before the next delimiter belongs to the delimiter, not to the content. Content
    // ends at the first such match.
    const std::size_t contentEnd = text.find(delimiter, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    part.content.assign(body.begin() + contentStart, body.begin() + contentEnd);
    parts.push_back(std::move(part));
    pos = contentEnd + delimiter.size();
    // With boundary "B", "...\r\n--B--" closes the list. A body ending "...\r\n--B\r\n" moves pos
    // to the body's size, so the loop ends there and returns the parts. This is how a trailing
    // opening delimiter is accepted.
    if (text.substr(pos, 2) == "--") break;  // closing delimiter
    if (text.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
  }
  return parts;
}

}  // namespace fvtest
