#pragma once
// PZGraphObjectTableDataSource feeds a table with graph objects (friends,
// places) as they arrive page by page: it groups them into sections by one
// field (its first letter, or the language's alphabetic index), sorts each
// section, leaves out what the controller filters, shows headers and the
// index only past five kept items, adds a load-more row while more pages may
// follow, and loads each row's picture through the client's cached URL
// connection.
//
// Main thread only. Easy to get wrong: the table only changes on update()
// (appending items changes nothing on screen by itself); the delegates are
// held weakly; a picture already in the disk cache is answered inside the
// lookup, others arrive later and are put into the row's cell only while
// that row is on screen.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/ui/drawing/IndexedCollation.h"
#include "platform/ui/tables/TableView.h"

namespace platform {
class Image;
}

namespace fv {

class PZGraphObject;
class PZGraphObjectTableCell;
class PZGraphObjectTableDataSource;
class PZURLConnection;

using PZGraphObjectRef = std::shared_ptr<PZGraphObject>;

// What the screen that owns the table says about each item. Everything but
// the title has a default that stands for "not answered".
class PZGraphObjectViewControllerDelegate {
 public:
  virtual ~PZGraphObjectViewControllerDelegate() = default;
  virtual std::string titleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) = 0;
  virtual std::optional<std::string> titleSuffixOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef&) {
    return std::nullopt;
  }
  virtual std::optional<std::string> subtitleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef&) {
    return std::nullopt;
  }
  virtual std::optional<std::string> pictureUrlOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef&) {
    return std::nullopt;
  }
  // Every item is shown unless this says otherwise.
  virtual bool filterIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef&) { return true; }
  virtual void customizeTableCell(PZGraphObjectTableDataSource&, PZGraphObjectTableCell&) {}
};

class PZGraphObjectSelectionQueryDelegate {
 public:
  virtual ~PZGraphObjectSelectionQueryDelegate() = default;
  virtual bool selectionIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) = 0;
};

// Asked for the next page when the load-more row comes on screen.
class PZGraphObjectDataSourceDataNeededDelegate {
 public:
  virtual ~PZGraphObjectDataSourceDataNeededDelegate() = default;
  virtual void graphObjectTableDataSourceNeedsData(PZGraphObjectTableDataSource&,
                                                   const platform::IndexPath& triggeredBy) = 0;
};

// One key of the sort order within a section: a field compared as the
// user's language sorts, without regard to case.
struct PZGraphObjectSortKey {
  std::string field;
  bool ascending = true;
};

