#pragma once
// TableViewController is a screen whose view is a table, with itself as
// the table's data source and delegate. The table loads its data the first
// time the screen appears, and a selected row is deselected whenever the
// screen appears again (clearsSelectionOnViewWillAppear). Subclasses
// answer the data source's questions and call the base class's
// viewWillAppear. Main thread only.

#include <memory>

#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/tables/TableView.h"

namespace platform {

class TableViewController : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  explicit TableViewController(TableViewStyle style = TableViewStyle::Plain, std::string nibName = {});

  std::shared_ptr<TableView> tableView();
  bool clearsSelectionOnViewWillAppear() const { return clearsSelection_; }
  void setClearsSelectionOnViewWillAppear(bool clears) { clearsSelection_ = clears; }

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void setEditing(bool editing, bool animated) override;

  // No rows unless a subclass says otherwise.
  int numberOfRowsInSection(TableView&, int) override { return 0; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, const IndexPath&) override;

 private:
  TableViewStyle style_;
  bool clearsSelection_ = true;
  bool loadedOnce_ = false;
};

}  // namespace platform
