/*
 * Turns pages of graph objects into table sections and cells. Items accumulate in data_ through
 * appendGraphObjects. update() filters them through the controller delegate, groups them under a
 * key taken from the group field, sorts each group and the keys, and stores the result, which the
 * table callbacks then read through sectionTitles and itemsInSection. While more pages are
 * expected and a data-needed delegate exists, one extra row ends the last section and asks for the
 * next page when its cell is made. Pictures come through PZURLConnection, and downloads still
 * running stay in pending_ until they answer or are cancelled.
 */
#include "social/views/PZGraphObjectTableDataSource.h"

#include <algorithm>

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/device/Locale.h"
#include "platform/media/Image.h"
#include "social/base/PZUtility.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZURLConnection.h"
#include "social/views/PZGraphObjectTableCell.h"

namespace fv {

namespace {

// The text of an item's field, "" when it has none or it is no text.
std::string graphFieldText(const PZGraphObjectRef& item, const std::string& field) {
  // A null item, or a missing or non-string field, yields empty text, which then sorts and groups
  // as the empty string.
  const platform::Value value = item ? item->objectForKey(field) : platform::Value();
  return value.isString() ? value.asString().str() : std::string();
}

bool sortsBefore(const std::vector<PZGraphObjectSortKey>& keys, const PZGraphObjectRef& a,
                 const PZGraphObjectRef& b) {
  // The first key whose fields differ decides; an ascending key takes a negative comparison as
  // "before", a descending key a positive one.
  for (const auto& key : keys) {
    const auto order = platform::localizedCaseInsensitiveCompare(graphFieldText(a, key.field),
                                                                 graphFieldText(b, key.field));
    if (order == 0) continue;
    return key.ascending ? order < 0 : order > 0;
  }
  // Items equal on every key are not ordered, so the stable sort keeps their arrival order.
  return false;
}

}  // namespace

PZGraphObjectTableDataSource::PZGraphObjectTableDataSource() = default;

PZGraphObjectTableDataSource::~PZGraphObjectTableDataSource() {
  if (!pending_.empty()) {
    // The downloads hold no reference to the data source; they are stopped
    // here so that none answers into a freed one.
    platform::logf("PZConditionalLog: %@", "PZGraphObjectTableDataSource pending connection did not retain self");
    cancelPendingRequests();
  }
}

void PZGraphObjectTableDataSource::setUseCollation(bool use) {
  // Returns early when nothing changes, so turning collation on again keeps the collation taken
  // the first time.
  if (use == collation_.has_value()) return;
  if (use) {
    collation_ = platform::IndexedCollation::current();
  } else {
    collation_.reset();
  }
}

void PZGraphObjectTableDataSource::setSortingByFields(const std::vector<std::string>& fields, bool ascending) {
  std::vector<PZGraphObjectSortKey> keys;
  // Every field gets the same direction.
  for (const auto& field : fields) keys.push_back({field, ascending});
  sortKeys_ = std::move(keys);
}

void PZGraphObjectTableDataSource::setSortingBySingleField(const std::string& field, bool ascending) {
  setSortingByFields({field}, ascending);
}

std::string PZGraphObjectTableDataSource::fieldsForRequestIncluding(const std::set<std::string>& fields,
                                                                    const std::vector<std::string>& extra) const {
  // A set gives the named fields, but the extra ones and the group field may repeat them.
  std::vector<std::string> all(fields.begin(), fields.end());
  all.insert(all.end(), extra.begin(), extra.end());
  if (groupByField_) all.push_back(*groupByField_);
  // Ordering by lower case and then by raw text puts exactly equal names next to each other, so
  // unique drops the repeats while names that differ only in case both stay; "name" and "Id" with
  // the extra "id" give "Id,id,name".
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    const auto order = platform::toLowerAscii(a) <=> platform::toLowerAscii(b);
    return order != 0 ? order < 0 : a < b;
  });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return platform::join(all, ",");
}

void PZGraphObjectTableDataSource::prepareForNewRequest() {
  // The sections built by the last update stay, so the table keeps showing them until update runs
  // again.
  data_.clear();
  expectingMore_ = true;
}

void PZGraphObjectTableDataSource::clearGraphObjects() {
  indexKeys_.clear();
  indexMap_.clear();
  prepareForNewRequest();
}

