#pragma once
// PZGraphObjectTableSelection keeps which graph objects of a table are
// picked, by object id: single or multiple selection, checkmarks on the
// rows, and a notice to its delegate 0.1 s after each tap that changed
// something. Selecting or deselecting in bulk says nothing.
//
// Main thread only. Easy to get wrong: the notice goes through the run
// loop on the platform clock, so a test advances the clock to hear it; two
// objects with the same "id" are the same item even when they are
// different objects (a page loaded again brings new ones).

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/tables/TableView.h"
#include "social/views/PZGraphObjectTableDataSource.h"

namespace fv {

class PZGraphObjectTableSelection;

class PZGraphObjectSelectionChangedDelegate {
 public:
  virtual ~PZGraphObjectSelectionChangedDelegate() = default;
  virtual void graphObjectTableSelectionDidChange(PZGraphObjectTableSelection&) = 0;
};

class PZGraphObjectTableSelection : public platform::TableViewDelegate,
                                    public PZGraphObjectSelectionQueryDelegate,
                                    public std::enable_shared_from_this<PZGraphObjectTableSelection> {
 public:
  // How long after a tap the delegate hears of it.
  static constexpr double kChangeNoticeDelay = 0.1;

  // Becomes the data source's selection delegate.
  static std::shared_ptr<PZGraphObjectTableSelection> create(std::shared_ptr<PZGraphObjectTableDataSource> dataSource);
  struct ConstructionKey {
   private:
    friend class PZGraphObjectTableSelection;
    ConstructionKey() = default;
  };
  PZGraphObjectTableSelection(ConstructionKey, std::shared_ptr<PZGraphObjectTableDataSource> dataSource);
  ~PZGraphObjectTableSelection() override;
  PZGraphObjectTableSelection(const PZGraphObjectTableSelection&) = delete;
  PZGraphObjectTableSelection& operator=(const PZGraphObjectTableSelection&) = delete;

  std::shared_ptr<PZGraphObjectSelectionChangedDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PZGraphObjectSelectionChangedDelegate> d) { delegate_ = std::move(d); }
  bool allowsMultipleSelection() const { return allowsMultiple_; }
  void setAllowsMultipleSelection(bool allows) { allowsMultiple_ = allows; }
  const std::shared_ptr<PZGraphObjectTableDataSource>& dataSource() const { return dataSource_; }
  // In the order picked.
  const std::vector<PZGraphObjectRef>& selection() const { return selection_; }

  // Deselects everything; reports a change when anything was selected.
  void clearSelectionInTableView(platform::TableView* table);
  // Bulk changes: no notice. The table (may be null) gets its checkmarks.
  void selectItems(const std::vector<PZGraphObjectRef>& items, platform::TableView* table);
  void deselectItems(const std::vector<PZGraphObjectRef>& items, platform::TableView* table);
  bool selectionIncludesItem(const PZGraphObjectRef& item) const;

  // PZGraphObjectSelectionQueryDelegate.
  bool selectionIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override {
    return selectionIncludesItem(item);
  }
  // TableViewDelegate: a tap toggles the row's item.
  void didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) override;
  void didDeselectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) override;

  // "<PZGraphObjectTableSelection: 0x..., allowsMultipleSelection: YES,
  // delegate: 0x..., selection: [1, 2]>"
  std::string description() const;

 private:
  void markCell(platform::TableView* table, const PZGraphObjectRef& item, bool selected);
  void selectItem(const PZGraphObjectRef& item, platform::TableView* table);
  void deselectItem(const PZGraphObjectRef& item, platform::TableView* table);
  void reportSelectionChange();

  std::weak_ptr<PZGraphObjectSelectionChangedDelegate> delegate_;
  std::vector<PZGraphObjectRef> selection_;
  bool allowsMultiple_ = true;
  std::shared_ptr<PZGraphObjectTableDataSource> dataSource_;
};

}  // namespace fv
