/*
 * A scroll view that stacks a token field, a one-point separator and a content view, and offers
 * matches for the typed text from sourceArray_ as search results. On a tablet the results table
 * sits in a popover; otherwise it is a hidden table inside this view, under the field, shown
 * together with the field's results mode. Field events drive everything: each text change reruns
 * the search, picking a row adds a token, and frame changes of the field move the views below it.
 * Instances must come from initWithFrame on the main thread, because setup needs shared_from_this.
 */
#include "ui/widgets/TFTokenFieldView.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/navigation/PopoverController.h"
#include "platform/ui/tables/TableViewController.h"

namespace fv {

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::Size;
using platform::Value;

namespace {

// Height of the token field at setup; the separator and content view start at its bottom.
constexpr double kFieldViewFieldHeight = 42;
// Row height used when the delegate gives none.
constexpr double kFieldViewRowHeight = 44;
constexpr Size kFieldViewPopoverSize{400, 400};
// One reuse identifier, used both for dequeuing and for new cells.
constexpr const char* kFieldViewResultsCell = "ResultsCell";

bool isTablet() { return platform::Device::current().userInterfaceIdiom() == platform::InterfaceIdiom::Pad; }

}  // namespace

// setup calls shared_from_this, which only works once a shared_ptr owns the object, so it cannot
// run in the constructor.
std::shared_ptr<TFTokenFieldView> TFTokenFieldView::initWithFrame(Rect frame) {
  platform::checkMainThread("TFTokenFieldView::initWithFrame");
  auto view = std::make_shared<TFTokenFieldView>(frame);
  view->setup();
  return view;
}

TFTokenFieldView::TFTokenFieldView(Rect frame) : ScrollView(frame) {}

// Dismisses a visible popover without animation so it is not left showing after the view goes.
TFTokenFieldView::~TFTokenFieldView() {
  if (popover_ && popover_->isPopoverVisible()) popover_->dismissPopoverAnimated(false);
}

// With 320x400 bounds the field spans y 0 to 42, the separator sits at y 42, and the content view
// starts at y 43 with a height of 357.
void TFTokenFieldView::setup() {
  auto self = std::static_pointer_cast<TFTokenFieldView>(shared_from_this());
  setBackgroundColor(Color::clear());
  setOpaque(false);
  setDelaysContentTouches(true);
  setMultipleTouchEnabled(false);
  const double w = bounds().width(), h = bounds().height();

  tokenField_ = TFTokenField::initWithFrame(Rect{0, 0, w, kFieldViewFieldHeight});
  tokenField_->addTarget(self, &TFTokenFieldView::tokenFieldDidBeginEditing, platform::kControlEventEditingDidBegin);
  tokenField_->addTarget(self, &TFTokenFieldView::tokenFieldDidEndEditing, platform::kControlEventEditingDidEnd);
  tokenField_->addTarget(self, &TFTokenFieldView::tokenFieldTextDidChange, platform::kControlEventEditingChanged);
  tokenField_->addTarget(self, &TFTokenFieldView::tokenFieldFrameWillChange, kTFTokenFieldControlEventFrameWillChange);
  tokenField_->addTarget(self, &TFTokenFieldView::tokenFieldFrameDidChange, kTFTokenFieldControlEventFrameDidChange);
  tokenField_->setDelegate(std::static_pointer_cast<TFTokenFieldDelegate>(self));
  addSubview(tokenField_);
  const double y = tokenField_->frame().maxY();

  separator_ = std::make_shared<platform::View>(Rect{0, y, w, 1});
  separator_->setBackgroundColor(Color::grey(0.7));
  addSubview(separator_);
  contentView_ = std::make_shared<platform::View>(Rect{0, y + 1, w, h - y - 1});
  contentView_->setBackgroundColor(Color::clear());
  contentView_->setOpaque(false);
  addSubview(contentView_);

  // Tablets get a popover-hosted table; other devices get a table added as a subview here.
  if (isTablet()) {
    resultsController_ = std::make_shared<platform::TableViewController>(platform::TableViewStyle::Plain);
    resultsTable_ = resultsController_->tableView();
    popover_ = std::make_shared<platform::PopoverController>(resultsController_);
    popover_->setPopoverContentSize(kFieldViewPopoverSize);
  } else {
    // The height of 10 is only a start; layoutSubviews sets the real height while the table is a
    // subview of this view.
    resultsTable_ = std::make_shared<platform::TableView>(Rect{0, y + 1, w, 10});
    resultsTable_->setSeparatorColor(Color::grey(0.85));
    resultsTable_->setBackgroundColor(Color::rgb(0.92, 0.92, 0.92));
    resultsTable_->setHidden(true);
    addSubview(resultsTable_);
  }
  // In both layouts, rows and selection come from this view.
  resultsTable_->setDataSource(std::static_pointer_cast<platform::TableViewDataSource>(self));
  resultsTable_->setDelegate(std::static_pointer_cast<platform::TableViewDelegate>(self));

  // The separator and field are raised above the results table, so the table lies beneath the
  // field.
  bringSubviewToFront(*separator_);
  bringSubviewToFront(*tokenField_);
  updateContentSize();
}

// True only in the non-popover layout; a popover's table has another superview.
bool TFTokenFieldView::resultsTableIsOurs() const { return resultsTable_ && resultsTable_->superview().get() == this; }

// --- Geometry

void TFTokenFieldView::updateContentSize() {
  // The content height reaches one point past the bottom of the content view.
  setContentSize(Size{bounds().width(), contentView_->frame().maxY() + 1});
}

// Before setup has run there are no subviews to resize. Afterwards the views are widened, the
// content view is resized, and a visible popover is presented again so its arrow follows the
// field.
void TFTokenFieldView::boundsDidChange(Size oldSize) {
  ScrollView::boundsDidChange(oldSize);
  if (!tokenField_) return;  // not set up yet
  auto self = shared_from_this();
  const double w = bounds().width(), h = bounds().height();
  const auto widen = [w](platform::View& view) {
    Rect f = view.frame();
    f.size.width = w;
    view.setFrame(f);
  };
  widen(*separator_);
  if (resultsTableIsOurs()) widen(*resultsTable_);
  widen(*tokenField_);
  Rect content = contentView_->frame();
  // The height is the bounds height less the field's bottom, so it tracks the field's current
  // size.
  content.size = Size{w, h - tokenField_->frame().maxY()};
  contentView_->setFrame(content);
  if (popover_ && popover_->isPopoverVisible()) {
    popover_->dismissPopoverAnimated(false);
    presentPopoverAtTokenFieldCaretAnimated(false);
  }
  updateContentSize();
  layoutSubviews();
}

void TFTokenFieldView::layoutSubviews() {
  ScrollView::layoutSubviews();
  if (!tokenField_ || !resultsTableIsOurs()) return;
  // Room is the visible height below the field once the scroll offset is counted: height 400,
  // field bottom 42 and offset 0 give 358.
  const double room = bounds().height() - (tokenField_->frame().maxY() - contentOffset().y);
  if (room > -1) {
    Rect f = resultsTable_->frame();
    f.size.height = room;
    resultsTable_->setFrame(f);
  }
}

// First-responder status lives in the token field.
bool TFTokenFieldView::becomeFirstResponder() { return tokenField_->becomeFirstResponder(); }

bool TFTokenFieldView::resignFirstResponder() { return tokenField_->resignFirstResponder(); }

// --- Field events

void TFTokenFieldView::tokenFieldDidBeginEditing() {
  // Clears the old results on both begin and end of editing.
  resultsArray_.clear();
  resultsTable_->reloadData();
}

void TFTokenFieldView::tokenFieldDidEndEditing() { tokenFieldDidBeginEditing(); }

// Every edit reruns the whole search.
void TFTokenFieldView::tokenFieldTextDidChange() { resultsForSearchString(tokenField_->text()); }

// Reads the field's bottom at the moment the event fires. The separator moves to that bottom; the
// table and content view go one point below it.
void TFTokenFieldView::tokenFieldFrameWillChange() {
  const double bottom = tokenField_->frame().maxY();
  const auto moveTo = [](platform::View& view, double y) {
    Rect f = view.frame();
    f.origin.y = y;
    view.setFrame(f);
  };
  moveTo(*separator_, bottom);
  if (resultsTableIsOurs()) moveTo(*resultsTable_, bottom + 1);
  moveTo(*contentView_, bottom + 1);
}

// The content size is recalculated once the field's frame has settled.
void TFTokenFieldView::tokenFieldFrameDidChange() { updateContentSize(); }

// --- Search

void TFTokenFieldView::resultsForSearchString(const std::string& text) {
  // Results are cleared and reloaded first, so an empty query ends with nothing shown and the
  // results hidden.
  auto self = shared_from_this();
  resultsArray_.clear();
  resultsTable_->reloadData();
  const std::string query = trimmedOfTokenMarker(text);
  if (!query.empty()) {
    // Linear scan over the field's tokens, comparing represented objects.
    const auto tokenized = [&](const Value& entry) {
      for (const auto& token : tokenField_->tokens())
        if (token->representedObject() == entry) return true;
      return false;
    };
    for (const auto& entry : sourceArray_) {
      // Matches on the search string, or else on the subtitle, ignoring case.
      bool matches = platform::containsIgnoringCase(searchResultStringForRepresentedObject(entry), query);
      if (!matches)
        if (auto subtitle = searchResultSubtitleForRepresentedObject(entry))
          matches = platform::containsIgnoringCase(*subtitle, query);
      if (!matches) continue;
      // Skips duplicate source entries, so each value appears once.
      if (std::find(resultsArray_.begin(), resultsArray_.end(), entry) != resultsArray_.end()) continue;
      if (!showAlreadyTokenized_ && tokenized(entry)) continue;
      resultsArray_.push_back(entry);
    }
    // Each sort key is computed once per entry, not on every comparison.
    std::vector<std::pair<std::string, Value>> keyed;
    for (auto& entry : resultsArray_) keyed.emplace_back(searchResultStringForRepresentedObject(entry), entry);
    // Stable sort: entries whose keys compare equal keep their source order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return platform::localizedCaseInsensitiveCompare(a.first, b.first) < 0;
    });
    resultsArray_.clear();
    for (auto& [key, entry] : keyed) resultsArray_.push_back(std::move(entry));
    resultsTable_->reloadData();
  }
  setSearchResultsVisible(!resultsArray_.empty());
}

