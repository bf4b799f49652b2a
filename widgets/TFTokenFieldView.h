#pragma once
// TFTokenFieldView is the scrolling container a screen puts a token field
// in: the field at the top, a one-point separator under it, a content view
// below for the screen's own views, and a results table listing the entries
// of a source array that match what the user types. Choosing a result adds
// a token that stands for that entry. On a tablet the results show in a
// popover pointing at the typing position instead of a table in the view.
//
// The view is the target of its field's editing and height events and the
// data source and delegate of its results table; it asks the field's outer
// delegate how to show and filter results. It starts as the field's outer
// delegate itself; a screen normally takes that place afterwards.
//
// Easy to get wrong: make it with initWithFrame (it wires itself to the
// field and the table). Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ScrollView.h"
#include "widgets/TFTokenField.h"

namespace platform {
class PopoverController;
class TableViewController;
}  // namespace platform

namespace fv {

class TFTokenFieldView : public platform::ScrollView,
                         public platform::TableViewDataSource,
                         public platform::TableViewDelegate,
                         public TFTokenFieldDelegate {
 public:
  static std::shared_ptr<TFTokenFieldView> initWithFrame(platform::Rect frame);
  // Use initWithFrame; public for std::make_shared.
  explicit TFTokenFieldView(platform::Rect frame);
  ~TFTokenFieldView() override;

  const std::shared_ptr<TFTokenField>& tokenField() const { return tokenField_; }
  const std::shared_ptr<platform::View>& contentView() const { return contentView_; }
  const std::shared_ptr<platform::View>& separator() const { return separator_; }
  const std::shared_ptr<platform::TableView>& resultsTable() const { return resultsTable_; }
  // Null on a phone.
  const std::shared_ptr<platform::PopoverController>& popoverController() const { return popover_; }

  const std::vector<platform::Value>& sourceArray() const { return sourceArray_; }
  void setSourceArray(std::vector<platform::Value> entries) { sourceArray_ = std::move(entries); }
  const std::vector<platform::Value>& resultsArray() const { return resultsArray_; }
  // Whether entries that a token already stands for may be listed.
  bool showAlreadyTokenized() const { return showAlreadyTokenized_; }
  void setShowAlreadyTokenized(bool show) { showAlreadyTokenized_ = show; }
  std::vector<std::string> tokenTitles() const { return tokenField_->tokenTitles(); }

  // --- Geometry
  void updateContentSize();
  void layoutSubviews() override;

  // --- First responder: the token field's.
  bool canBecomeFirstResponder() const override { return true; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;

  // --- Field events
  void tokenFieldDidBeginEditing();
  void tokenFieldDidEndEditing();
  void tokenFieldTextDidChange();
  void tokenFieldFrameWillChange();
  void tokenFieldFrameDidChange();

  // --- Results
  // Lists the source entries matching `text` (white space and the field's
  // marker trimmed) and shows the list exactly when there is one.
  void resultsForSearchString(const std::string& text);
  void setSearchResultsVisible(bool visible);
  void presentPopoverAtTokenFieldCaretAnimated(bool animated);
  std::string displayStringForRepresentedObject(const platform::Value& entry);
  std::string searchResultStringForRepresentedObject(const platform::Value& entry);
  std::optional<std::string> searchResultSubtitleForRepresentedObject(const platform::Value& entry);

  // --- The results table
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  // "<TFTokenFieldView 0x...; tokens = 2>".
  std::string description() const;

 protected:
  void boundsDidChange(platform::Size oldSize) override;
  void didChangeContentOffset() override { layoutSubviews(); }

 private:
  void setup();
  bool resultsTableIsOurs() const;

  std::shared_ptr<TFTokenField> tokenField_;
  std::shared_ptr<platform::View> separator_;
  std::shared_ptr<platform::View> contentView_;
  std::shared_ptr<platform::TableView> resultsTable_;
  std::shared_ptr<platform::TableViewController> resultsController_;
  std::shared_ptr<platform::PopoverController> popover_;
  std::vector<platform::Value> sourceArray_;
  std::vector<platform::Value> resultsArray_;
  bool showAlreadyTokenized_ = false;
};

}  // namespace fv
