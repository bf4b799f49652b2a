/*
 * A process-wide registry, guarded by one mutex, holds the icons drawn so far, keyed by type name,
 * and the names of registered parsers. iconForTypeName draws an icon without holding the lock and
 * then stores it, so every caller ends up sharing one image per name. actions() builds its list on
 * first use through the virtual populateActions(). The query-string helpers keep no state:
 * dictionaryForQueryString splits on '&' and the first '=', then passes each half through
 * urlDecode.
 */
#include "qrcode/ResultParser.h"

#include <algorithm>
#include <numbers>
#include <unordered_map>

#include "platform/core/Mutex.h"
#include "platform/core/Url.h"
#include "platform/media/Image.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace fv {

namespace {

constexpr double kIconSide = 40;
constexpr double kIconTextRoom = 36;
constexpr double kIconFontSize = 16;

std::shared_ptr<const platform::Image> drawParsedResultIcon(const std::string& name) {
  auto context = platform::GraphicsContext::create({kIconSide, kIconSide}, 1);
  context->setFillColor(platform::Color::lightGray());
  context->fillRect({0, 0, kIconSide, kIconSide});
  const platform::Font font = platform::Font::systemFont(kIconFontSize);
  const platform::Size size = platform::textSize(name, font);
  // Shrinks the text so that its width and its height each fit in 36 of the 40 points, and never
  // enlarges it; a zero measure keeps factor 1. Example: text 72 wide and 20 high gives min(1,
  // 0.5, 1.8) = 0.5.
  const double fit = std::min({1.0, size.width > 0 ? kIconTextRoom / size.width : 1.0,
                               size.height > 0 ? kIconTextRoom / size.height : 1.0});
  // The origin moves to the centre first, then the context turns by pi/6 and scales, so text drawn
  // around the origin runs at a slant through the middle, shrunk in its own turned frame.
  context->translate(kIconSide / 2, kIconSide / 2);
  context->rotate(-std::numbers::pi / 6);
  context->scaleBy(fit, fit);
  context->setFillColor(platform::Color::black());
  // The size was measured before scaling, so offsetting by half of it puts the text's centre on
  // the origin; the context transform then does the scaling and turning.
  context->drawText(name, platform::Point{-size.width / 2, -size.height / 2}, font);
  return std::make_shared<const platform::Image>(context->bitmap());
}

struct ParserRegistry {
  platform::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const platform::Image>> icons GUARDED_BY(mutex);
  // Kept in registration order; registerResultParserClass keeps each name only once.
  std::vector<std::string> parsers GUARDED_BY(mutex);
};

// Never destroyed: looked up from any thread, also while the process exits.
ParserRegistry& parserRegistry() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at the same time.
  static auto* registry = [] {
    auto* r = new ParserRegistry;
    platform::MutexLock lock(r->mutex);  // not shared yet: for the analysis
    r->icons.reserve(16);
    return r;
  }();
  return *registry;
}

}  // namespace

std::shared_ptr<const platform::Image> ParsedResult::iconForTypeName(const std::string& typeName) {
  auto& registry = parserRegistry();
  {
    platform::MutexLock lock(registry.mutex);
    // Cache hit: the stored pointer is returned, so repeated calls get the same image.
    if (auto it = registry.icons.find(typeName); it != registry.icons.end()) return it->second;
  }
  // Drawing happens outside the lock so other lookups are not blocked. Two threads that miss at
  // the same time may both draw, and only one of the two images is kept.
  auto icon = drawParsedResultIcon(typeName);
  platform::MutexLock lock(registry.mutex);
  // emplace does not overwrite an existing key, so a thread that lost the race drops its own image
  // and returns the stored one.
  return registry.icons.emplace(typeName, std::move(icon)).first->second;  // the first drawn stays
}

std::vector<platform::Value>& ParsedResult::actions() {
  if (!actions_) {
    // actions_ is set before populateActions() runs, so an override that calls actions() to
    // append, as the tests do, finds the list and does not populate it again.
    actions_.emplace();
    populateActions();
  }
  return *actions_;
}

void ResultParser::registerResultParserClass(const std::string& name) {
  auto& registry = parserRegistry();
  platform::MutexLock lock(registry.mutex);
  // A linear search keeps the names unique; registering the same name twice leaves one entry.
  if (std::find(registry.parsers.begin(), registry.parsers.end(), name) == registry.parsers.end())
    registry.parsers.push_back(name);
}

std::vector<std::string> ResultParser::resultParsers() {
  auto& registry = parserRegistry();
  platform::MutexLock lock(registry.mutex);
  // Returns a copy made under the lock, so callers can iterate without holding it.
  return registry.parsers;
}

std::map<std::string, std::string> ResultParser::dictionaryForQueryString(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // With no '&' left, part is the whole remainder and query becomes empty, which ends the loop.
    // Example: "a=1&b" yields "a=1", then "b".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Splitting at the first '=' keeps any later '=' in the value ("k ey=v=w" gives value "v=w").
    // An empty key or value is allowed: "=b" gives key "".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = urlDecode(part.substr(0, eq));
    auto value = urlDecode(part.substr(eq + 1));
    // A pair that does not decode would be stored as nothing: leave it out.
    if (!key || !value) continue;
    // A repeated key replaces the earlier value: "a=1&a=2" gives a = 2.
    pairs.insert_or_assign(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> ResultParser::urlDecode(std::string_view escaped) {
  std::string spaced(escaped);
  // '+' becomes a space before unescaping, so an escaped plus survives as a literal: "a+b%2Bc"
  // gives "a b+c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return platform::percentUnescape(spaced, platform::Unescaped::Text);
}

}  // namespace fv
