/*
 * The picker's list screen opens the address book and sorts everyone with the collation by
 * sortKey. It then groups adjacent people of the same collation section into sections that hold
 * indices into the sorted list. Choosing a row goes to the picker, which asks its delegate and may
 * push a PersonViewController for that person. The card's question is routed back through the
 * picker, so a property tap asks the picker's delegate. A yes opens a mailto: or tel: URL. The
 * sorted people are copied into the picker so that people() reflects the list shown.
 */
#include "platform/ui/handoff/PeoplePicker.h"

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/IndexedCollation.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/Label.h"

namespace platform {

namespace {

// What the list sorts and sections a person by: the last name, else the
// first, else what stands for the name.
std::string sortKey(const Person& person) {
  // The last name is checked trimmed but used as stored, so Ann Lee sorts under "Lee Ann".
  if (!trimView(person.lastName).empty()) return person.lastName + " " + person.firstName;
  return displayNameOfPerson(person);
}

// What a property's default action opens.
std::optional<std::string> defaultActionUrl(PersonProperty property, const std::string& value) {
  // Every property other than Email takes the telephone path below.
  if (property == PersonProperty::Email) return "mailto:" + percentEscape(trim(value), "?#&");
  std::string digits;
  // Keeps digits and a '+' only before the first digit: "+1 (555) 010-2030" gives
  // "tel:+15550102030", and "555 +12" gives "tel:55512".
  for (char c : value)
    if ((c >= '0' && c <= '9') || (c == '+' && digits.empty())) digits += c;
  // A value without digits opens nothing.
  if (digits.empty()) return std::nullopt;
  return "tel:" + digits;
}

void performDefaultAction(PersonProperty property, const std::string& value) {
  if (auto url = defaultActionUrl(property, value)) Application::sharedApplication().openURL(*url);
}

}  // namespace

std::string displayNameOfPerson(const Person& person) {
  std::vector<std::string> parts;
  // Each name part is trimmed and empty parts are skipped, so blank middle names add no double
  // space.
  for (const auto* part : {&person.firstName, &person.middleName, &person.lastName})
    if (auto text = trim(*part); !text.empty()) parts.push_back(text);
  if (!parts.empty()) return join(parts, " ");
  // Addresses and numbers are returned untrimmed, as stored.
  if (!person.emails.empty()) return person.emails.front().value;
  if (!person.phones.empty()) return person.phones.front().value;
  return "No Name";
}

// --- The list

class PeoplePickerNavigationController::ListScreen : public TableViewController {
 public:
  // picker_ is weak, so taps after the picker is gone do nothing.
  explicit ListScreen(std::weak_ptr<PeoplePickerNavigationController> picker)
      : picker_(std::move(picker)), collation_(IndexedCollation::current()) {}

  void viewDidLoad() override {
    setTitle("Contacts");
    auto cancel = BarButtonItem::system(BarButtonSystemItem::Cancel);
    cancel->setTarget(std::static_pointer_cast<ListScreen>(shared_from_this()), &ListScreen::cancelPressed);
    navigationItem().setRightBarButtonItem(cancel);
    load();
  }
  std::string screenName() const override { return "PeoplePickerList"; }

  int numberOfSectionsInTableView(TableView&) override { return static_cast<int>(sections_.size()); }
  int numberOfRowsInSection(TableView&, int section) override {
    return static_cast<int>(sections_[static_cast<std::size_t>(section)].people.size());
  }
  std::optional<std::string> titleForHeaderInSection(TableView&, int section) override {
    return sections_[static_cast<std::size_t>(section)].title;
  }
  std::vector<std::string> sectionIndexTitlesForTableView(TableView&) override {
    // With nobody listed the side index is hidden.
    return people_.empty() ? std::vector<std::string>{} : collation_.sectionIndexTitles();
  }
  int sectionForSectionIndexTitle(TableView&, const std::string& title, int) override {
    // The sections shown are the letters that have people: the first at or after the title.
    const auto& titles = collation_.sectionTitles();
    // A title missing from the collation gives titles.size(), which matches no section and falls
    // through to the last one.
    const auto wanted = std::find(titles.begin(), titles.end(), title) - titles.begin();
    for (std::size_t s = 0; s < sections_.size(); ++s)
      if (sections_[s].collationSection >= wanted) return static_cast<int>(s);
    return static_cast<int>(sections_.size()) - 1;
  }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, const IndexPath& path) override {
    auto cell = table.dequeueReusableCell("Person");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Person");
    cell->textLabel()->setText(displayNameOfPerson(person(path)));
    return cell;
  }
  void didSelectRowAtIndexPath(TableView& table, const IndexPath& path) override {
    table.deselectRowAtIndexPath(path, true);
    if (auto picker = picker_.lock()) picker->personChosen(person(path));
  }

