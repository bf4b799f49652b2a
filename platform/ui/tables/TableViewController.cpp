/*
 * Makes a full-screen table the controller's view, with the controller as its data source and
 * delegate. It reloads the table on the first appearance only and clears any selection on each
 * appearance.
 */
#include "platform/ui/tables/TableViewController.h"

namespace platform {

TableViewController::TableViewController(TableViewStyle style, std::string nibName)
    : ViewController(std::move(nibName)), style_(style) {}

std::shared_ptr<TableView> TableViewController::tableView() {
  // The cast relies on the view being the table that loadView set.
  return std::static_pointer_cast<TableView>(view());
}

void TableViewController::loadView() {
  auto table = std::make_shared<TableView>(Screen::main().bounds(), style_);
  // The table holds both roles weakly, so the controller must be owned by a shared_ptr for
  // shared_from_this to work.
  auto self = std::static_pointer_cast<TableViewController>(shared_from_this());
  table->setDataSource(std::static_pointer_cast<TableViewDataSource>(self));
  table->setDelegate(std::static_pointer_cast<TableViewDelegate>(self));
  setView(table);
}

void TableViewController::viewWillAppear(bool animated) {
  auto table = tableView();
  // Later appearances do not reload; a subclass must reload or update the table when its data
  // changes.
  if (!loadedOnce_) {
    loadedOnce_ = true;
    table->reloadData();
  }
  if (clearsSelection_)
    if (auto selected = table->indexPathForSelectedRow()) table->deselectRowAtIndexPath(*selected, animated);
}

void TableViewController::setEditing(bool editing, bool animated) {
  ViewController::setEditing(editing, animated);
  // Keeps the table's editing state in step with the controller's.
  tableView()->setEditing(editing, animated);
}

std::shared_ptr<TableViewCell> TableViewController::cellForRowAtIndexPath(TableView&, const IndexPath&) {
  // A blank default-style cell, for subclasses to replace.
  return std::make_shared<TableViewCell>();
}

}  // namespace platform