class PZGraphObjectTableDataSource : public platform::TableViewDataSource,
                                     public std::enable_shared_from_this<PZGraphObjectTableDataSource> {
 public:
  // The cells' reuse identifier and the rows' height.
  static constexpr const char* kCellReuseIdentifier = "pzTableCell";
  static constexpr double kRowHeight = 43;
  // Past this many kept items the table shows headers and the index.
  static constexpr std::size_t kMaxItemsWithoutSections = 5;

  PZGraphObjectTableDataSource();
  ~PZGraphObjectTableDataSource() override;
  PZGraphObjectTableDataSource(const PZGraphObjectTableDataSource&) = delete;
  PZGraphObjectTableDataSource& operator=(const PZGraphObjectTableDataSource&) = delete;

  // --- Settings.
  const std::shared_ptr<const platform::Image>& defaultPicture() const { return defaultPicture_; }
  void setDefaultPicture(std::shared_ptr<const platform::Image> picture) { defaultPicture_ = std::move(picture); }
  std::shared_ptr<PZGraphObjectViewControllerDelegate> controllerDelegate() const { return controllerDelegate_.lock(); }
  void setControllerDelegate(std::weak_ptr<PZGraphObjectViewControllerDelegate> d) { controllerDelegate_ = std::move(d); }
  std::shared_ptr<PZGraphObjectSelectionQueryDelegate> selectionDelegate() const { return selectionDelegate_.lock(); }
  void setSelectionDelegate(std::weak_ptr<PZGraphObjectSelectionQueryDelegate> d) { selectionDelegate_ = std::move(d); }
  std::shared_ptr<PZGraphObjectDataSourceDataNeededDelegate> dataNeededDelegate() const {
    return dataNeededDelegate_.lock();
  }
  void setDataNeededDelegate(std::weak_ptr<PZGraphObjectDataSourceDataNeededDelegate> d) {
    dataNeededDelegate_ = std::move(d);
  }
  const std::optional<std::string>& groupByField() const { return groupByField_; }
  void setGroupByField(std::optional<std::string> field) { groupByField_ = std::move(field); }
  bool useCollation() const { return collation_.has_value(); }
  // Turning it on takes the collation of the user's language as it is now.
  void setUseCollation(bool use);
  const std::optional<platform::IndexedCollation>& collation() const { return collation_; }
  bool itemTitleSuffixEnabled() const { return titleSuffixEnabled_; }
  void setItemTitleSuffixEnabled(bool on) { titleSuffixEnabled_ = on; }
  bool itemPicturesEnabled() const { return picturesEnabled_; }
  void setItemPicturesEnabled(bool on) { picturesEnabled_ = on; }
  bool itemSubtitleEnabled() const { return subtitleEnabled_; }
  void setItemSubtitleEnabled(bool on) { subtitleEnabled_ = on; }
  const std::vector<PZGraphObjectSortKey>& sortDescriptors() const { return sortKeys_; }
  void setSortDescriptors(std::vector<PZGraphObjectSortKey> keys) { sortKeys_ = std::move(keys); }
  void setSortingByFields(const std::vector<std::string>& fields, bool ascending);
  void setSortingBySingleField(const std::string& field, bool ascending);

  // The "fields" parameter of a request for these items: the given names,
  // the extra ones and the group field, each once, sorted without regard
  // to case, joined by ",".
  std::string fieldsForRequestIncluding(const std::set<std::string>& fields,
                                        const std::vector<std::string>& extra = {}) const;

  // --- The items.
  const std::vector<PZGraphObjectRef>& data() const { return data_; }
  bool hasGraphObjects() const { return !data_.empty(); }
  bool expectingMoreGraphObjects() const { return expectingMore_; }
  // Forgets the items (not the sections shown) and expects more again.
  void prepareForNewRequest();
  // Forgets the items and the sections.
  void clearGraphObjects();
  // Adds a page's items after those there are; nullopt says no more pages
  // will come. Members that are not objects are left out.
  void appendGraphObjects(const std::optional<platform::Array>& items);
  // Rebuilds the sections from the items (filter, grouping, sorting).
  void update();

  // --- Sections as built by the last update.
  const std::vector<std::string>& indexKeys() const { return indexKeys_; }
  bool showSections() const { return showSections_; }
  // The section key of an item.
  std::string indexKeyOfItem(const PZGraphObjectRef& item) const;
  // Null for a section or row out of range (and for the load-more row).
  PZGraphObjectRef itemAtIndexPath(const platform::IndexPath& path) const;
  // Where an object with the item's id is shown.
  std::optional<platform::IndexPath> indexPathForItem(const PZGraphObjectRef& item) const;
  bool isLoadMoreRow(const platform::TableView& table, const platform::IndexPath& path) const;

  // --- The table.
  // Becomes the table's data source; rows 43 points high.
  void bindTableView(platform::TableView& table);
  // Stops every picture download.
  void cancelPendingRequests();
  std::size_t pendingPictureCount() const { return pending_.size(); }

  int numberOfSectionsInTableView(platform::TableView&) override;
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::vector<std::string> sectionIndexTitlesForTableView(platform::TableView&) override;
  int sectionForSectionIndexTitle(platform::TableView&, const std::string& title, int index) override;
  bool canEditRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override { return false; }
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;

 private:
  // The section titles in table order.
  std::vector<std::string> sectionTitles() const;
  const std::vector<PZGraphObjectRef>* itemsInSection(int section) const;
  bool selectionIncludes(const PZGraphObjectRef& item);
  // The item's picture now: a cached one, else the default while its
  // download runs.
  std::shared_ptr<const platform::Image> imageForItem(platform::TableView& table, const PZGraphObjectRef& item);

  std::shared_ptr<const platform::Image> defaultPicture_;
  std::weak_ptr<PZGraphObjectViewControllerDelegate> controllerDelegate_;
  std::weak_ptr<PZGraphObjectSelectionQueryDelegate> selectionDelegate_;
  std::weak_ptr<PZGraphObjectDataSourceDataNeededDelegate> dataNeededDelegate_;
  std::optional<std::string> groupByField_;
  std::optional<platform::IndexedCollation> collation_;
  bool titleSuffixEnabled_ = false;
  bool picturesEnabled_ = false;
  bool subtitleEnabled_ = false;
  std::vector<PZGraphObjectSortKey> sortKeys_;

  std::vector<PZGraphObjectRef> data_;
  bool expectingMore_ = true;
  std::vector<std::string> indexKeys_;
  std::map<std::string, std::vector<PZGraphObjectRef>> indexMap_;
  bool showSections_ = false;
  std::set<std::shared_ptr<PZURLConnection>> pending_;
};

}  // namespace fv
