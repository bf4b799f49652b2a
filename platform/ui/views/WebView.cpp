/*
 * Turns a request or an HTML string into a simple drawn page: a title, lines of text, and links
 * that can be tapped. Core holds the load state and the history, and is told about the network
 * through UrlConnectionDelegate. navigate posts begin; begin picks the source. Every source ends
 * in finish or fail, which tell the delegate. Files are read only inside the bundle's resources or
 * the granted folder. finish runs parseHtml or parsePlainText, stores the result and marks the
 * layout stale. layoutSubviews then runs layOut, and WebPageView draws through drawPage. Posted
 * tasks run only while their generation number is still current.
 */
#include "platform/ui/views/WebView.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/net/UrlConnection.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ScrollView.h"

namespace platform {

namespace {

// Caps on what a page can hold: at most kMaxLinks links, kMaxTextBytes bytes for a title or link
// text, and how many links and lines printedText shows.
constexpr std::size_t kMaxLinks = 10000;
constexpr std::size_t kMaxTextBytes = 1024;
constexpr std::size_t kMaxPrintedLinks = 100;
constexpr std::size_t kMaxPrintedWebLines = 100;

// Caps on the drawn text of a page: at most kWebTextLines lines, each collapsed to at most
// kMaxWebLineBytes bytes.
constexpr std::size_t kMaxWebTextLines = 5000;
constexpr std::size_t kMaxWebLineBytes = 4096;

// Runs of white space as one space, trimmed, bounded by `limit` bytes.
std::string collapsed(std::string_view text, std::size_t limit = kMaxTextBytes) {
  std::string out;
  // `space` records a white-space run seen after some text; the single space is written only when
  // more text follows. So "  a \n b  " traces to "a b": no leading or trailing space is kept.
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
    // The loop stops once `limit` bytes are written, so a huge text node costs at most `limit`
    // bytes of work. The result then passes through utf8Prefix at `limit` and toValidUtf8.
    if (out.size() >= limit) break;
  }
  return toValidUtf8(utf8Prefix(out, limit));
}

bool isHttp(const Url& url) {
  const std::string scheme = toLowerAscii(url.scheme());
  return scheme == "http" || scheme == "https";
}

// The result of reading one page. baseHref is the first non-empty <base href>, kept as written and
// resolved later in finish.
struct ParsedPage {
  std::string title;
  std::vector<WebLink> links;
  std::vector<WebTextLine> lines;
  std::optional<std::string> baseHref;
};

// Elements that begin and end a line of the drawn text.
bool isBlockElement(const std::string& name) {
  static const char* const kBlocks[] = {"address", "article", "aside", "blockquote", "body", "br", "dd", "div",
                                        "dl", "dt", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
                                        "header", "hr", "li", "ol", "p", "pre", "section", "table", "td", "th",
                                        "tr", "ul"};
  for (const char* block : kBlocks)
    if (name == block) return true;
  return false;
}

// Collects the lines of a page's text, bounded in count and size.
class PageText {
 public:
  explicit PageText(std::vector<WebTextLine>& lines) : lines_(lines) {}
  void addText(std::string_view text) {
    // Raw text is kept up to twice the line cap before collapsing, since runs of white space
    // shrink. For example, with 8000 bytes pending, a 500-byte text adds only 192; the rest is
    // dropped.
    if (pending_.size() < kMaxWebLineBytes * 2) pending_.append(text.substr(0, kMaxWebLineBytes * 2 - pending_.size()));
  }
  void breakLine() {
    // Ends the line being built; a line that collapses to nothing adds no entry, so consecutive
    // blocks leave no blank lines.
    std::string text = collapsed(pending_, kMaxWebLineBytes);
    pending_.clear();
    if (!text.empty()) add({std::move(text), false});
  }
  void addLink(std::string text) {
    breakLine();
    if (!text.empty()) add({std::move(text), true});
  }
  // A line as it stands, blank lines kept (plain text).
  void addRawLine(std::string_view text) {
    // A CRLF file loses its '\r' here, so "a\r\nb\n" gives the lines "a" and "b".
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    add({toValidUtf8(utf8Prefix(text, kMaxWebLineBytes)), false});
  }
  // Once the cap is reached, add drops further lines, and the callers stop early by testing
  // full().
  bool full() const { return lines_.size() >= kMaxWebTextLines; }

