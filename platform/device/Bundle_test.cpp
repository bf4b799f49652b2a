/*
 * Tests Bundle through its public methods: text lookup with its default-then-key fallback and miss
 * list, information lookup with its own miss list, resource paths kept inside a temporary resource
 * directory, image choice and sharing, and bundle directories read from property list files the
 * tests write themselves. Each test builds its own Bundle or temporary directory, so no test
 * depends on another's state; one test reads Bundle::main() only to show that a bundle directory's
 * table does not reach it.
 */
#include "platform/device/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/Log.h"
#include "platform/media/Image.h"
#include "platform/storage/PropertyList.h"
#include "testing/TemporaryDirectory.h"

namespace platform {
namespace {

// An entry whose value is not text (the number 5) counts as no text, so with an empty default the
// key itself comes back, just as for a key with no entry.
TEST(BundleTest, LocalizedStringFallsBackToTheDefaultThenTheKey) {
  Bundle bundle;
  bundle.setLocalizedStrings(Dictionary{{"pref_timeout_5min", "5 minutes"}, {"not_text", 5}});
  struct Case {
    const char* key;
    const char* defaultValue;
    const char* expected;
  } cases[] = {
      {"pref_timeout_5min", "", "5 minutes"},
      {"pref_timeout_5min", "fallback", "5 minutes"},
      {"missing", "fallback", "fallback"},
      {"missing", "", "missing"},
      {"not_text", "", "not_text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(bundle.localizedString(c.key, c.defaultValue), c.expected);
  }
}

// Keys without a text are recorded whether or not a default was given; "b_missing", asked for
// twice, appears once, where it first missed, so the list is b_missing, a_missing and not sorted.
TEST(BundleTest, MissingKeysAreRecordedOnceInOrder) {
  Bundle bundle;
  bundle.setLocalizedStrings(Dictionary{{"present", "here"}});
  bundle.localizedString("b_missing");
  bundle.localizedString("present");
  bundle.localizedString("a_missing", "with default");
  bundle.localizedString("b_missing");
  EXPECT_EQ(bundle.missingLocalizedKeys(), (std::vector<std::string>{"b_missing", "a_missing"}));
  bundle.clearMissingLocalizedKeys();
  EXPECT_TRUE(bundle.missingLocalizedKeys().empty());
}

// hasLocalizedString agrees with localizedString on what counts as a text (the number under
// not_text does not), but unlike it leaves the miss list empty.
TEST(BundleTest, AskingWhetherATextExistsRecordsNoMiss) {
  Bundle bundle;
  bundle.setLocalizedStrings(Dictionary{{"present", "here"}, {"not_text", 3}});
  EXPECT_TRUE(bundle.hasLocalizedString("present"));
  EXPECT_FALSE(bundle.hasLocalizedString("not_text"));
  EXPECT_FALSE(bundle.hasLocalizedString("absent"));
  EXPECT_TRUE(bundle.missingLocalizedKeys().empty());
}

// FVSecond is asked for twice and listed once, before FVFirst because it missed first.
TEST(BundleTest, InfoKeysAskedForWithoutAnEntryAreRecordedOnceInOrder) {
  Bundle bundle;
  bundle.setInfoDictionary(Dictionary{{"FVPresent", "here"}, {"FVEmpty", ""}});
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("FVPresent"), Value("here"));
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("FVSecond").isNull());
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("FVEmpty"), Value(""));
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("FVFirst").isNull());
  bundle.objectForInfoDictionaryKey("FVSecond");
  // An entry that is present but empty is the deployment's own choice, not a missing key.
  EXPECT_EQ(bundle.missingInfoKeys(), (std::vector<std::string>{"FVSecond", "FVFirst"}));

  // FVFirst is added and FVPresent replaced, while FVEmpty, which the entries do not mention,
  // stays as it was.
  bundle.addInfoEntries(Dictionary{{"FVFirst", "added"}, {"FVPresent", "replaced"}});
  EXPECT_EQ(bundle.infoDictionary(),
            (Dictionary{{"FVPresent", "replaced"}, {"FVEmpty", ""}, {"FVFirst", "added"}}));
  bundle.clearMissingInfoKeys();
  EXPECT_TRUE(bundle.missingInfoKeys().empty());
}