// Falls back from the delegate's string, to the value itself if it is a string, to a formatted
// value.
std::string TFTokenFieldView::displayStringForRepresentedObject(const Value& entry) {
  if (auto outer = tokenField_->delegate())
    if (auto answer = outer->tokenFieldDisplayString(*tokenField_, entry)) return *answer;
  if (entry.isString()) return entry.asString();
  return platform::format("%@", entry);
}

// With no delegate answer, the search string is the display string.
std::string TFTokenFieldView::searchResultStringForRepresentedObject(const Value& entry) {
  if (auto outer = tokenField_->delegate())
    if (auto answer = outer->tokenFieldSearchResultString(*tokenField_, entry)) return *answer;
  return displayStringForRepresentedObject(entry);
}

// Only the delegate supplies subtitles; without one there is none.
std::optional<std::string> TFTokenFieldView::searchResultSubtitleForRepresentedObject(const Value& entry) {
  if (auto outer = tokenField_->delegate()) return outer->tokenFieldSearchResultSubtitle(*tokenField_, entry);
  return std::nullopt;
}

// The popover path returns early and leaves the field's results mode untouched; the inline path
// pairs the table's visibility with it.
void TFTokenFieldView::setSearchResultsVisible(bool visible) {
  if (popover_) {
    if (visible) presentPopoverAtTokenFieldCaretAnimated(true);
    else popover_->dismissPopoverAnimated(true);
    return;
  }
  resultsTable_->setHidden(!visible);
  tokenField_->setResultsModeEnabled(visible);
}