 private:
  void add(WebTextLine line) {
    if (!full()) lines_.push_back(std::move(line));
  }
  std::vector<WebTextLine>& lines_;
  std::string pending_;
};

// A plain-text document: its lines as they stand.
ParsedPage parsePlainText(std::string_view bytes) {
  ParsedPage page;
  PageText text(page.lines);
  // Splits on '\n'. A final '\n' ends the loop with bytes empty, so it adds no empty last line;
  // inner blank lines are kept.
  while (!bytes.empty() && !text.full()) {
    const std::size_t end = bytes.find('\n');
    text.addRawLine(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return page;
}

std::string textOf(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? collapsed(reinterpret_cast<const char*>(content)) : std::string();
  if (content) xmlFree(content);
  return text;
}

std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? toValidUtf8(reinterpret_cast<const char*>(value)) : std::string();
  if (value) xmlFree(value);
  return trim(text);
}

std::optional<std::string> optionalAttribute(xmlNode* node, const char* name) {
  if (!xmlHasProp(node, reinterpret_cast<const xmlChar*>(name))) return std::nullopt;
  return attribute(node, name);
}

// The pairs of a page's query, for filling the elements marked for it (see
// setPageQueryFill): a later pair of a name wins, as in a page's script.
class QueryFill {
 public:
  explicit QueryFill(std::string_view query) {
    for (const auto& pair : split(query, "&")) {
      const std::size_t at = pair.find('=');
      // A pair with no '=' is skipped, and so is one whose name or value fails to percent-decode.
      // A repeated name is overwritten, so "key=1&key=2" leaves key "2".
      if (at == std::string::npos) continue;
      auto name = percentUnescape(std::string_view(pair).substr(0, at));
      auto value = percentUnescape(std::string_view(pair).substr(at + 1));
      if (name && value) values_[*name] = std::move(*value);
    }
  }
  // Whether the element is shown at all.
  bool keeps(xmlNode* node) const {
    if (auto condition = optionalAttribute(node, "data-query-if"); condition && !holds(*condition)) return false;
    if (auto condition = optionalAttribute(node, "data-query-unless"); condition && holds(*condition)) return false;
    return true;
  }
  // The text shown in place of the element's content, if any.
  std::optional<std::string> valueFor(xmlNode* node) const {
    const auto name = optionalAttribute(node, "data-query");
    if (!name) return std::nullopt;
    const auto found = values_.find(*name);
    // An empty value counts as absent, so the element keeps its own content instead of going
    // blank.
    if (found == values_.end() || found->second.empty()) return std::nullopt;
    return found->second;
  }

 private:
  // "NAME": the query has a non-empty NAME; "NAME=VALUE": NAME is VALUE.
  bool holds(std::string_view condition) const {
    const std::size_t at = condition.find('=');
    const auto found = values_.find(std::string(condition.substr(0, at)));
    if (found == values_.end()) return false;
    // With no '=', at is npos and the whole condition is the name. So "mode" holds when mode is
    // non-empty, and "mode=server" holds only when mode is exactly "server".
    return at == std::string_view::npos ? !found->second.empty() : found->second == condition.substr(at + 1);
  }

  std::map<std::string, std::string> values_;
};

// The title, links and base of an HTML page, read with the network off and
// errors ignored, the elements marked for the query filled when `fill` is
// given; the tree is walked without recursion.
ParsedPage parseHtml(std::string_view bytes, const std::string& charset, const QueryFill* fill = nullptr) {
  static std::once_flag once;
  // The libxml2 parser is set up once per process before the first parse, whichever thread gets
  // there first.
  std::call_once(once, [] { xmlInitParser(); });
  ParsedPage page;
  if (bytes.empty()) return page;
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  htmlDocPtr doc = htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                  charset.empty() ? "UTF-8" : charset.c_str(), options);
  // If the reply's charset is one the parser rejects, the bytes are read again as UTF-8 rather
  // than failing the page.
  if (!doc && !charset.empty()) doc = htmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", options);
  if (!doc) return page;
  bool titled = false;
  PageText text(page.lines);
  // Each element is visited on the way in, and block elements once more on
  // the way out (`leaving`), to end their line.
  struct Visit {
    xmlNode* node;
    bool leaving;
  };
  std::vector<Visit> stack;
  for (xmlNode* n = xmlDocGetRootElement(doc); n; n = n->next) stack.push_back({n, false});
  // The top-level siblings are pushed and then reversed, so the first of them is at the back and
  // is popped first, in document order.
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const Visit visit = stack.back();
    stack.pop_back();
    xmlNode* node = visit.node;
    // A leaving marker is pushed before the element's children, so it pops only after the whole
    // subtree, and the block's line ends after its text.
    if (visit.leaving) {
      text.breakLine();
      continue;
    }
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) text.addText(reinterpret_cast<const char*>(node->content));
      continue;
    }
    if (node->type != XML_ELEMENT_NODE) continue;
    const std::string name = toLowerAscii(reinterpret_cast<const char*>(node->name));
    // The subtree is skipped with the element, so script and style text never reaches the drawn
    // lines.
    if (name == "script" || name == "style") continue;
    if (fill && !fill->keeps(node)) continue;
    // What the query puts in place of the element's content.
    const auto filled = fill ? fill->valueFor(node) : std::nullopt;
    if (name == "title") {
      // Only the first title counts; a later title element is still skipped along with its
      // content.
      if (!titled) page.title = filled ? collapsed(*filled) : textOf(node);
      titled = true;
      continue;
    }
    if (name == "base" && !page.baseHref) {
      // There is no continue here, so a base element's children are still walked like any other
      // element.
      if (auto href = attribute(node, "href"); !href.empty()) page.baseHref = href;
    }
    if (name == "a") {
      // An anchor with a non-empty href becomes a link and its children are not walked. An anchor
      // without an href falls through and is treated as ordinary inline content.
      if (auto href = attribute(node, "href"); !href.empty()) {
        std::string linkText = filled ? collapsed(*filled) : textOf(node);
        if (page.links.size() < kMaxLinks) page.links.push_back(WebLink{linkText, href});
        // Each such anchor adds one link line while the line cap allows, using its href when it
        // has no text. tapAt relies on this order to pair drawn links with links().
        text.addLink(linkText.empty() ? href : linkText);
        continue;
      }
    }
    const bool block = isBlockElement(name);
    if (block) {
      text.breakLine();
      stack.push_back({node, true});
    }
    // Filled text replaces the children, which are not walked. The leaving marker pushed above
    // still ends a block's line after it.
    if (filled) {
      text.addText(*filled);
      continue;
    }
    std::vector<xmlNode*> children;
    for (xmlNode* child = node->children; child; child = child->next) children.push_back(child);
    // Children are pushed in reverse so the first child pops first. The explicit stack keeps deep
    // nesting from exhausting the call stack.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
  // Flushes text after the last block, such as stray text outside any block element.
  text.breakLine();
  xmlFreeDoc(doc);
  return page;
}

