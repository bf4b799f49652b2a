/*
 * Drives a one-screen app through UiDriver to check the preview and open-in behaviour of
 * DocumentInteractionController end to end. BoxScreen is both the presenting screen and the
 * delegate, and it records every callback in order so each test can compare the sequence. Each
 * test gets its own fixture: a fixed clock, a temporary sandbox that holds the test files, and a
 * freshly launched app. The application registry is static, so the fixture empties it afterwards.
 */
#include "platform/ui/handoff/DocumentInteractionController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/media/Image.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/InputMapper.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using fvtest::succeeded;

// A received-files screen: it previews and hands on files, and writes down
// what the controller tells it.
struct BoxScreen : ViewController, DocumentInteractionControllerDelegate {
  // Callback names in the order they arrived; tests clear it between rounds and compare it whole.
  std::vector<std::string> log;
  bool namesItself = true;
  std::shared_ptr<ViewController> viewControllerForPreview(DocumentInteractionController&) override {
    // Returning nullptr here is how a test takes away the screen to present from, which makes the
    // controller refuse the preview.
    return namesItself ? shared_from_this() : nullptr;
  }
  void willBeginPreview(DocumentInteractionController&) override { log.push_back("will preview"); }
  void didEndPreview(DocumentInteractionController&) override { log.push_back("preview ended"); }
  void willPresentOpenInMenu(DocumentInteractionController&) override { log.push_back("menu"); }
  void didDismissOpenInMenu(DocumentInteractionController&) override { log.push_back("menu gone"); }
  void willBeginSendingToApplication(DocumentInteractionController&, const std::string& app) override {
    log.push_back("sending to " + app);
  }
  void didEndSendingToApplication(DocumentInteractionController&, const std::string& app) override {
    log.push_back("sent to " + app);
  }
};

using BoxApp = fvtest::SingleScreenApp<BoxScreen>;

class DocumentTest : public ::testing::Test {
 protected:
  // Runs after all members below are initialised, so the driver and the app already exist.
  DocumentTest() { EXPECT_TRUE(driver->launch(app)); }
  ~DocumentTest() override {
    // The registry is process-wide, so it is emptied here; otherwise a later test would start with
    // this test's applications.
    driver.reset();
    DocumentInteractionController::clearApplications();
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = sandbox.sandbox().documentsDirectory() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::shared_ptr<DocumentInteractionController> controllerFor(const std::string& path) {
    auto controller = DocumentInteractionController::forUrl(Url::fileUrl(path));
    // The app owns the screen; the controller keeps only a weak reference to it.
    controller->setDelegate(app->screen);
    return controller;
  }
  std::string picture() {
    // A 600 by 400 picture, which is why the preview is expected to print "image 600x400".
    auto bitmap = *Bitmap::create(600, 400);
    bitmap.fill(Rgba{40, 110, 200, 255});
    bitmap.fillRect(0, 250, 600, 150, Rgba{60, 160, 70, 255});
    bitmap.fillRect(420, 40, 90, 90, Rgba{250, 210, 40, 255});
    const std::string path = sandbox.sandbox().documentsDirectory() + "/holiday.png";
    const auto png = Image(bitmap).pngData();
    // Stored as PNG bytes under the name holiday.png, which also becomes the preview's title.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    return path;
  }

  // A clock that stands still at one instant, installed through useClock for the fixture's
  // lifetime.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));
  ScopedClock useClock{clock};
  // Declared before the driver and the app, so it is destroyed after them.
  ScopedTemporarySandbox sandbox;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<BoxApp> app = std::make_shared<BoxApp>();
};

TEST_F(DocumentTest, APictureIsPreviewedUntilDoneAndTheControllerLivesThatLong) {
  auto controller = controllerFor(picture());
  // Watches the controller's lifetime without keeping it alive.
  std::weak_ptr<DocumentInteractionController> weak = controller;
  EXPECT_EQ(controller->previewKind(), DocumentPreviewKind::Picture);
  ASSERT_TRUE(controller->presentPreviewAnimated(true));
  // Drops the test's only reference. From here on, only the shown preview can keep the controller
  // alive.
  controller.reset();  // shown, it keeps itself
  driver->settle();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(driver->topScreen()->screenName(), "DocumentPreview");
  const std::string text = driver->printScreen();
  // The file name is the title, with a Done button in the bar.
  EXPECT_NE(text.find("navigation bar: \"holiday.png\" [Done]\n"), std::string::npos);
  EXPECT_NE(text.find("image 600x400"), std::string::npos);
  // Saves the rendered screen as a sample image.
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("preview-picture.png").string())));
  ASSERT_TRUE(succeeded(driver->tap("Done")));
  // Exactly one begin and one end callback, in that order.
  EXPECT_EQ(app->screen->log, (std::vector<std::string>{"will preview", "preview ended"}));
  EXPECT_EQ(driver->topScreen(), app->screen);
  // Once the preview is gone, nothing holds the controller any more.
  EXPECT_TRUE(weak.expired());
}