void PZGraphObjectTableDataSource::appendGraphObjects(const std::optional<platform::Array>& items) {
  // Nullopt marks the last page; the items already held are kept.
  if (!items) {
    expectingMore_ = false;
    return;
  }
  for (const auto& member : *items) {
    // Members that the wrapper turns into null are skipped.
    if (auto object = PZGraphObject::graphObjectWrappingDictionary(member)) data_.push_back(std::move(object));
  }
}

std::string PZGraphObjectTableDataSource::indexKeyOfItem(const PZGraphObjectRef& item) const {
  // Without a group field the text is empty.
  const std::string text = groupByField_ ? graphFieldText(item, *groupByField_) : std::string();
  if (collation_) {
    const auto& titles = collation_->sectionTitles();
    const int section = collation_->sectionForText(text);
    // A section number outside the collation's titles gives the empty key.
    return section >= 0 && static_cast<std::size_t>(section) < titles.size() ? titles[section] : std::string();
  }
  // The first character (a whole UTF-8 sequence), upper-cased.
  const std::size_t length = std::max<std::size_t>(1, platform::utf8SequenceLength(text));
  return platform::toUpperAscii(text.substr(0, std::min(length, text.size())));
}

void PZGraphObjectTableDataSource::update() {
  auto controller = controllerDelegate();
  std::vector<std::string> keys;
  std::map<std::string, std::vector<PZGraphObjectRef>> map;
  std::size_t kept = 0;
  for (const auto& item : data_) {
    // Filtering needs a controller; without one every item is kept.
    if (controller && !controller->filterIncludesItem(*this, item)) continue;
    const std::string key = indexKeyOfItem(item);
    // keys records each key once, in the order its first item arrived.
    auto [slot, added] = map.try_emplace(key);
    if (added) keys.push_back(key);
    slot->second.push_back(item);
    ++kept;
  }
  if (!sortKeys_.empty()) {
    for (auto& [key, items] : map) {
      std::stable_sort(items.begin(), items.end(),
                       [this](const PZGraphObjectRef& a, const PZGraphObjectRef& b) { return sortsBefore(sortKeys_, a, b); });
    }
  }
  // With collation the section order comes from the collation's titles, so keys stays in arrival
  // order.
  if (!collation_) {
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
      return platform::localizedCaseInsensitiveCompare(a, b) < 0;
    });
  }
  // Only kept items count: six kept items turn on headers and the index, five do not, however many
  // were fetched.
  showSections_ = kept > kMaxItemsWithoutSections;
  indexKeys_ = std::move(keys);
  indexMap_ = std::move(map);
}

std::vector<std::string> PZGraphObjectTableDataSource::sectionTitles() const {
  // With collation there is one section per collation title, including titles with no items.
  return collation_ ? collation_->sectionTitles() : indexKeys_;
}

const std::vector<PZGraphObjectRef>* PZGraphObjectTableDataSource::itemsInSection(int section) const {
  const auto titles = sectionTitles();
  // Out-of-range sections, and sections whose title has no items, give null.
  if (section < 0 || static_cast<std::size_t>(section) >= titles.size()) return nullptr;
  auto found = indexMap_.find(titles[section]);
  return found == indexMap_.end() ? nullptr : &found->second;
}

PZGraphObjectRef PZGraphObjectTableDataSource::itemAtIndexPath(const platform::IndexPath& path) const {
  const auto* items = itemsInSection(path.section);
  // The load-more row is one past the last item, so it gives null here.
  if (!items || path.row < 0 || static_cast<std::size_t>(path.row) >= items->size()) return nullptr;
  return (*items)[path.row];
}

std::optional<platform::IndexPath> PZGraphObjectTableDataSource::indexPathForItem(const PZGraphObjectRef& item) const {
  if (!item) return std::nullopt;
  // The key is recomputed from the item, so an item is looked up in the section its current field
  // text picks.
  const std::string key = indexKeyOfItem(item);
  const auto titles = sectionTitles();
  const auto title = std::find(titles.begin(), titles.end(), key);
  auto items = indexMap_.find(key);
  if (title == titles.end() || items == indexMap_.end()) return std::nullopt;
  for (std::size_t row = 0; row < items->second.size(); ++row) {
    // Rows match by graph object id, so a different object with the same id is found as well.
    if (PZGraphObject::isGraphObjectID(items->second[row], item)) {
      return platform::IndexPath{static_cast<int>(title - titles.begin()), static_cast<int>(row)};
    }
  }
  return std::nullopt;
}