// The file a URL names inside the folder `directory`, else nullopt. The
// name is judged by its text first, so a file elsewhere is never touched,
// then by its resolved path, so a symbolic link cannot lead out.
std::optional<std::string> fileInside(const Url& url, const std::string& directory) {
  namespace fs = std::filesystem;
  // An empty folder means nothing was granted, and only file URLs are considered.
  if (directory.empty() || !url.isFileUrl()) return std::nullopt;
  const fs::path root = fs::path(directory).lexically_normal();
  const fs::path path = fs::path(url.filePath()).lexically_normal();
  const auto inside = [](const fs::path& p, const fs::path& base) {
    const fs::path relative = p.lexically_relative(base);
    // The relative path is empty when it cannot be computed, and "." is the folder itself; neither
    // counts as inside. For example, "/app/res/../x" normalizes to "/app/x", which is "../x" from
    // "/app/res" and so is refused.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
  };
  if (!root.is_absolute() || !path.is_absolute() || !inside(path, root)) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves symbolic links for the parts that exist. Both sides are resolved so
  // the second test compares real paths.
  const fs::path realRoot = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path realPath = fs::weakly_canonical(path, ec);
  if (ec || !inside(realPath, realRoot)) return std::nullopt;
  // The resolved path is returned, so the file read is the one that was checked.
  return realPath.string();
}

bool endsWithTxt(const std::string& path) {
  // The test ignores case, so "NOTES.TXT" also shows as plain text.
  return toLowerAscii(std::filesystem::path(path).extension().string()) == ".txt";
}

// The page's drawing surface inside the scroll view.
class WebPageView : public View {
 public:
  WebPageView(Rect frame, std::function<void(GraphicsContext&)> drawPage)
      : View(frame), drawPage_(std::move(drawPage)) {}
  void draw(GraphicsContext& context, const Rect& rect) override {
    View::draw(context, rect);
    // The view's own drawing, such as its background, goes first, and the page is drawn over it.
    drawPage_(context);
  }

 private:
  std::function<void(GraphicsContext&)> drawPage_;
};

}  // namespace

// Held by the WebView through a shared_ptr. The connection and each posted task hold it only
// weakly, so they never keep it alive past the view.
struct WebView::Core : UrlConnectionDelegate, std::enable_shared_from_this<Core> {
  enum class HistoryStep { New, Back, Forward, Reload };
  struct Navigation {
    UrlRequest request;
    WebViewNavigationType type = WebViewNavigationType::Other;
    std::optional<std::string> html;  // an HTML string's page
    std::optional<Url> base;
    HistoryStep step = HistoryStep::New;
    // Set by revisit. finish moves the history index here only when it is still a valid entry.
    int target = -1;  // the history entry for back, forward and reload
  };
  struct Entry {
    UrlRequest request;
    std::optional<std::string> html;
    std::optional<Url> base;
  };