 private:
  struct Section {
    std::string title;
    int collationSection = 0;
    std::vector<std::size_t> people;  // into people_
  };
  const Person& person(const IndexPath& path) const {
    // A section holds indices into people_, so rows map to the sorted list without copying people.
    return people_[sections_[static_cast<std::size_t>(path.section)].people[static_cast<std::size_t>(path.row)]];
  }
  void cancelPressed() {
    if (auto picker = picker_.lock()) picker->cancelled();
  }
  void load() {
    auto book = AddressBook::open();
    if (!book) {
      const Error& error = book.error();
      // A refusal is expected and is not logged; any other error is logged and shown as
      // unreadable.
      const bool refused = error.domain() == kAddressBookErrorDomain && error.code() == kAddressBookNotPermitted;
      if (!refused) logf("People picker: the address book cannot be read: %@", error.localizedDescription());
      showMessage(refused ? "This app does not have access to your contacts.\nYou can enable access in Privacy Settings."
                          : "Contacts cannot be read.");
    } else {
      people_ = collation_.sorted(book->people(), sortKey);
      for (std::size_t i = 0; i < people_.size(); ++i) {
        const int section = collation_.sectionForText(sortKey(people_[i]));
        // Starts a new section whenever the collation section changes from the previous person's,
        // which relies on people_ already being sorted.
        if (sections_.empty() || sections_.back().collationSection != section)
          sections_.push_back(Section{collation_.sectionTitles()[static_cast<std::size_t>(section)], section, {}});
        sections_.back().people.push_back(i);
      }
      // "#" sorts where the collation puts its texts; it belongs last.
      std::stable_sort(sections_.begin(), sections_.end(),
                       [](const Section& a, const Section& b) { return a.collationSection < b.collationSection; });
      if (people_.empty()) showMessage("No Contacts");
    }
    // Runs on failure too, so the picker then reports an empty list.
    if (auto picker = picker_.lock()) picker->people_ = people_;
  }
  void showMessage(const std::string& text) {
    // The message sits in a 120-point table header with 20-point margins, widening with the table.
    auto label = std::make_shared<Label>(Rect{20, 0, tableView()->bounds().width() - 40, 120});
    label->setText(text);
    label->setNumberOfLines(0);
    label->setTextAlignment(TextAlignment::Center);
    label->setTextColor(Color::grey(0.45));
    label->setAutoresizingMask(kAutoresizingFlexibleWidth);
    auto header = std::make_shared<View>(Rect{0, 0, tableView()->bounds().width(), 120});
    header->addSubview(label);
    tableView()->setTableHeaderView(header);
  }

  std::weak_ptr<PeoplePickerNavigationController> picker_;
  IndexedCollation collation_;
  std::vector<Person> people_;
  std::vector<Section> sections_;
};

PeoplePickerNavigationController::PeoplePickerNavigationController() {
  checkMainThread("PeoplePickerNavigationController");
}

void PeoplePickerNavigationController::loadView() {
  NavigationController::loadView();
  // Pushes the list only onto an empty stack, so a repeated loadView does not stack a second list.
  if (viewControllers().empty())
    pushViewController(std::make_shared<ListScreen>(
                           std::static_pointer_cast<PeoplePickerNavigationController>(shared_from_this())),
                       false);
}