bool PZGraphObjectTableDataSource::isLoadMoreRow(const platform::TableView&,
                                                 const platform::IndexPath& path) const {
  if (!expectingMore_ || !dataNeededDelegate()) return false;
  // Same count as numberOfSectionsInTableView, so an empty table still has section 0 for this row.
  const int sections = std::max<int>(1, static_cast<int>(sectionTitles().size()));
  if (path.section != sections - 1) return false;
  const auto* items = itemsInSection(path.section);
  // The row just past the last item: with three items in the last section it is row 3; a section
  // without items counts as zero.
  return path.row == static_cast<int>(items ? items->size() : 0);
}

void PZGraphObjectTableDataSource::bindTableView(platform::TableView& table) {
  // Handed a weak reference, which is empty unless this data source is owned by a shared_ptr.
  table.setDataSource(weak_from_this());
  table.setRowHeight(kRowHeight);
}

void PZGraphObjectTableDataSource::cancelPendingRequests() {
  // The loop runs over a local set, so a cancel that removes its connection from pending_ cannot
  // disturb it.
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& connection : pending) connection->cancel();
}

int PZGraphObjectTableDataSource::numberOfSectionsInTableView(platform::TableView&) {
  // A table needs a section for the load-more row even while empty.
  return std::max<int>(1, static_cast<int>(sectionTitles().size()));
}

int PZGraphObjectTableDataSource::numberOfRowsInSection(platform::TableView& table, int section) {
  const auto* items = itemsInSection(section);
  int rows = items ? static_cast<int>(items->size()) : 0;
  // One more row for the load-more cell in the last section, under the same conditions as
  // isLoadMoreRow.
  if (expectingMore_ && dataNeededDelegate() && section == numberOfSectionsInTableView(table) - 1) ++rows;
  return rows;
}

std::optional<std::string> PZGraphObjectTableDataSource::titleForHeaderInSection(platform::TableView&, int section) {
  const auto* items = itemsInSection(section);
  // No header while sections are off, and none for a section without items, such as an empty
  // collation title.
  if (!showSections_ || !items || items->empty()) return std::nullopt;
  return sectionTitles()[section];
}

std::vector<std::string> PZGraphObjectTableDataSource::sectionIndexTitlesForTableView(platform::TableView&) {
  if (!showSections_) return {};
  if (collation_) return collation_->sectionIndexTitles();
  // A single key gives no index.
  return indexKeys_.size() > 1 ? indexKeys_ : std::vector<std::string>{};
}

int PZGraphObjectTableDataSource::sectionForSectionIndexTitle(platform::TableView&, const std::string&, int index) {
  // Without collation the index titles are indexKeys_, which are also the section titles, so index
  // and section numbers coincide.
  return collation_ ? collation_->sectionForSectionIndexTitleAtIndex(index) : index;
}

bool PZGraphObjectTableDataSource::selectionIncludes(const PZGraphObjectRef& item) {
  auto delegate = selectionDelegate();
  return delegate && delegate->selectionIncludesItem(*this, item);
}