void TFTokenFieldView::presentPopoverAtTokenFieldCaretAnimated(bool animated) {
  if (!popover_) return;
  // The popover is anchored to a caret rect from the field, with its arrow pointing up.
  const Rect caret = tokenField_->caretRectForPosition(2);
  popover_->presentPopoverFromRect(caret, *tokenField_, platform::kPopoverArrowDirectionUp, animated);
}

// --- The results table

int TFTokenFieldView::numberOfRowsInSection(platform::TableView&, int) {
  // The delegate hears about the result list every time the table asks for a row count, which
  // happens on each reload.
  if (auto outer = tokenField_->delegate()) outer->tokenFieldDidFinishSearch(*tokenField_, resultsArray_);
  return static_cast<int>(resultsArray_.size());
}

std::optional<double> TFTokenFieldView::heightForRowAtIndexPath(platform::TableView& table,
                                                                const platform::IndexPath& path) {
  if (auto outer = tokenField_->delegate())
    if (auto height = outer->tokenFieldResultsRowHeight(*tokenField_, table, path)) return height;
  return kFieldViewRowHeight;
}

std::shared_ptr<platform::TableViewCell> TFTokenFieldView::cellForRowAtIndexPath(platform::TableView& table,
                                                                                 const platform::IndexPath& path) {
  // Rows outside the current results produce no cell.
  if (path.row < 0 || static_cast<std::size_t>(path.row) >= resultsArray_.size()) return nullptr;
  const Value& entry = resultsArray_[static_cast<std::size_t>(path.row)];
  if (auto outer = tokenField_->delegate())
    if (auto cell = outer->tokenFieldResultsCell(*tokenField_, table, entry)) return cell;
  // The cell style is chosen only when a new cell is made. A reused cell keeps its old style,
  // which is why the detail label is checked.
  const auto subtitle = searchResultSubtitleForRepresentedObject(entry);
  auto cell = table.dequeueReusableCell(kFieldViewResultsCell);
  if (!cell)
    cell = std::make_shared<platform::TableViewCell>(
        subtitle ? platform::TableViewCellStyle::Subtitle : platform::TableViewCellStyle::Default, kFieldViewResultsCell);
  cell->textLabel()->setText(searchResultStringForRepresentedObject(entry));
  if (cell->detailTextLabel()) cell->detailTextLabel()->setText(subtitle.value_or(""));
  return cell;
}

void TFTokenFieldView::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  if (path.row < 0 || static_cast<std::size_t>(path.row) >= resultsArray_.size()) return;
  auto self = shared_from_this();
  // Copied rather than referenced, so the value stays valid if resultsArray_ changes during
  // addToken.
  const Value entry = resultsArray_[static_cast<std::size_t>(path.row)];
  tokenField_->addToken(TFToken::initWithTitle(displayStringForRepresentedObject(entry), entry));
  table.deselectRowAtIndexPath(path, true);
  setSearchResultsVisible(false);
}

// Reports the address and the token count.
std::string TFTokenFieldView::description() const {
  return platform::format("<TFTokenFieldView %p; tokens = %d>", static_cast<const void*>(this),
                          tokenField_->tokens().size());
}

}  // namespace fv