// Each test gets a fresh temporary root with an empty Resources directory in it, set as the
// resource directory in SetUp; files written into root itself lie outside the directory the bundle
// may reach.
class BundleResourceTest : public ::testing::Test {
 protected:
  fvtest::TemporaryDirectory root{"bundle"};
  std::filesystem::path resources = root.file("Resources");
  Bundle bundle;

  void SetUp() override {
    std::filesystem::create_directory(resources);
    bundle.setResourceDirectory(resources.string());
  }
  void writeText(const std::filesystem::path& path, const char* text) { std::ofstream(path) << text; }
  // Writes a square PNG of one colour under `name` in Resources, so that a test can tell by a
  // pixel which file was decoded.
  void writePng(const std::string& name, int width, Rgba colour) {
    auto bitmap = Bitmap::create(width, width);
    bitmap->fill(colour);
    const auto png = Image(*bitmap).pngData();
    std::ofstream(resources / name, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                              static_cast<std::streamsize>(png->size()));
  }
};

// The type may be given apart or, with an empty type, already be part of the name; both give the
// same full path, and a file that does not exist gives nullopt.
TEST_F(BundleResourceTest, ResourcesAreFoundByNameAndType) {
  writeText(resources / "key_help.html", "<html></html>");
  EXPECT_EQ(bundle.pathForResource("key_help", "html"), (resources / "key_help.html").string());
  EXPECT_EQ(bundle.pathForResource("key_help.html", ""), (resources / "key_help.html").string());
  EXPECT_FALSE(bundle.pathForResource("send_web", "html"));
}

// secret.txt lies in root, outside Resources, and link.txt inside Resources points to it, so only
// the real-path check refuses "link"; the other names are refused by their form alone.
TEST_F(BundleResourceTest, NamesThatLeaveTheDirectoryAreRefused) {
  writeText(root.file("secret.txt"), "outside");
  std::filesystem::create_symlink(root.file("secret.txt"), resources / "link.txt");
  std::filesystem::create_directory(resources / "sub");
  writeText(resources / "sub" / "inner.txt", "inside");
  const char* refused[] = {"../secret", "..", ".", "", "sub/inner", "/etc/passwd", "link"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(bundle.pathForResource(name, "txt"));
  }
  EXPECT_FALSE(bundle.pathForResource("..", ""));
  // The name is built with its length so that the NUL byte stays inside it; from a plain C string
  // it would end at the NUL and read as "a".
  EXPECT_FALSE(bundle.pathForResource(std::string("a\0b", 3), "txt"));
}

// ic_phone has both files, the @2x one twice as wide and of another colour; ic_pc has only the
// plain file.
TEST_F(BundleResourceTest, ImagesPreferTheDoubleScaleFileAndAreShared) {
  writePng("ic_phone.png", 10, Rgba{255, 0, 0, 255});
  writePng("ic_phone@2x.png", 20, Rgba{0, 255, 0, 255});
  writePng("ic_pc.png", 10, Rgba{0, 0, 255, 255});

  const auto phone = bundle.imageNamed("ic_phone.png");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->scale(), 2.0);
  // The @2x file is 20 pixels wide and gets scale 2, so its size is 10 by 10 like the plain
  // file's, and its green pixel shows it was the one decoded.
  EXPECT_EQ(phone->size(), (Size{10, 10}));
  EXPECT_EQ(phone->bitmap().pixel(0, 0), (Rgba{0, 255, 0, 255}));
  // A second call with the same name answers the cached image itself, the same pointer.
  EXPECT_EQ(bundle.imageNamed("ic_phone.png"), phone);
  // "ic_phone" is cached under its own name, apart from "ic_phone.png", but its missing extension
  // defaults to png and finds the same @2x file.
  EXPECT_EQ(bundle.imageNamed("ic_phone")->scale(), 2.0);

  const auto pc = bundle.imageNamed("ic_pc");
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->scale(), 1.0);
  EXPECT_EQ(pc->size(), (Size{10, 10}));
  EXPECT_FALSE(bundle.imageNamed("ic_missing"));
  // A name that reaches outside the directory gives no image, even though ic_pc.png exists inside
  // it.
  EXPECT_FALSE(bundle.imageNamed("../ic_pc"));
}