  WebView* owner = nullptr;  // cleared when the view goes; main thread only
  // Bumped by each navigate, by stop and by the destructor. Every posted step compares it with the
  // value it captured, and drops itself when a newer call has moved on.
  std::uint64_t generation = 0;
  std::optional<Navigation> loading;
  // Set only for http and https loads. isCurrent matches reports against this pointer.
  std::shared_ptr<UrlConnection> connection;
  Bytes body;
  std::string charset;
  bool plainText = false;  // the reply under way is text/plain
  std::string grantedFolder;  // the folder loadFileUrl opened to file URLs
  PageQueryFill queryFill = PageQueryFill::None;

  std::optional<UrlRequest> shownRequest;
  Url shownUrl;
  std::optional<Url> shownBase;
  std::string title;
  std::vector<WebLink> links;
  std::vector<WebTextLine> lines;
  std::vector<Entry> history;

  // The page laid out at `placedWidth`, in the page view's coordinates.
  enum class PlacedKind { Title, Link, Text };
  struct Placed {
    Rect frame;
    const std::string* text;
    PlacedKind kind;
  };
  std::vector<Placed> placed;
  // -1 matches no real width, so the first layoutSubviews always lays out.
  double placedWidth = -1;
  double placedHeight = 0;
  bool placedStale = true;
  // The shown page's place in history; -1 before the first page finishes.
  int index = -1;

  std::shared_ptr<WebView> view() const {
    // The shared_ptr keeps the WebView alive while a delegate callback that received it is
    // running.
    return owner ? std::static_pointer_cast<WebView>(owner->shared_from_this()) : nullptr;
  }
  std::shared_ptr<WebViewDelegate> delegate() const { return owner ? owner->delegate_.lock() : nullptr; }

  void post(std::function<void(Core&)> task) {
    RunLoop::main()->post([weak = weak_from_this(), task = std::move(task)] {
      // A task is dropped silently once the core is gone or its view was destroyed.
      if (auto core = weak.lock(); core && core->owner) task(*core);
    });
  }

  // --- Starting

  void navigate(Navigation nav) {
    // Nothing starts on this turn. Starting on a later turn lets a delegate call load from inside
    // any report, and a second navigate before then replaces this one.
    const std::uint64_t mine = ++generation;
    post([mine, nav = std::move(nav)](Core& core) mutable {
      if (core.generation == mine) core.begin(std::move(nav));
    });
  }

  void begin(Navigation nav) {
    auto keep = view();
    auto d = delegate();
    // A refused request is dropped without any report, and a load under way keeps going.
    if (d && !d->shouldStartLoadWithRequest(*keep, nav.request, nav.type)) return;
    if (!owner) return;
    // The replaced load, if any, is failed with the cancelled error before the new one takes its
    // place.
    cancelLoad(makeUrlError(UrlErrorCode::Cancelled, loading ? loading->request.url().absoluteString() : ""));
    loading = nav;
    body.clear();
    charset.clear();
    plainText = false;
    // webViewDidStartLoad may start another load (bumping generation) or stop this one (clearing
    // loading). The check below notices either.
    const std::uint64_t mine = generation;
    if (d) d->webViewDidStartLoad(*keep);
    if (!owner || generation != mine || !loading) return;  // the delegate moved on meanwhile
    const Url& url = nav.request.url();
    if (nav.html) {
      post([mine, html = *nav.html](Core& core) {
        if (core.generation == mine) core.finish(html, "UTF-8");
      });
    } else if (isHttp(url)) {
      connection = UrlConnection::start(nav.request, weak_from_this(), RunLoop::main());
    } else if (toLowerAscii(url.scheme()) == "about" && url.path() == "blank") {
      post([mine](Core& core) {
        if (core.generation == mine) core.finish("", "UTF-8");
      });
    } else if (auto file = fileInside(url, Bundle::main().resourceDirectory())) {
      post([mine, path = *file](Core& core) {
        if (core.generation == mine) core.readFile(path);
      });
    } else if (auto granted = fileInside(url, grantedFolder)) {
      post([mine, path = *granted](Core& core) {
        if (core.generation == mine) core.readFile(path);
      });
    } else {
      // Any other scheme or file fails without touching the disk or the network, still on a later
      // turn so the delegate hears about it after the start.
      post([mine, failing = url.absoluteString()](Core& core) {
        if (core.generation == mine) core.fail(makeUrlError(UrlErrorCode::UnsupportedUrl, failing));
      });
    }
  }

  // Ends the load under way, if any, reporting `error` for it.
  void cancelLoad(const Error& error) {
    if (!loading) return;
    // exchange clears the member before cancel runs, so any report the cancel triggers fails
    // isCurrent.
    if (connection) std::exchange(connection, nullptr)->cancel();
    loading.reset();
    auto keep = view();
    if (auto d = delegate()) d->didFailLoadWithError(*keep, error);
  }

