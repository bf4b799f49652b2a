#pragma once
// PeoplePickerNavigationController lets the user choose a person from the
// address book (see platform/media/AddressBook.h): a list of everyone,
// sorted and sectioned by name as the user's language sorts them, with an
// index down the side and Cancel on the bar. Choosing a person asks the
// delegate (held weakly) whether to go on; when it says yes the person's
// card opens with their displayed properties (phone numbers and e-mail
// addresses unless set otherwise), and choosing one of those asks again,
// yes performing its default action (a call or a mail, handed to
// Application::openURL). Cancel tells the delegate, which dismisses the
// picker: the picker never dismisses itself.
//
// PersonViewController is the person card alone; its delegate decides
// about each property's default action.
//
// With access to the address book refused, the list shows nobody and says
// so; nobody's data is read. An address book that cannot be read shows
// nobody either and says that. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/AddressBook.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableViewController.h"

namespace platform {

class PeoplePickerNavigationController;
class PersonViewController;

// The properties a card shows, with the platform's numbers.
enum class PersonProperty { Phone = 3, Email = 4 };

// "Ann Lee": first, middle and last names as shown; the first e-mail
// address or phone number, else "No Name", for a person without one.
std::string displayNameOfPerson(const Person& person);

class PeoplePickerNavigationControllerDelegate {
 public:
  virtual ~PeoplePickerNavigationControllerDelegate() = default;
  // A person was chosen; true opens their card.
  virtual bool shouldContinueAfterSelectingPerson(PeoplePickerNavigationController&, const Person&) { return true; }
  // A property on the card was chosen (`identifier`: its index among the
  // person's values of that property); true performs its default action.
  virtual bool shouldContinueAfterSelectingPerson(PeoplePickerNavigationController&, const Person&, PersonProperty,
                                                  int /*identifier*/) {
    return true;
  }
  virtual void peoplePickerNavigationControllerDidCancel(PeoplePickerNavigationController&) {}
};

class PeoplePickerNavigationController : public NavigationController {
 public:
  PeoplePickerNavigationController();

  void setPeoplePickerDelegate(std::weak_ptr<PeoplePickerNavigationControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  const std::vector<PersonProperty>& displayedProperties() const { return properties_; }
  void setDisplayedProperties(std::vector<PersonProperty> properties) { properties_ = std::move(properties); }
  // The people listed, in the order shown (read when the picker loads).
  const std::vector<Person>& people() const { return people_; }

  void loadView() override;
  std::string screenName() const override { return "PeoplePickerNavigationController"; }

 private:
  class ListScreen;
  friend class ListScreen;
  void personChosen(const Person& person);
  bool propertyChosen(const Person& person, PersonProperty property, int identifier);
  void cancelled();

  std::weak_ptr<PeoplePickerNavigationControllerDelegate> delegate_;
  std::vector<PersonProperty> properties_{PersonProperty::Phone, PersonProperty::Email};
  std::vector<Person> people_;
};

class PersonViewControllerDelegate {
 public:
  virtual ~PersonViewControllerDelegate() = default;
  // True performs the property's default action.
  virtual bool shouldPerformDefaultActionForPerson(PersonViewController&, const Person&, PersonProperty,
                                                   int /*identifier*/) {
    return true;
  }
};

class PersonViewController : public TableViewController {
 public:
  PersonViewController();

  const Person& displayedPerson() const { return person_; }
  void setDisplayedPerson(Person person);
  void setDisplayedProperties(std::vector<PersonProperty> properties) { properties_ = std::move(properties); }
  void setPersonViewDelegate(std::weak_ptr<PersonViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  // Asked instead of the delegate (the picker's card asks its own delegate).
  void setDefaultActionQuestion(std::function<bool(const Person&, PersonProperty, int)> ask) { ask_ = std::move(ask); }

  void viewDidLoad() override;
  int numberOfSectionsInTableView(TableView&) override { return static_cast<int>(properties_.size()); }
  int numberOfRowsInSection(TableView&, int section) override;
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, const IndexPath&) override;
  void didSelectRowAtIndexPath(TableView&, const IndexPath&) override;
  std::string screenName() const override { return "PersonViewController"; }

 private:
  const std::vector<LabeledValue>& values(int section) const;

  Person person_;
  std::vector<PersonProperty> properties_{PersonProperty::Phone, PersonProperty::Email};
  std::weak_ptr<PersonViewControllerDelegate> delegate_;
  std::function<bool(const Person&, PersonProperty, int)> ask_;
};

}  // namespace platform