TEST_F(DocumentTest, WhatThePreviewCannotShowIsRefused) {
  struct Case {
    std::string what;
    std::shared_ptr<DocumentInteractionController> controller;
  } cases[] = {
      {"a type it does not know", controllerFor(file("data.bin", "\x01\x02"))},
      {"an archive", controllerFor(file("photos.zip", "PK"))},
      {"no name to go by", controllerFor(file("README", "text"))},
      {"a missing file", controllerFor(sandbox.sandbox().documentsDirectory() + "/gone.txt")},
      {"a folder", controllerFor(sandbox.sandbox().documentsDirectory())},
      {"not a file", DocumentInteractionController::forUrl(*Url::parse("https://fv.example.com/a.txt"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case was built without controllerFor, so every delegate is set here instead.
    c.controller->setDelegate(app->screen);
    EXPECT_FALSE(c.controller->presentPreviewAnimated(true));
  }
  // Without a screen to present from.
  app->screen->namesItself = false;
  // A text file that would otherwise be shown; it is refused only because no screen is named.
  EXPECT_FALSE(controllerFor(file("notes.txt", "hello"))->presentPreviewAnimated(true));
  driver->settle();
  EXPECT_EQ(driver->topScreen(), app->screen);
  // A refused preview sends no callbacks at all, not even will-begin.
  EXPECT_TRUE(app->screen->log.empty());
}

TEST_F(DocumentTest, TextShowsItsFirstLinesAndOtherKindsTheirNameAndSize) {
  std::string big;
  // Ten thousand lines of 29 to 32 bytes make 318,890 bytes in all. The first 200 lines are only
  // 6,090 bytes, so the line cap, not the 64 KiB cap, decides what is shown.
  for (int i = 0; i < 10000; ++i) big += "line " + std::to_string(i) + " of the received notes\n";
  auto text = controllerFor(file("notes.txt", big));
  ASSERT_TRUE(text->presentPreviewAnimated(false));
  driver->settle();
  std::shared_ptr<TextView> shown;
  // Keeps the last TextView found among the preview's subviews.
  for (const auto& v : driver->topScreen()->view()->subviews())
    if (auto t = std::dynamic_pointer_cast<TextView>(v)) shown = t;
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::count(shown->text().begin(), shown->text().end(), '\n'), 199);
  // rfind with start position 0 is a starts-with test: the shown text begins at the file's first
  // line.
  EXPECT_EQ(shown->text().rfind("line 0 of", 0), 0u);
  // The preview is read-only.
  EXPECT_FALSE(shown->isEditable());
  ASSERT_TRUE(succeeded(driver->tap("Done")));

  // The content is not a real PDF, so the kind is taken from the extension. 3000 bytes print as
  // "3.0 kB", which shows the size is counted in thousands, not in 1024s.
  auto pdf = controllerFor(file("slides.pdf", std::string(3000, 'x')));
  ASSERT_TRUE(pdf->presentPreviewAnimated(false));
  driver->settle();
  EXPECT_NE(driver->printScreen().find("label \"slides.pdf\"\n  label \"PDF document - 3.0 kB\"\n"), std::string::npos);
  ASSERT_TRUE(succeeded(driver->tap("Done")));

  // A picture that does not decode shows as a file, not as a crash.
  auto broken = controllerFor(file("broken.jpg", "\xff\xd8\xff\xe0 not really a JPEG"));
  // Four header bytes plus 18 characters make the 22 bytes shown. Decoding fails, so the file
  // falls back to name and size under the kind "Image".
  ASSERT_TRUE(broken->presentPreviewAnimated(false));
  driver->settle();
  EXPECT_NE(driver->printScreen().find("label \"Image - 22 bytes\""), std::string::npos);
}

// A desktop keyboard leaves a preview of any kind by Escape, or by Tab to
// Done and Return; nothing under the preview is reached meanwhile.
TEST_F(DocumentTest, EveryPreviewIsLeftByEscapeOrByTabAndReturn) {
  struct Case {
    std::string name;
    std::string content;
  };
  // Empty content means the case uses picture(), so the PNG comes from the fixture.
  const Case cases[] = {{"holiday.png", ""}, {"notes.txt", "line one\nline two\n"}, {"slides.pdf", "%PDF-1.4"}};
  for (const auto& c : cases) {
    for (const bool byEscape : {true, false}) {
      SCOPED_TRACE(c.name + (byEscape ? " by Escape" : " by Tab and Return"));
      app->screen->log.clear();
      auto controller = controllerFor(c.content.empty() ? picture() : file(c.name, c.content));
      ASSERT_TRUE(controller->presentPreviewAnimated(false));
      driver->settle();
      ASSERT_EQ(driver->topScreen()->screenName(), "DocumentPreview");
      // Sends keys as a desktop keyboard would.
      InputMapper input;
      if (byEscape) {
        EXPECT_TRUE(input.pressEscape());
      } else {
        EXPECT_TRUE(input.pressTab());
        // The first Tab lands on Done, so nothing under the preview takes the focus.
        EXPECT_EQ(keyboardFocusDescription(), "bar item [Done]");
        EXPECT_TRUE(input.pressReturn());
      }
      driver->settle();
      EXPECT_EQ(driver->topScreen(), app->screen);
      EXPECT_EQ(app->screen->log, (std::vector<std::string>{"will preview", "preview ended"}));
    }
  }
  // Clears the keyboard focus so that later tests start without one.
  setKeyboardFocus({});
}

TEST_F(DocumentTest, OpenInIsRefusedWithoutAnApplicationAndCopiesIntoTheChosenOne) {
  const std::string path = file("slides.pdf", "%PDF-1.4 slides");
  auto controller = controllerFor(path);
  // The registry starts empty, so the menu is refused and no panel appears.
  EXPECT_FALSE(controller->presentOpenInMenuFromRect(Rect{0, 0, 10, 10}, *app->screen->view(), true));
  EXPECT_EQ(driver->topPanel(), nullptr);

  // "PDF" matches slides.pdf because extensions compare in any case. Photos does not match, and
  // "*" takes every file.
  DocumentInteractionController::registerApplication("Reader", {"PDF"});
  DocumentInteractionController::registerApplication("Photos", {"jpg", "png"});
  DocumentInteractionController::registerApplication("../Files", {"*"});
  // Matches come back in registration order.
  EXPECT_EQ(DocumentInteractionController::applicationsForFile(path), (std::vector<std::string>{"Reader", "../Files"}));
  ASSERT_TRUE(controller->presentOpenInMenuFromRect(Rect{0, 0, 10, 10}, *app->screen->view(), true));
  driver->settle();
  // One button per matching application, then Cancel.
  EXPECT_NE(driver->printScreen().find("action sheet: [Reader] [../Files] [Cancel]"), std::string::npos);
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Reader")));
  // Both sending callbacks arrive between the menu opening and the menu going away.
  EXPECT_EQ(app->screen->log, (std::vector<std::string>{"menu", "sending to Reader", "sent to Reader", "menu gone"}));
  // The copy gets a counter prefix and sits in the application's folder under tmp/OpenIn.
  const std::string copied = sandbox.sandbox().temporaryDirectory() + "/OpenIn/Reader/0001-slides.pdf";
  std::ifstream in(copied);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "%PDF-1.4 slides");
  // The original file stays where it was.
  EXPECT_TRUE(std::filesystem::exists(path));  // a copy: the file stays

  // An application's name is a confined folder name too; cancelling hands nothing.
  app->screen->log.clear();
  ASSERT_TRUE(controller->presentOpenInMenuFromRect(Rect{0, 0, 10, 10}, *app->screen->view(), true));
  ASSERT_TRUE(succeeded(driver->tapPanelButton("../Files")));
  // "../Files" turns into the folder Files. The copy there is numbered 0001 again, in its own
  // folder.
  EXPECT_TRUE(std::filesystem::exists(sandbox.sandbox().temporaryDirectory() + "/OpenIn/Files/0001-slides.pdf"));
  ASSERT_TRUE(controller->presentOpenInMenuFromRect(Rect{0, 0, 10, 10}, *app->screen->view(), true));
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Cancel")));
  // The second round sends, and the Cancel round only opens and closes the menu.
  EXPECT_EQ(app->screen->log, (std::vector<std::string>{"menu", "sending to ../Files", "sent to ../Files", "menu gone",
                                                        "menu", "menu gone"}));
}

}  // namespace
}  // namespace platform