  void stop() {
    // Unlike cancelLoad, the failure report is posted, so it arrives on a later turn and is
    // dropped if the view has gone meanwhile.
    ++generation;  // a load not yet begun never begins
    if (!loading) return;
    if (connection) std::exchange(connection, nullptr)->cancel();
    const std::string failing = loading->request.url().absoluteString();
    loading.reset();
    post([failing](Core& core) {
      auto keep = core.view();
      if (auto d = core.delegate()) d->didFailLoadWithError(*keep, makeUrlError(UrlErrorCode::Cancelled, failing));
    });
  }

  // --- Ending

  void fail(const Error& error) {
    // Clearing loading before the delegate hears of the failure lets didFailLoadWithError start
    // the next load.
    if (!loading) return;
    connection.reset();
    loading.reset();
    auto keep = view();
    if (auto d = delegate()) d->didFailLoadWithError(*keep, error);
  }

  void readFile(const std::string& path) {
    // The read is capped at the page limit, so an oversized file fails instead of being held whole
    // in memory.
    auto bytes = FileManager::readContents(path, kWebViewMaxPageBytes);
    if (!bytes) {
      const Error& error = bytes.error();
      const std::string failing = loading ? loading->request.url().absoluteString() : "";
      if (error.code() == cocoa_error::kFileReadTooLarge)
        return fail(makeUrlError(UrlErrorCode::DataLengthExceedsMaximum, failing));
      return fail(makeUrlError(UrlErrorCode::FileDoesNotExist, failing, error.localizedDescription()));
    }
    // Files are always read as UTF-8, and only a ".txt" path is shown line by line.
    finish(std::string(bytes->begin(), bytes->end()), "UTF-8", endsWithTxt(path));
  }

  void finish(const std::string& bytes, const std::string& encoding, bool isPlainText = false) {
    // Moving the navigation out and clearing loading first means a delegate called below sees no
    // load under way.
    if (!loading) return;
    Navigation nav = std::move(*loading);
    loading.reset();
    connection.reset();
    // Only a page of the application's own files is filled; one from the
    // network, or given as a string, shows as it is.
    const Url& url = nav.request.url();
    const bool fills = queryFill == PageQueryFill::FromQuery && !nav.html && url.isFileUrl();
    const QueryFill fill(fills ? url.query().value_or("") : std::string());
    ParsedPage page = isPlainText ? parsePlainText(bytes) : parseHtml(bytes, encoding, fills ? &fill : nullptr);
    shownRequest = nav.request;
    shownUrl = nav.request.url();
    shownBase = nav.base;
    // A page's <base href> is resolved against the given base, or else the page's URL. It stays
    // unchanged if the href does not parse.
    if (page.baseHref)
      if (auto base = Url::parse(*page.baseHref, shownBase.value_or(shownUrl))) shownBase = *base;
    title = std::move(page.title);
    links = std::move(page.links);
    lines = std::move(page.lines);
    // Placed items hold pointers into the title and lines that were just replaced.
    placed.clear();  // it points into the old page
    placedStale = true;
    Entry entry{nav.request, nav.html, nav.base};
    switch (nav.step) {
      case HistoryStep::New:
        // A new page drops the forward entries. With 3 entries at index 0, entries 1 and 2 are
        // erased and the new one appended, giving size 2 and index 1.
        if (index + 1 < static_cast<int>(history.size())) history.erase(history.begin() + index + 1, history.end());
        history.push_back(std::move(entry));
        index = static_cast<int>(history.size()) - 1;
        break;
      case HistoryStep::Back:
      case HistoryStep::Forward:
      case HistoryStep::Reload:
        // The target is checked again because history may have changed since revisit was called.
        if (nav.target >= 0 && nav.target < static_cast<int>(history.size())) index = nav.target;
        break;
    }
    if (owner) {
      owner->setNeedsLayout();
      // A new page always opens scrolled to the top.
      owner->scroll_->setContentOffset(Point{0, 0});
    }
    auto keep = view();
    if (auto d = delegate()) d->webViewDidFinishLoad(*keep);
  }

  // --- Layout and drawing

  static Font titleFont() { return Font::boldSystemFont(17); }
  static Font linkFont() { return Font::systemFont(15); }
  static Font textFont() { return Font::systemFont(13); }