std::shared_ptr<platform::TableViewCell> PZGraphObjectTableDataSource::cellForRowAtIndexPath(
    platform::TableView& table, const platform::IndexPath& path) {
  // A dequeued cell of another class is dropped and a new one is made.
  auto cell = std::dynamic_pointer_cast<PZGraphObjectTableCell>(table.dequeueReusableCell(kCellReuseIdentifier));
  if (!cell) {
    cell = std::make_shared<PZGraphObjectTableCell>(kCellReuseIdentifier);
    cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  }
  // A reused cell may still show an earlier row, so every setting is reset before the row is
  // filled or left empty.
  const auto clear = [&] {
    cell->setPicture(nullptr);
    cell->setSubtitle(std::nullopt);
    cell->setTitle(std::nullopt);
    cell->setTitleSuffix(std::nullopt);
    cell->setAccessoryType(platform::TableViewCellAccessoryType::None);
    cell->setSelected(false);
  };

  if (isLoadMoreRow(table, path)) {
    clear();
    // The spinner shows, and the next page is asked for, each time this row's cell is made.
    cell->startAnimatingActivityIndicator();
    if (auto needs = dataNeededDelegate()) needs->graphObjectTableDataSourceNeedsData(*this, path);
    return cell;
  }
  // Stops any spinner left from a load-more use of this cell.
  cell->stopAnimatingActivityIndicator();
  const PZGraphObjectRef item = itemAtIndexPath(path);
  auto controller = controllerDelegate();
  // A row out of range, or no controller, gives an empty row.
  if (!item || !controller) {
    clear();
    return cell;
  }

  cell->setPicture(picturesEnabled_ ? imageForItem(table, item) : nullptr);
  cell->setTitleSuffix(titleSuffixEnabled_ ? controller->titleSuffixOfItem(*this, item) : std::nullopt);
  cell->setSubtitle(subtitleEnabled_ ? controller->subtitleOfItem(*this, item) : std::nullopt);
  cell->setTitle(controller->titleOfItem(*this, item));
  const bool selected = selectionIncludes(item);
  cell->setAccessoryType(selected ? platform::TableViewCellAccessoryType::Checkmark
                                  : platform::TableViewCellAccessoryType::None);
  cell->setSelected(selected);
  // Called last so the controller can change anything set above.
  controller->customizeTableCell(*this, *cell);
  return cell;
}

std::shared_ptr<const platform::Image> PZGraphObjectTableDataSource::imageForItem(platform::TableView& table,
                                                                                   const PZGraphObjectRef& item) {
  auto controller = controllerDelegate();
  // No controller, no URL or text that does not parse gives the default picture without a
  // download.
  const auto text = controller ? controller->pictureUrlOfItem(*this, item) : std::nullopt;
  const auto url = text ? platform::Url::parse(*text) : std::nullopt;
  if (!url) return defaultPicture_;

  // Shared between this call and the callback: starting says whether the callback runs inside
  // create(), finished whether it has run, and image holds what it decoded.
  struct Lookup {
    bool starting = true;  // the cache answers inside create()
    bool finished = false;
    std::shared_ptr<const platform::Image> image;
  };
  auto lookup = std::make_shared<Lookup>();
  std::weak_ptr<PZGraphObjectTableDataSource> weakSelf = weak_from_this();
  std::weak_ptr<platform::View> weakTable = table.weak_from_this();
  auto connection = PZURLConnection::create(
      *url, [weakSelf, weakTable, item, lookup](PZURLConnection& self, const std::optional<platform::Error>& error,
                                                const std::optional<platform::HttpResponse>&,
                                                const PZURLConnection::Body& data) {
        // Set before anything else, so an answer that fails inside create() still keeps the
        // connection out of pending_.
        lookup->finished = true;
        auto source = weakSelf.lock();
        if (!source) return;
        // The connection is found by address and dropped whether or not the download worked.
        std::erase_if(source->pending_, [&](const auto& pending) { return pending.get() == &self; });
        if (error || !data) return;  // the default picture stays
        auto decoded = platform::Image::fromData(*data);
        if (!decoded) return;
        lookup->image = std::make_shared<const platform::Image>(std::move(*decoded));
        if (lookup->starting) return;  // the cell being made takes it
        auto table = std::dynamic_pointer_cast<platform::TableView>(weakTable.lock());
        // Without the table, or when the item is not shown, nothing is set.
        auto path = table ? source->indexPathForItem(item) : std::nullopt;
        if (!path) return;
        // A cell of another class, or no cell, leaves the picture unset.
        if (auto cell = std::dynamic_pointer_cast<PZGraphObjectTableCell>(table->cellForRowAtIndexPath(*path))) {
          cell->setPicture(lookup->image);
        }
      });
  // From here on an answer comes later and must be put into the cell itself.
  lookup->starting = false;
  if (lookup->image) return lookup->image;
  // Only a connection that has not already answered is kept.
  if (connection && !lookup->finished) pending_.insert(std::move(connection));
  return defaultPicture_;
}

}  // namespace fv