void PeoplePickerNavigationController::personChosen(const Person& person) {
  // Keeps the picker alive in case the delegate releases it during the callback.
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  // Without a delegate the card always opens.
  if (delegate && !delegate->shouldContinueAfterSelectingPerson(*this, person)) return;
  auto card = std::make_shared<PersonViewController>();
  card->setDisplayedPerson(person);
  // The card shows the picker's current displayed properties, read when the person is chosen.
  card->setDisplayedProperties(properties_);
  std::weak_ptr<PeoplePickerNavigationController> weak =
      std::static_pointer_cast<PeoplePickerNavigationController>(self);
  // Through the weak picker: once the picker is gone the answer is false and nothing opens.
  card->setDefaultActionQuestion([weak](const Person& p, PersonProperty property, int identifier) {
    auto picker = weak.lock();
    return picker && picker->propertyChosen(p, property, identifier);
  });
  pushViewController(card, true);
}

bool PeoplePickerNavigationController::propertyChosen(const Person& person, PersonProperty property, int identifier) {
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  // With no delegate, the default action is performed.
  return !delegate || delegate->shouldContinueAfterSelectingPerson(*this, person, property, identifier);
}

void PeoplePickerNavigationController::cancelled() {
  auto self = shared_from_this();
  // The picker does not pop or dismiss here; that is left to the delegate.
  if (auto delegate = delegate_.lock()) delegate->peoplePickerNavigationControllerDidCancel(*this);
}

// --- The card

PersonViewController::PersonViewController() : TableViewController(TableViewStyle::Grouped) {}

void PersonViewController::setDisplayedPerson(Person person) {
  person_ = std::move(person);
  setTitle(displayNameOfPerson(person_));
}

void PersonViewController::viewDidLoad() {
  // A 64-point header with the name in bold 22-point, inset 20 points on each side.
  auto header = std::make_shared<View>(Rect{0, 0, view()->bounds().width(), 64});
  auto name = std::make_shared<Label>(Rect{20, 16, view()->bounds().width() - 40, 32});
  name->setText(displayNameOfPerson(person_));
  name->setFont(Font::boldSystemFont(22));
  name->setAutoresizingMask(kAutoresizingFlexibleWidth);
  header->addSubview(name);
  tableView()->setTableHeaderView(header);
}

const std::vector<LabeledValue>& PersonViewController::values(int section) const {
  // Each section is one entry of properties_; any property other than Phone lists the e-mail
  // addresses.
  return properties_[static_cast<std::size_t>(section)] == PersonProperty::Phone ? person_.phones : person_.emails;
}

int PersonViewController::numberOfRowsInSection(TableView&, int section) {
  return static_cast<int>(values(section).size());
}

std::shared_ptr<TableViewCell> PersonViewController::cellForRowAtIndexPath(TableView& table, const IndexPath& path) {
  auto cell = table.dequeueReusableCell("Value");
  if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "Value");
  const auto& value = values(path.section)[static_cast<std::size_t>(path.row)];
  cell->textLabel()->setText(value.value);
  const bool phone = properties_[static_cast<std::size_t>(path.section)] == PersonProperty::Phone;
  // An unlabeled value is captioned by its kind.
  cell->detailTextLabel()->setText(value.label.empty() ? (phone ? "phone" : "e-mail") : value.label);
  return cell;
}

void PersonViewController::didSelectRowAtIndexPath(TableView& table, const IndexPath& path) {
  table.deselectRowAtIndexPath(path, true);
  const PersonProperty property = properties_[static_cast<std::size_t>(path.section)];
  // Copied before the question, so the action uses the chosen value even if the callback replaces
  // the displayed person.
  const std::string value = values(path.section)[static_cast<std::size_t>(path.row)].value;
  auto self = shared_from_this();
  bool perform = true;
  // A set question takes precedence, so the card's own delegate is not asked in the picker.
  if (ask_) {
    perform = ask_(person_, property, path.row);
  } else if (auto delegate = delegate_.lock()) {
    perform = delegate->shouldPerformDefaultActionForPerson(*this, person_, property, path.row);
  }
  // Both answers default to yes, so with neither a question nor a delegate the action runs.
  if (perform) performDefaultAction(property, value);
}

}  // namespace platform