  // Places the title and every line at `width`; the height they take.
  double layOut(double width) {
    placed.clear();
    // 12 points of margin on each side; a width of 320 gives a column of 296. The width is clamped
    // at zero for tiny views.
    const double w = std::max(0.0, width - 24);
    double y = 12;
    if (!title.empty()) {
      const double lineHeight = titleFont().lineHeight();
      // The title gets at most two lines, with one point of slack so the second line is not lost
      // to rounding.
      const Size used = textSize(title, titleFont(), Size{w, 2 * lineHeight + 1}, LineBreakMode::TruncatingTail);
      placed.push_back({Rect{12, y, w, std::max(used.height, lineHeight)}, &title, PlacedKind::Title});
      y += std::max(used.height, lineHeight) + 12;
    }
    for (const auto& line : lines) {
      if (line.isLink) {
        placed.push_back({Rect{12, y, w, linkFont().lineHeight() + 1}, &line.text, PlacedKind::Link});
        y += linkFont().lineHeight() + 10;
      } else if (line.text.empty()) {
        // Only plain text produces empty lines, since breakLine drops them for HTML. Each empty
        // line adds half a text line of space and no item.
        y += textFont().lineHeight() / 2;
      } else {
        const double lineHeight = textFont().lineHeight();
        // A text block takes at most four lines in layout, matching drawText's line limit of 4
        // below.
        const Size used = textSize(line.text, textFont(), Size{w, 4 * lineHeight + 1}, LineBreakMode::WordWrap);
        placed.push_back({Rect{12, y, w, std::max(used.height, lineHeight)}, &line.text, PlacedKind::Text});
        y += std::max(used.height, lineHeight) + 4;
      }
    }
    // Items are placed with growing y, an order drawPage's early break relies on. The 12 added
    // here is the bottom margin.
    return y + 12;
  }

  // Draws what lies in `visible` (the part of the page shown).
  void drawPage(GraphicsContext& context, const Rect& visible) {
    for (const auto& item : placed) {
      if (item.frame.maxY() < visible.minY()) continue;
      // Items are sorted by y, so the first one starting below the visible rect ends the loop.
      if (item.frame.minY() > visible.maxY()) break;
      switch (item.kind) {
        case PlacedKind::Title:
          context.setFillColor(Color::black());
          context.drawText(*item.text, item.frame, titleFont(), TextAlignment::Left, LineBreakMode::TruncatingTail, 2);
          break;
        case PlacedKind::Link: {
          context.setFillColor(owner ? owner->tintColor() : Color::black());
          const Size used = context.drawText(*item.text, item.frame, linkFont(), TextAlignment::Left,
                                             LineBreakMode::TruncatingTail, 1);
          // The underline is placed just below the font's ascender and is as wide as the text
          // actually drawn, not the full frame.
          context.fillRect(Rect{item.frame.minX(), item.frame.minY() + linkFont().ascender() + 1.5, used.width, 1});
          break;
        }
        case PlacedKind::Text:
          context.setFillColor(Color::black());
          context.drawText(*item.text, item.frame, textFont(), TextAlignment::Left, LineBreakMode::WordWrap, 4);
          break;
      }
    }
    if (loading) {
      context.setFillColor(Color::grey(0.5));
      // The indicator sits 30 points above the bottom of the visible rect, so it stays in view
      // while scrolling.
      context.drawText("Loading\xe2\x80\xa6", Rect{12, visible.maxY() - 30, visible.width() - 24, 20},
                       Font::systemFont(13));
    }
  }

  // --- The connection's reports

  bool isCurrent(const UrlConnection& c) const { return connection.get() == &c && loading; }

  std::optional<UrlRequest> willSendRequest(UrlConnection& c, UrlRequest request, const HttpResponse&) override {
    if (!isCurrent(c)) return std::nullopt;
    auto keep = view();
    // Every redirect hop is offered to the delegate as Other, just like loads made in code.
    if (auto d = delegate(); d && !d->shouldStartLoadWithRequest(*keep, request, WebViewNavigationType::Other)) {
      // The delegate may have stopped this load or started another during the call, so the
      // connection is checked again before cancelling it.
      if (!isCurrent(c)) return std::nullopt;
      connection->cancel();
      fail(Error(kWebKitErrorDomain, kWebKitErrorFrameLoadInterrupted,
                 Dictionary{{kLocalizedDescriptionKey, "Frame load interrupted"},
                            {kUrlErrorFailingUrlStringKey, request.url().absoluteString()}}));
      return std::nullopt;
    }
    if (!isCurrent(c)) return std::nullopt;
    // Later reports and finish then use the last hop's URL, so request() and the history hold
    // where the page actually came from.
    loading->request = request;  // the page is where the hops end
    return request;
  }

  void didReceiveResponse(UrlConnection& c, const HttpResponse& response) override {
    if (!isCurrent(c)) return;
    charset = response.textEncodingName();
    plainText = toLowerAscii(response.mimeType()) == "text/plain";
    // A declared length over the cap fails before any body arrives. An unknown length is not
    // caught here but by didReceiveData.
    if (response.expectedContentLength() > static_cast<std::int64_t>(kWebViewMaxPageBytes)) tooLarge(c);
  }