TEST(BundleDirectoryTest, ABundleDirectoryHasItsOwnResourcesAndStringsTable) {
  fvtest::TemporaryDirectory root{"bundle-dir"};
  const auto dir = root.file("Library.bundle");
  std::filesystem::create_directory(dir);
  ASSERT_TRUE(PropertyList::writeFile((dir / kBundleStringsTableFile).string(),
                                      Value::dictionary({{"greeting", "Hello"}}), PropertyListFormat::Xml));
  std::ofstream(dir / "page.html") << "<html></html>";

  const auto bundle = Bundle::bundleWithPath(dir.string());
  ASSERT_TRUE(bundle);
  // The bundle directory answers from its own table, while the main bundle, never given
  // "greeting", still answers its default.
  EXPECT_EQ(bundle->localizedString("greeting", "fallback"), "Hello");
  EXPECT_EQ(bundle->localizedString("absent", "fallback"), "fallback");
  EXPECT_EQ(bundle->pathForResource("page", "html"), (dir / "page.html").string());
  EXPECT_EQ(Bundle::main().localizedString("greeting", "main's"), "main's");
}

TEST(BundleDirectoryTest, ABundleDirectoryReadsItsInformationFile) {
  fvtest::TemporaryDirectory root{"bundle-dir"};
  const auto dir = root.file("Library.bundle");
  std::filesystem::create_directory(dir);
  const Dictionary info{{kBundleIdentifierKey, "io.ferrovane.library"}, {"FVSetting", Value::array({1, 2})}};
  // The information dictionary is written in binary form and must read back equal, its array entry
  // included.
  ASSERT_TRUE(PropertyList::writeFile((dir / kBundleInfoFile).string(), Value(info), PropertyListFormat::Binary));

  const auto bundle = Bundle::bundleWithPath(dir.string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->infoDictionary(), info);
}

// Three ways to fail: a property list holding an array, a file that does not parse, and a file
// that does not exist; each error must name the file's path and say why.
TEST(BundleDirectoryTest, AnInformationFileThatHoldsNoDictionaryIsRefusedByName) {
  fvtest::TemporaryDirectory root{"bundle-info"};
  const auto notADictionary = root.file("array.plist").string();
  ASSERT_TRUE(PropertyList::writeFile(notADictionary, Value::array({"a"}), PropertyListFormat::Xml));
  std::ofstream(root.file("garbage.plist")) << "<plist><dict><key>unclosed";
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {notADictionary, "does not hold a dictionary"},
      {root.file("garbage.plist").string(), "garbage.plist"},
      {root.file("absent.plist").string(), "absent.plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = Bundle::readInfoFile(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().localizedDescription().find(c.path), std::string::npos);
    EXPECT_NE(read.error().localizedDescription().find(c.reason), std::string::npos);
  }
}

// An absent directory and an empty path give no bundle, but a directory whose strings table does
// not parse still gives one, with an empty table (so defaults answer) and a log line saying so.
TEST(BundleDirectoryTest, MissingDirectoryGivesNoBundleAndABrokenTableAnEmptyOne) {
  fvtest::TemporaryDirectory root{"bundle-dir"};
  EXPECT_FALSE(Bundle::bundleWithPath(root.file("absent.bundle").string()));
  EXPECT_FALSE(Bundle::bundleWithPath(""));

  const auto dir = root.file("Broken.bundle");
  std::filesystem::create_directory(dir);
  std::ofstream(dir / kBundleStringsTableFile) << "not a property list";
  LogCapture log;
  const auto bundle = Bundle::bundleWithPath(dir.string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->localizedString("greeting", "fallback"), "fallback");
  EXPECT_TRUE(log.contains("unreadable strings table"));
}

}  // namespace
}  // namespace platform