  void didReceiveData(UrlConnection& c, ByteView data) override {
    if (!isCurrent(c)) return;
    // The sum is tested before appending, so the body never goes over kWebViewMaxPageBytes.
    if (body.size() + data.size() > kWebViewMaxPageBytes) return tooLarge(c);
    body.insert(body.end(), data.begin(), data.end());
  }

  void tooLarge(UrlConnection& c) {
    // Callers reach this only after isCurrent, so loading is set when its URL is read below.
    c.cancel();
    fail(makeUrlError(UrlErrorCode::DataLengthExceedsMaximum, loading->request.url().absoluteString(),
                      format("pages are limited to %d bytes", kWebViewMaxPageBytes)));
  }

  void didFinishLoading(UrlConnection& c) override {
    if (!isCurrent(c)) return;
    finish(std::string(body.begin(), body.end()), charset, plainText);
  }

  void didFail(UrlConnection& c, const Error& error) override {
    if (!isCurrent(c)) return;
    fail(error);
  }
};

WebView::WebView(Rect frame) : View(frame), core_(std::make_shared<Core>()) {
  core_->owner = this;
  setBackgroundColor(Color::white());
  setClipsToBounds(true);
  scroll_ = std::make_shared<ScrollView>(Rect{0, 0, frame.width(), frame.height()});
  scroll_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  // The draw closure holds the core and the scroll view weakly; the page view lives inside the
  // scroll view, which the WebView owns along with the core. The scroll view's bounds serve as the
  // visible part.
  page_ = std::make_shared<WebPageView>(
      Rect{0, 0, frame.width(), frame.height()},
      [weakCore = std::weak_ptr<Core>(core_), weakScroll = std::weak_ptr<ScrollView>(scroll_)](GraphicsContext& context) {
        auto core = weakCore.lock();
        auto scroll = weakScroll.lock();
        if (core && scroll) core->drawPage(context, scroll->bounds());
      });
  scroll_->addSubview(page_);
  addSubview(scroll_);
}

WebView::~WebView() {
  // Clearing owner and bumping generation makes every queued task do nothing, and cancelling stops
  // network reports for a view that no longer exists.
  core_->owner = nullptr;
  core_->generation++;
  if (core_->connection) core_->connection->cancel();
}

void WebView::setPageQueryFill(PageQueryFill fill) { core_->queryFill = fill; }

void WebView::loadRequest(UrlRequest request) {
  checkMainThread("WebView::loadRequest");
  Core::Navigation nav;
  nav.request = std::move(request);
  core_->navigate(std::move(nav));
}

void WebView::loadHtmlString(std::string html, std::optional<Url> baseUrl) {
  checkMainThread("WebView::loadHtmlString");
  Core::Navigation nav;
  nav.request = UrlRequest(baseUrl.value_or(*Url::parse("about:blank")));
  nav.html = std::move(html);
  nav.base = baseUrl;
  core_->navigate(std::move(nav));
}

void WebView::loadFileUrl(const Url& file, const Url& readAccess) {
  checkMainThread("WebView::loadFileUrl");
  // Each call replaces the grant, and a read-access URL that is not a file URL clears it.
  core_->grantedFolder = readAccess.isFileUrl() ? readAccess.filePath() : std::string();
  loadRequest(UrlRequest(file));
}

void WebView::stopLoading() {
  checkMainThread("WebView::stopLoading");
  core_->stop();
}

namespace {

// A navigation to history entry `target`.
template <class Core>
void revisit(Core& core, int target, WebViewNavigationType type, typename Core::HistoryStep step) {
  // An out-of-range target, such as index -1 before any page, starts nothing.
  if (target < 0 || target >= static_cast<int>(core.history.size())) return;
  const auto& entry = core.history[static_cast<std::size_t>(target)];
  typename Core::Navigation nav;
  nav.request = entry.request;
  nav.html = entry.html;
  nav.base = entry.base;
  nav.type = type;
  nav.step = step;
  nav.target = target;
  core.navigate(std::move(nav));
}

}  // namespace

// Reloads the current history entry, including a string page, with the same base.
void WebView::reload() { revisit(*core_, core_->index, WebViewNavigationType::Reload, Core::HistoryStep::Reload); }
bool WebView::canGoBack() const { return core_->index > 0; }
bool WebView::canGoForward() const { return core_->index + 1 < static_cast<int>(core_->history.size()); }

void WebView::goBack() {
  if (canGoBack()) revisit(*core_, core_->index - 1, WebViewNavigationType::BackForward, Core::HistoryStep::Back);
}

void WebView::goForward() {
  if (canGoForward()) revisit(*core_, core_->index + 1, WebViewNavigationType::BackForward, Core::HistoryStep::Forward);
}

bool WebView::isLoading() const { return core_->loading.has_value(); }

std::optional<UrlRequest> WebView::request() const {
  if (core_->loading) return core_->loading->request;
  return core_->shownRequest;
}

const std::string& WebView::title() const { return core_->title; }
const std::vector<WebLink>& WebView::links() const { return core_->links; }
const std::vector<WebTextLine>& WebView::textLines() const { return core_->lines; }

std::string WebView::stringByEvaluatingJavaScript(std::string_view script) {
  checkMainThread("WebView::stringByEvaluatingJavaScript");
  std::string_view s = trimView(script);
  // One trailing ';' is dropped and the rest trimmed again, so "document.title ;" matches too.
  if (!s.empty() && s.back() == ';') s = trimView(s.substr(0, s.size() - 1));
  if (s == "document.title") return core_->title;
  if (!scriptHandler_) return {};
  // Holds the view alive while the handler runs, even if the handler lets go of its last outside
  // reference.
  auto self = shared_from_this();
  // The handler gets the script exactly as given, not the trimmed form.
  return scriptHandler_(*this, script);
}

bool WebView::clickLink(std::string_view text) {
  checkMainThread("WebView::clickLink");
  // The text is collapsed the same way link texts were stored, so extra white space in either
  // still compares equal.
  const std::string wanted = collapsed(text);
  for (const auto& link : core_->links)
    if (link.text == wanted) return follow(link);
  return false;
}

bool WebView::tapAt(Point point) {
  checkMainThread("WebView::tapAt");
  // Layout first, so the placed frames match the current width before hit-testing.
  layoutIfNeeded();
  const Point inPage = page_->convertPointFrom(point, this);
  // The page's links are drawn in the order they are listed.
  std::size_t index = 0;
  for (const auto& item : core_->placed) {
    if (item.kind != Core::PlacedKind::Link) continue;
    // The n-th placed link pairs with links()[n], because parseHtml adds both in the same order.
    // The bound check covers links placed beyond the kMaxLinks entries.
    if (item.frame.contains(inPage)) return index < core_->links.size() && follow(core_->links[index]);
    ++index;
  }
  return false;
}

bool WebView::follow(const WebLink& link) {
  // The "javascript:" test ignores case. Such a link counts as followed, so the caller sees true,
  // but nothing loads.
  if (toLowerAscii(link.href).rfind("javascript:", 0) == 0) {
    log("WebView: a script link was tapped; page scripts do not run here");
    return true;
  }
  // Links resolve against the page's base when it had one, or else the page's URL; an href that
  // does not parse gives false.
  const Url base = core_->shownBase.value_or(core_->shownUrl);
  const auto target = Url::parse(link.href, base);
  if (!target) return false;
  Core::Navigation nav;
  nav.request = UrlRequest(*target);
  nav.type = WebViewNavigationType::LinkClicked;
  core_->navigate(std::move(nav));
  return true;
}

void WebView::layoutSubviews() {
  const double width = bounds().width();
  // Layout reruns only for a new page or a new width; a change in height alone reuses the placed
  // items.
  if (core_->placedStale || core_->placedWidth != width) {
    core_->placedHeight = core_->layOut(width);
    core_->placedWidth = width;
    core_->placedStale = false;
  }
  // The page view is at least as tall as the web view, so a short page still fills it and does not
  // scroll.
  const double height = std::max(core_->placedHeight, bounds().height());
  page_->setFrame(Rect{0, 0, width, height});
  scroll_->setContentSize(Size{width, height});
  page_->setNeedsDisplay();
}

std::string WebView::printedText() const {
  std::string out = "web view";
  // Appended piecewise: a literal joined to a string here draws a false
  // overlap warning from the optimiser.
  if (!core_->title.empty()) out.append(" ").append(quotedForPrinting(core_->title));
  if (core_->shownRequest) out.append(" ").append(core_->shownUrl.absoluteString());
  if (core_->loading) out.append(" (loading ").append(core_->loading->request.url().absoluteString()).append(")");
  std::size_t n = 0;
  for (const auto& link : core_->links) {
    if (++n > kMaxPrintedLinks) {
      // For example, 130 links print 100 entries and then "(30 more links)".
      out += format("\n  (%d more links)", core_->links.size() - kMaxPrintedLinks);
      break;
    }
    out += "\n  link " + quotedForPrinting(link.text) + " " + link.href;
  }
  n = 0;
  for (const auto& line : core_->lines) {
    // Link lines were already printed above, so only text lines count toward this cap.
    if (line.isLink) continue;
    if (++n > kMaxPrintedWebLines) {
      out += "\n  (more text)";
      break;
    }
    out += "\n  text " + quotedForPrinting(line.text);
  }
  return out;
}

}  // namespace platform
