// The pages of ferrovane-server as a browser meets them, against the built
// server as a child process: files parked by the ferrovane command are
// downloaded through the page's links, one by one and as one ZIP, resumed
// with Range and If-Range; refusals are pages; look-ups spend the API's
// budgets; the access log never holds a key.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/EngineTestSupport.h"
#include "platform/core/Data.h"
#include "platform/security/Digest.h"
#include "platform/security/Encoding.h"
#include "server/ServerTestSupport.h"
#include "server/web/WebSite.h"
#include "server/web/ZipWriter.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace fvserver::web {
namespace {

using fvtest::ApiClient;
using fvtest::RawConnection;
using fvtest::RawReply;
using fvtest::ServerProcess;
using platform::Dictionary;

constexpr const char* kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; worker-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

fvtest::TemporaryDirectory& folder() {
  static fvtest::TemporaryDirectory folder("web-test");
  return folder;
}

ServerProcess& webServer() {
  static ServerProcess server(folder().file("server"),
                              "lookups_per_minute = 1000\n"
                              "wrong_keys_per_minute = 3\n"
                              "address_lookups_per_minute = 1000\n"
                              "address_wrong_keys_per_minute = 3\n"
                              "registrations_per_hour = 1000\n"
                              "max_lifetime_seconds = 7200\n",
                              "127.0.0.5");
  return server;
}

// Each test from an address of its own: budgets are per address.
std::string browserAddress() {
  static int next = 200;
  return "127.0.0." + std::to_string(next++);
}

std::string digestOf(std::string_view bytes) { return platform::hexEncode(platform::sha256(platform::byteView(bytes))); }

// Files parked on the server by the ferrovane command, as a sender parks them
// plain: these pages serve a key's files only when it is not end-to-end
// encrypted.
struct Parked {
  std::string key;
  std::vector<std::filesystem::path> files;
};

enum class Sent { plain, encrypted };

Parked park(const std::vector<std::pair<std::string, uint64_t>>& files, Sent sent = Sent::plain) {
  static int next = 0;
  const auto dir = folder().file("send" + std::to_string(next++));
  std::filesystem::create_directories(dir);
  Parked parked;
  std::vector<std::string> arguments{"send", "--server", webServer().apiUrl(), "--home", (dir / "home").string(),
                                     "--park"};
  if (sent == Sent::plain) arguments.push_back("--plain");
  for (const auto& [name, size] : files) {
    parked.files.push_back(dir / name);
    fvtest::writeTestFile(parked.files.back().string(), size, static_cast<uint32_t>(size + next));
    arguments.push_back(parked.files.back().string());
  }
  fvtest::ChildProcess sender(FERROVANE_EXECUTABLE, arguments);
  for (std::string line = sender.readLine(std::chrono::seconds(60)); !line.empty();
       line = sender.readLine(std::chrono::seconds(60))) {
    if (line.starts_with("key: ")) parked.key = line.substr(5);
  }
  EXPECT_EQ(sender.waitForExit(), 0);
  return parked;
}

const Parked& sharedParked() {
  static Parked parked = park({{"notes.txt", 1000}, {"naïve \"photo\".jpg", 9'000'000}, {"empty.bin", 0}});
  return parked;
}

// The hrefs of a page that lead somewhere under "/r/".
std::vector<std::string> keyLinks(const std::string& page) {
  std::vector<std::string> links;
  const std::regex href("href=\"(/r/[^\"]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), href); it != std::sregex_iterator(); ++it) {
    links.push_back((*it)[1].str());
  }
  return links;
}

std::string unescapeHtml(std::string text) {
  for (const auto& [from, to] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    text = platform::replaceAll(text, from, to);
  }
  return text;
}

// The policy of a page whose one inline script is the import map `map`.
std::string cspWithImportMap(const std::string& map) {
  return platform::replaceAll(
      kCsp, "script-src 'self'",
      "script-src 'self' 'sha256-" + platform::base64Encode(platform::sha256(platform::byteView(map))) + "'");
}

// The import map of a page: its one inline script.
std::string importMapOf(const std::string& page) {
  std::smatch map;
  if (!std::regex_search(page, map, std::regex("<script type=\"importmap\">([^<]*)</script>"))) return "";
  return map[1].str();
}

void expectSecurityHeaders(const RawReply& reply, const std::string& what) {
  SCOPED_TRACE(what);
  const std::string map = importMapOf(reply.body);
  EXPECT_EQ(reply.header("Content-Security-Policy"), map.empty() ? kCsp : cspWithImportMap(map));
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
}

TEST(WebPages, EveryPageAndAssetCarriesTheSecurityHeadersAndKeyPagesAreNotStored) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked& parked = sharedParked();
  struct Case {
    std::string path;
    int status;
    std::string contentType;
    bool keyed;  // holds a key: never stored
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", false},
      {"/static/ferrovane.css", 200, "text/css; charset=utf-8", false},
      {"/static/ferrovane.js", 200, "text/javascript; charset=utf-8", false},
      {"/static/send.js", 200, "text/javascript; charset=utf-8", false},
      {"/static/qr.js", 200, "text/javascript; charset=utf-8", false},
      {"/static/size.js", 200, "text/javascript; charset=utf-8", false},
      {"/static/nothing.js", 404, "text/html; charset=utf-8", false},
      {"/r/" + parked.key, 200, "text/html; charset=utf-8", true},
      {"/r/" + parked.key + "/0/notes.txt", 200, "application/octet-stream", true},
      {"/r/" + parked.key + "/all.zip", 200, "application/zip", true},
      {"/r/?key=1", 404, "text/html; charset=utf-8", true},
      {"/r?key=" + parked.key, 303, "text/html; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawReply reply = browser.call("GET", c.path, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), c.contentType);
    expectSecurityHeaders(reply, c.path);
    if (c.keyed) {
      EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    }
  }
  // The page's own look: a viewport for phones, its style and script from
  // this server, nothing inline.
  const std::string home = browser.call("GET", "/", "").body;
  EXPECT_NE(home.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
  EXPECT_NE(home.find("<link rel=\"stylesheet\" href=\"/static/ferrovane.css\">"), std::string::npos);
  EXPECT_NE(home.find("<script src=\"/static/ferrovane.js\" defer></script>"), std::string::npos);
  EXPECT_EQ(home.find("<style"), std::string::npos);
  EXPECT_EQ(home.find("style="), std::string::npos);
  EXPECT_EQ(home.find("<script>"), std::string::npos);
  EXPECT_NE(home.find("<label for=\"key\">"), std::string::npos);
  // Sending: without a script the page says it needs one and shows no
  // form; the script (from this server) shows the form instead.
  EXPECT_NE(home.find("<p class=\"needs-script\">Sending needs JavaScript. Receiving works without it.</p>"),
            std::string::npos);
  EXPECT_NE(home.find("<form class=\"send-form\" hidden>"), std::string::npos);
  EXPECT_NE(home.find("<label class=\"drop\" for=\"send-files\">"), std::string::npos);
  EXPECT_NE(home.find("<script type=\"module\" src=\"/static/send.js\"></script>"), std::string::npos);
  // send.js encrypts with e2e.js, whose packages the import map finds here.
  EXPECT_FALSE(importMapOf(home).empty());
}

TEST(WebPages, HeadIsAnsweredAsGetWithoutABody) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked& parked = sharedParked();
  for (const std::string& path : {std::string("/"), std::string("/static/ferrovane.css"), "/r/" + parked.key,
                                  "/r/" + parked.key + "/0/notes.txt", std::string("/r/000000")}) {
    SCOPED_TRACE(path);
    const RawReply got = browser.call("GET", path, "");
    const RawReply head = browser.call("HEAD", path, "");
    EXPECT_EQ(head.status, got.status);
    for (const char* name : {"Content-Type", "Content-Length", "Content-Security-Policy", "Cache-Control", "ETag",
                             "Content-Disposition", "Accept-Ranges"}) {
      EXPECT_EQ(head.header(name), got.header(name)) << name;
    }
    EXPECT_FALSE(got.body.empty());
    EXPECT_EQ(head.body, "");
  }
}

TEST(WebPages, TheKeyFieldTakesTheKeyAsPeopleTypeItWithoutJavaScript) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const std::string key = sharedParked().key;
  ASSERT_EQ(key.size(), 6u);
  const std::string spaced = key.substr(0, 3) + "+" + key.substr(3);    // "964 126", form-encoded
  const std::string dashed = key.substr(0, 3) + "-" + key.substr(3);    // "964-126"
  const std::string link = platform::percentEscape(server.url() + "r/" + key, platform::kAllReservedCharacters);
  // Typed on other keyboards: an en dash, a no-break space, full-width digits.
  const std::string enDash = key.substr(0, 3) + "%E2%80%93" + key.substr(3);
  const std::string noBreak = key.substr(0, 3) + "%C2%A0" + key.substr(3);
  std::string fullWidth;
  for (char digit : key) fullWidth += "%EF%BC%9" + std::string(1, digit);  // U+FF10 + digit
  for (const auto& typed : {spaced, dashed, "+" + key + "+", link, enDash, noBreak, fullWidth}) {
    RawReply reply = browser.call("GET", "/r?key=" + typed, "");
    EXPECT_EQ(reply.status, 303) << typed;
    EXPECT_EQ(reply.header("Location"), server.url() + "r/" + key) << typed;
  }
  EXPECT_EQ(browser.call("GET", "/r?key=", "").header("Location"), server.url());
  // Typed into the address bar as read out, the page is found too.
  for (const std::string& typed : {key.substr(0, 3) + "%20" + key.substr(3), enDash, noBreak, fullWidth}) {
    RawReply page = browser.call("GET", "/r/" + typed, "");
    EXPECT_EQ(page.status, 200) << typed;
    EXPECT_NE(page.body.find("notes.txt"), std::string::npos) << typed;
  }
  // A key a sender wished for is taken as typed: its spaces and capitals are its own.
  EXPECT_EQ(browser.call("GET", "/r?key=Ana+Two", "").header("Location"), server.url() + "r/Ana%20Two");
  EXPECT_EQ(browser.call("GET", "/r?key=ABC-def-12", "").header("Location"), server.url() + "r/abcdef12");
}

TEST(WebPages, AParkedFileDownloadsWholeThroughThePageLinkWithItsName) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked& parked = sharedParked();
  RawReply page = browser.call("GET", "/r/" + parked.key, "");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("notes.txt"), std::string::npos);
  EXPECT_NE(page.body.find("na\xc3\xafve _photo_.jpg"), std::string::npos) << "the name as it will be saved";
  EXPECT_NE(page.body.find("Image"), std::string::npos);
  // Sizes as every screen and the command show them (platform::sizeText).
  for (const char* size : {"9.0 MB", "1.0 kB", "0 bytes"}) EXPECT_NE(page.body.find(size), std::string::npos) << size;
  const std::vector<std::string> links = keyLinks(page.body);
  const std::string prefix = "/r/" + parked.key + "/";
  const std::vector<std::string> expected{prefix + "all.zip", prefix + "0/notes.txt",
                                          prefix + "1/na%C3%AFve%20_photo_.jpg", prefix + "2/empty.bin"};
  ASSERT_EQ(links.size(), expected.size()) << page.body;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(unescapeHtml(links[i]), expected[i]);

  const std::string dispositions[] = {
      "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes.txt",
      "attachment; filename=\"na_ve _photo_.jpg\"; filename*=UTF-8''na%C3%AFve%20_photo_.jpg",
      "attachment; filename=\"empty.bin\"; filename*=UTF-8''empty.bin",
  };
  for (size_t i = 0; i < parked.files.size(); ++i) {
    SCOPED_TRACE(i);
    RawReply file = browser.call("GET", unescapeHtml(links[i + 1]), "");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(digestOf(file.body), fvtest::sha256OfFile(parked.files[i].string()));
    EXPECT_EQ(file.header("Content-Disposition"), dispositions[i]);
    EXPECT_EQ(file.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(std::regex_match(file.header("ETag"), std::regex("\"[0-9a-f]{32}\""))) << file.header("ETag");
  }
}

// Names as a sender gave them, with folders, forms and cases that one file
// system tells apart and another does not, and characters that show as
// nothing; a key wished with a direction override.
TEST(WebPages, NamesKeepTheirFoldersAreDistinctInEveryFormAndShowWhatIsInvisible) {
  ServerProcess& server = webServer();
  ApiClient owner(server, browserAddress());
  const fvtest::TestDevice device = owner.device();
  const std::vector<std::pair<std::string, std::string>> sent{
      {"notes\u200b.txt", "zero width"}, {"dir/one.txt", "in a folder"}, {"DIR/One.txt", "its capital twin"},
      {"caf\xc3\xa9.txt", "precomposed"}, {"CAFE\xcc\x81.txt", "decomposed, in capitals"}, {"../../up.txt", "climbing"},
  };
  const std::vector<std::string> shown{"notes[U+200B].txt", "dir/one.txt", "DIR/One (2).txt",
                                       "caf\xc3\xa9.txt",    "CAFE\xcc\x81 (2).txt", "up.txt"};
  platform::Array list;
  for (const auto& [name, bytes] : sent) list.push_back(Dictionary{{"name", name}, {"size", static_cast<int64_t>(bytes.size())}});
  const std::string wished = "tricky\u202ekey";
  const std::string escaped = platform::percentEscape(wished, platform::kAllReservedCharacters);
  RawReply made = owner.api("key/update/" + escaped, Dictionary{{"timeout", 3600}, {"async", true}, {"file", list}},
                            device.bearer());
  ASSERT_EQ(made.status, 200) << made.body;
  RawReply putting = fvtest::fileList(owner, device, "send", wished);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(owner.call("PUT", fvtest::pathOfUrl(server, putting.json()["file"][i]["url"].asString()), sent[i].second).status, 200);
  }
  fvtest::fileList(owner, device, "send", wished, "complete");

  ApiClient browser(server, browserAddress());
  RawReply page = browser.call("GET", "/r/" + escaped, "");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("tricky[U+202E]key"), std::string::npos) << "the wished key, its override shown";
  for (const auto& name : shown) EXPECT_NE(page.body.find(">" + name + "<"), std::string::npos) << name;
  EXPECT_EQ(page.body.find("\u202e"), std::string::npos);
  EXPECT_EQ(page.body.find("\u200b"), std::string::npos);
  EXPECT_EQ(page.body.find("dir_one"), std::string::npos) << "folders are kept";

  RawReply zip = browser.call("GET", "/r/" + escaped + "/all.zip", "");
  ASSERT_EQ(zip.status, 200);
  fvtest::TemporaryDirectory dir("web-names");
  std::ofstream(dir.file("all.zip"), std::ios::binary) << zip.body;
  fvtest::ChildProcess unzip("/usr/bin/unzip", {"-qq", dir.file("all.zip").string(), "-d", dir.file("out").string()});
  ASSERT_EQ(unzip.waitForExit(), 0);
  for (size_t i = 0; i < sent.size(); ++i) {
    std::ifstream in(dir.file("out") / shown[i], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sent[i].second) << shown[i];
  }
  // Saved by its link, an unseen character is shown there too, never raw.
  EXPECT_EQ(browser.call("GET", "/r/" + escaped + "/0/x", "").header("Content-Disposition"),
            "attachment; filename=\"notes[U+200B].txt\"; filename*=UTF-8''notes%5BU+200B%5D.txt");
  // One file by its link: saved under its whole path as one name.
  EXPECT_EQ(browser.call("GET", "/r/" + escaped + "/1/x", "").header("Content-Disposition"),
            "attachment; filename=\"dir_one.txt\"; filename*=UTF-8''dir_one.txt");
}

TEST(WebPages, AllZipUnzipsToTheParkedFiles) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked& parked = sharedParked();
  RawReply zip = browser.call("GET", "/r/" + parked.key + "/all.zip", "");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("Content-Length"), std::to_string(zip.body.size()));
  EXPECT_EQ(zip.header("Content-Disposition"),
            "attachment; filename=\"ferrovane-" + parked.key + ".zip\"; filename*=UTF-8''ferrovane-" + parked.key +
                ".zip");
  fvtest::TemporaryDirectory dir("web-zip");
  std::ofstream(dir.file("all.zip"), std::ios::binary) << zip.body;
  fvtest::ChildProcess unzip("/usr/bin/unzip", {"-qq", dir.file("all.zip").string(), "-d", dir.file("out").string()});
  ASSERT_EQ(unzip.waitForExit(), 0);
  const std::string saved[] = {"notes.txt", "na\xc3\xafve _photo_.jpg", "empty.bin"};
  for (size_t i = 0; i < parked.files.size(); ++i) {
    EXPECT_EQ(fvtest::sha256OfFile(dir.file("out").string() + "/" + saved[i]), fvtest::sha256OfFile(parked.files[i].string()))
        << saved[i];
  }
}

TEST(WebPages, DownloadsResumeWithRangeWhileTheETagStillMatches) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked& parked = sharedParked();
  for (const std::string what : {"1/x.jpg", "all.zip"}) {
    SCOPED_TRACE(what);
    const std::string path = "/r/" + parked.key + "/" + what;
    RawReply whole = browser.call("GET", path, "");
    ASSERT_EQ(whole.status, 200);
    const std::string etag = whole.header("ETag");
    const uint64_t size = whole.body.size();
    struct Case {
      std::string what;
      std::vector<std::string> headers;
      int status;
      uint64_t first;
      uint64_t length;
    } cases[] = {
        {"from the middle", {"Range: bytes=1234567-"}, 206, 1234567, size - 1234567},
        // A ZIP resumed this deep reads what comes before over several turns of the event loop.
        {"deep", {"Range: bytes=8500000-"}, 206, 8500000, size - 8500000},
        {"a slice", {"Range: bytes=10-19"}, 206, 10, 10},
        {"past the end clipped", {"Range: bytes=" + std::to_string(size - 5) + "-99999999999"}, 206, size - 5, 5},
        {"unchanged", {"Range: bytes=2000000-", "If-Range: " + etag}, 206, 2000000, size - 2000000},
        {"changed since", {"Range: bytes=2000000-", "If-Range: \"0123\""}, 200, 0, size},
        {"a date is not this validator", {"Range: bytes=100-", "If-Range: Tue, 15 Dec 2026 06:00:00 GMT"}, 200, 0, size},
        {"unparsable", {"Range: lines=1-2"}, 200, 0, size},
        {"nothing there", {"Range: bytes=" + std::to_string(size) + "-"}, 416, 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      RawReply reply = browser.call("GET", path, "", c.headers);
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 416) {
        EXPECT_EQ(reply.header("Content-Range"), "bytes */" + std::to_string(size));
        continue;
      }
      ASSERT_EQ(reply.body.size(), c.length);
      EXPECT_TRUE(reply.body == whole.body.substr(c.first, c.length));
      if (c.status == 206) {
        EXPECT_EQ(reply.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                     std::to_string(c.first + c.length - 1) + "/" + std::to_string(size));
      }
      EXPECT_EQ(reply.header("ETag"), etag);
    }
  }
}

// The parked files the server holds open: the targets of its descriptors
// under its data folder's files/.
std::multiset<std::string> parkedFilesOpen(const ServerProcess& server) {
  std::multiset<std::string> open;
  const std::string files = std::filesystem::weakly_canonical(server.data() / "files").string() + "/";
  std::error_code error;
  const std::string descriptors = "/proc/" + std::to_string(server.pid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.starts_with(files)) open.insert(target);
  }
  return open;
}

// The folder on the server that holds a parked key's files of these sizes,
// in order (tests give their files sizes no other test's key has).
std::filesystem::path folderHolding(const ServerProcess& server, const std::vector<uint64_t>& sizes) {
  for (const auto& folder : std::filesystem::directory_iterator(server.data() / "files")) {
    std::error_code error;
    bool all = true;
    for (size_t i = 0; i < sizes.size() && all; ++i) {
      all = std::filesystem::file_size(folder.path() / std::to_string(i), error) == sizes[i] && !error;
    }
    if (all) return std::filesystem::weakly_canonical(folder.path());
  }
  return {};
}

// The files of `folder` named by these entries, each once: what a kept
// archive of them holds open.
std::multiset<std::string> heldFilesOf(const std::filesystem::path& folder, size_t count) {
  std::multiset<std::string> held;
  for (size_t i = 0; i < count; ++i) held.insert((folder / std::to_string(i)).string());
  return held;
}

// Waits up to 30 s for what the server holds open under its files/ to be `wanted`.
std::multiset<std::string> awaitFilesOpen(const ServerProcess& server, const std::multiset<std::string>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::multiset<std::string> open = parkedFilesOpen(server);
  while (open != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    open = parkedFilesOpen(server);
  }
  return open;
}

// A download holds its parked file open only while it is sent: once its
// reply has ended, whole or cut by a browser that left mid-body, one file or
// the ZIP (whose entries' CRCs a resume reads on the disk workers first), the
// server holds none of the key's files open but those the key's kept
// archive holds for its next ZIPs, each once, however many were sent.
TEST(WebPages, ADownloadEndedWholeOrCutLeavesNoParkedFileOpenButTheKeptArchives) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked parked = park({{"large.bin", 24'000'000}, {"small.txt", 3000}});
  const std::string prefix = "/r/" + parked.key + "/";
  const std::filesystem::path onServer = folderHolding(server, {24'000'000, 3000});
  ASSERT_FALSE(onServer.empty());
  // Relays of other tests may still hold their spills open; this test's
  // downloads must leave nothing beside them.
  const std::multiset<std::string> before = parkedFilesOpen(server);
  auto openedSince = [&] {
    const std::multiset<std::string> now = parkedFilesOpen(server);
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
  };
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    bool cut;
  } cases[] = {
      {"a file, whole", prefix + "0/large.bin", {}, false},
      {"a file, cut", prefix + "0/large.bin", {}, true},
      {"a file resumed, cut", prefix + "0/large.bin", {"Range: bytes=1000000-"}, true},
      // First among the ZIPs: no CRC is remembered yet, so the resume reads them.
      {"the ZIP resumed past its first entry's start, cut", prefix + "all.zip", {"Range: bytes=20000000-"}, true},
      {"the ZIP, cut", prefix + "all.zip", {}, true},
      {"the ZIP, whole", prefix + "all.zip", {}, false},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.ends_with("all.zip")) kept = {(onServer / "0").string(), (onServer / "1").string()};
    {
      auto connection = browser.connect();
      ASSERT_TRUE(connection->send(fvtest::rawRequest("GET", c.path, "", c.headers)));
      if (c.cut) {
        // Some of the body, then gone, far from its end: what the kernel's
        // buffers hold of a reply is a few MB.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connection->received().size() < 200'000 && std::chrono::steady_clock::now() < deadline) {
          if (connection->closedWithin(std::chrono::milliseconds(1))) break;
        }
        ASSERT_GE(connection->received().size(), 200'000u);
        ASSERT_LT(connection->received().size(), 10'000'000u);
      } else {
        const RawReply reply = connection->read(std::chrono::seconds(60));
        ASSERT_EQ(reply.status, 200);
        EXPECT_GE(reply.body.size(), 24'000'000u);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (openedSince() != kept && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(openedSince(), kept);
  }
}

TEST(WebPages, AZipResumedDeepReadsTheEntriesBeforeOffTheLoopWhileOthersAreServed) {
  constexpr uint64_t kBig = 2ull << 30;
  // The big entry is sparse, but the server claims its whole size on its
  // disk. A tmpfs of the test's own holds it in no memory, so the free disk
  // of the machine does not decide the test; without one, the machine's
  // disk must have the room.
  fvtest::TestDisk disk(folder().file("zip-disk"), 4 * kBig);
  std::optional<ServerProcess> own;
  if (disk.mounted()) {
    own.emplace(folder().file("zip-disk") / "server", "", "127.0.0.9");
  } else if (std::filesystem::space(webServer().data()).available < kBig + (256 << 20)) {
    GTEST_SKIP() << "no tmpfs may be mounted here, and the disk has not 2 GiB free";
  }
  ServerProcess& server = own ? *own : webServer();
  ApiClient owner(server, browserAddress());
  const fvtest::TestDevice device = owner.device();
  const std::string small = "the last entry\n";
  auto folders = [&] {
    std::set<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(server.data() / "files")) found.insert(entry.path());
    return found;
  };
  const auto before = folders();
  RawReply created = fvtest::createKey(owner, device,
                                       fvtest::files({{"big.bin", static_cast<int64_t>(kBig)},
                                                      {"small.txt", static_cast<int64_t>(small.size())}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  // The key's folder, made on the server's loop: its files are put there
  // as a sender's would be once whole (the big one sparse: its zeros cost
  // no disk, but reading them back costs what any file's bytes cost).
  std::filesystem::path made;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (made.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& folder : folders()) {
      if (!before.contains(folder)) made = folder;
    }
  }
  ASSERT_FALSE(made.empty());
  {
    const int fd = ::open((made / "0").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBig)), 0);
    ::close(fd);
    std::ofstream(made / "1", std::ios::binary) << small;
  }
  std::vector<char> zeros(1 << 20, 0);
  uLong crcOfZeros = ::crc32_z(0, nullptr, 0);
  for (uint64_t done = 0; done < kBig; done += zeros.size()) {
    crcOfZeros = ::crc32_z(crcOfZeros, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  }
  // Resumed past the big entry (its CRC needed whole) and inside its last
  // bytes (the CRC of what comes before them).
  for (const uint64_t tail : {100u, 300u}) {
    SCOPED_TRACE(tail);
    // The archive's last bytes, as they must be: the big entry's CRC among them.
    ZipWriter layout({{"big.bin", kBig, 0}, {"small.txt", small.size(), 0}}, ZipWriter::CrcAt::header);
    const uint64_t first = layout.size() - tail;
    const uint32_t crcs[] = {static_cast<uint32_t>(crcOfZeros),
                             static_cast<uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0),
                                                             reinterpret_cast<const Bytef*>(small.data()), small.size()))};
    std::string expected;
    for (;;) {
      if (auto needed = layout.crcNeeded()) layout.knowCrc(*needed, crcs[*needed]);
      ZipWriter::Part part = layout.next();
      if (part.kind == ZipWriter::Part::Kind::end) break;
      const uint64_t at = layout.position();
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        if (at > first) expected += part.bytes.substr(part.bytes.size() - std::min<uint64_t>(part.bytes.size(), at - first));
      } else if (part.entry == 0) {
        if (at + kBig > first) expected += std::string(at + kBig - first, '\0');
        layout.skipData(static_cast<uint32_t>(crcOfZeros));
      } else {
        layout.addData(small);
        if (at + small.size() > first) expected += small.substr(first > at ? first - at : 0);
      }
    }
    ASSERT_EQ(expected.size(), tail);

    RawReply resumed;
    std::thread zip([&] {
      RawConnection connection(server.address(), server.port(), browserAddress());
      connection.send(fvtest::rawRequest("GET", "/r/" + key + "/all.zip", "",
                                         {"Range: bytes=" + std::to_string(first) + "-"}));
      resumed = connection.read(std::chrono::seconds(120));
    });
    // While two GiB are read for their CRC, the loop answers others at once.
    for (int i = 0; i < 3; ++i) {
      RawConnection health(server.address(), server.port(), browserAddress());
      health.send(fvtest::rawRequest("GET", "/health", "", {}));
      EXPECT_EQ(health.read(std::chrono::seconds(2)).status, 200) << "asked " << i;
    }
    zip.join();
    EXPECT_EQ(resumed.status, 206);
    EXPECT_TRUE(resumed.body == expected) << "the entries' CRCs, read off the loop, are the archive's";
  }
}

// Whether Python's zipfile reads every entry of the archive `bytes` back
// whole, each against the CRC its headers carry ("ok"), or what it said.
std::string zipReadsBack(const std::string& bytes) {
  static int next = 0;
  const auto path = folder().file("read-back" + std::to_string(next++) + ".zip");
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string read = R"py(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        z.read(info)
print("ok")
)py";
  fvtest::ChildProcess python("/usr/bin/python3", {"-c", read, path.string()}, path.string() + ".err");
  const std::string said = python.readLine(std::chrono::seconds(60));
  python.waitForExit();
  std::ifstream errors(path.string() + ".err");
  return said == "ok" ? said : said + std::string(std::istreambuf_iterator<char>(errors), {});
}

// The bytes the server process has read from files with read and pread
// (the kernel's count, /proc/<pid>/io "rchar").
uint64_t bytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string name; io >> name;) {
    uint64_t value = 0;
    io >> value;
    if (name == "rchar:") return value;
  }
  return 0;
}

std::string patternedBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return bytes;
}

// A parked file's CRC is computed as its PUT's bytes arrive and kept with
// the file: the key's ZIP carries the right CRC for a file put in one go,
// one resumed where its bytes ended, and one resumed from before the point
// its CRC had been read to; after a restart, a ZIP resumed at its end reads
// none of the files' bytes again (their CRCs are recorded) and the archive
// is the same, byte for byte.
TEST(WebPages, AZipsCrcsAreThosePutsRecordedThroughResumedPutsAndARestart) {
  ServerProcess server(folder().file("crc-server"), "", "127.0.0.11");
  ApiClient owner(server, browserAddress());
  const fvtest::TestDevice device = owner.device();
  // Past the stretch a PUT's CRC is read behind it (8 MiB), so that reads behind it run.
  constexpr size_t kLarge = 20'000'000;
  const std::string contents[] = {patternedBytes(kLarge, 1), patternedBytes(kLarge, 2), patternedBytes(kLarge, 3),
                                  patternedBytes(5000, 4)};
  RawReply created = fvtest::createKey(owner, device,
                                       fvtest::files({{"whole.bin", static_cast<int64_t>(kLarge)},
                                                      {"resumed.bin", static_cast<int64_t>(kLarge)},
                                                      {"resumed-before.bin", static_cast<int64_t>(kLarge)},
                                                      {"small.txt", 5000}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  const RawReply sent = fvtest::negotiate(owner, device, "send", key);
  ASSERT_EQ(sent.json()["file"].count(), 4u) << sent.body;
  auto put = [&](size_t index, size_t from, size_t to) {
    const std::string path = fvtest::pathOfUrl(server, sent.json()["file"][index]["url"].asString());
    const std::string& bytes = contents[index];
    return owner
        .call("PUT", path, bytes.substr(from, to - from),
              {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
               std::to_string(bytes.size())})
        .status;
  };
  ASSERT_EQ(put(0, 0, kLarge), 200);
  // Cut at 15 MB (the bytes kept, the PUT answered 400), then resumed.
  ASSERT_EQ(put(1, 0, 15'000'000), 400);
  ASSERT_EQ(put(1, 15'000'000, kLarge), 200);
  ASSERT_EQ(put(2, 0, 15'000'000), 400);
  ASSERT_EQ(put(2, 1'000'000, kLarge), 200);
  ASSERT_EQ(put(3, 0, 5000), 200);

  const std::string path = "/r/" + key + "/all.zip";
  RawReply before = owner.call("GET", path, "");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(zipReadsBack(before.body), "ok");
  // Each entry's header holds its file's CRC, computed here from the bytes sent.
  ZipWriter layout({{"whole.bin", kLarge, 0}, {"resumed.bin", kLarge, 0}, {"resumed-before.bin", kLarge, 0},
                    {"small.txt", 5000, 0}},
                   ZipWriter::CrcAt::header);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const uint32_t crc = static_cast<uint32_t>(::crc32_z(
        ::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(contents[i].data()), contents[i].size()));
    const std::string& name = layout.entries()[i].name;
    const uint64_t header = layout.dataEndOf(i) - contents[i].size() - 30 - name.size();
    ASSERT_LT(header + 30, before.body.size());
    uint32_t inHeader = 0;
    for (int b = 3; b >= 0; --b) inHeader = (inHeader << 8) | static_cast<uint8_t>(before.body[header + 14 + b]);
    EXPECT_EQ(inHeader, crc);
    EXPECT_TRUE(before.body.compare(header + 30 + name.size(), contents[i].size(), contents[i]) == 0);
  }

  server.signal(SIGTERM);
  ASSERT_EQ(server.waitForExit(), 0);
  server.start();
  const uint64_t readBefore = bytesReadBy(server.pid());
  RawReply end = owner.call("GET", path, "", {"Range: bytes=" + std::to_string(before.body.size() - 100) + "-"});
  EXPECT_EQ(end.status, 206);
  EXPECT_TRUE(end.body == before.body.substr(before.body.size() - 100));
  EXPECT_LT(bytesReadBy(server.pid()) - readBefore, 1'000'000u) << "the files were read again for their CRCs";
  RawReply after = owner.call("GET", path, "");
  ASSERT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == before.body);
  EXPECT_EQ(after.header("ETag"), before.header("ETag"));
}

TEST(WebPages, AFileWrittenAnewGetsANewETagAndAResumeStartsOver) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  constexpr uint64_t kSize = 123'457;  // no other test parks a file of this size
  const Parked parked = park({{"again.bin", kSize}});
  std::filesystem::path onServer;
  for (const auto& folder : std::filesystem::directory_iterator(server.data() / "files")) {
    std::error_code error;
    if (std::filesystem::file_size(folder.path() / "0", error) == kSize) onServer = folder.path() / "0";
  }
  ASSERT_FALSE(onServer.empty());
  uint32_t seed = 90;
  for (const std::string what : {"/0/again.bin", "/all.zip"}) {
    SCOPED_TRACE(what);
    const std::string path = "/r/" + parked.key + what;
    RawReply before = browser.call("GET", path, "");
    ASSERT_EQ(before.status, 200);
    // The sender puts the file again: other bytes, the same size.
    const auto fresh = onServer.string() + ".fresh";
    fvtest::writeTestFile(fresh, kSize, ++seed);
    std::filesystem::rename(fresh, onServer);
    RawReply after = browser.call("GET", path, "", {"Range: bytes=1000-", "If-Range: " + before.header("ETag")});
    EXPECT_EQ(after.status, 200) << "the old validator no longer holds";
    EXPECT_NE(after.header("ETag"), before.header("ETag"));
    EXPECT_NE(after.body, before.body);
    if (what == "/all.zip") {
      EXPECT_EQ(zipReadsBack(after.body), "ok") << "the ZIP carries the new file's CRC";
    }
  }
}

// A parked file written again in place behind the server's back, the same
// size, in its own folder (nothing renamed): a ZIP never carries the CRC
// recorded for its old bytes with its new ones. A download under way when
// it changed is cut before that entry's header, and the next one gets the
// new bytes whole under a new validator.
TEST(WebPages, AFileWrittenInPlaceBehindTheServerIsNeverZippedWithItsOldCrc) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  constexpr uint64_t kSize = 123'461;  // no other test parks a file of this size
  const Parked parked = park({{"first.txt", 3000}, {"inplace.bin", kSize}});
  std::filesystem::path onServer;
  for (const auto& folder : std::filesystem::directory_iterator(server.data() / "files")) {
    std::error_code error;
    if (std::filesystem::file_size(folder.path() / "1", error) == kSize) onServer = folder.path() / "1";
  }
  ASSERT_FALSE(onServer.empty());
  const std::string path = "/r/" + parked.key + "/all.zip";
  RawReply before = browser.call("GET", path, "");
  ASSERT_EQ(before.status, 200);
  ASSERT_EQ(zipReadsBack(before.body), "ok");
  {
    std::fstream file(onServer, std::ios::binary | std::ios::in | std::ios::out);
    file << std::string(5000, 'z');
  }
  RawReply first = browser.call("GET", path, "", {"Range: bytes=1000-", "If-Range: " + before.header("ETag")});
  if (first.status != 200) {
    // Answered under the validator of before: cut before the changed entry.
    EXPECT_LT(first.body.size(), before.body.size() - 1000) << "an archive of the old CRC and the new bytes";
    first = browser.call("GET", path, "", {"Range: bytes=1000-", "If-Range: " + before.header("ETag")});
  }
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.header("ETag"), before.header("ETag"));
  EXPECT_EQ(zipReadsBack(first.body), "ok");
  EXPECT_NE(first.body, before.body);
}

// A key parked through the API by `device`, with these files' bytes: its key.
std::string parkThroughApi(const ServerProcess& server, ApiClient& owner, const fvtest::TestDevice& device,
                           const std::vector<std::pair<std::string, std::string>>& contents) {
  platform::Array list;
  for (const auto& [name, bytes] : contents) {
    list.push_back(Dictionary{{"name", name}, {"size", static_cast<int64_t>(bytes.size())}});
  }
  const RawReply created = fvtest::createKey(owner, device, list);
  EXPECT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  const RawReply sent = fvtest::negotiate(owner, device, "send", key);
  EXPECT_EQ(sent.json()["file"].count(), contents.size()) << sent.body;
  for (size_t i = 0; i < contents.size() && i < sent.json()["file"].count(); ++i) {
    const std::string path = fvtest::pathOfUrl(server, sent.json()["file"][i]["url"].asString());
    EXPECT_EQ(owner.call("PUT", path, contents[i].second).status, 200) << i;
  }
  return key;
}

// A key's kept archive holds each of its files open once, for all its ZIPs,
// which are the same bytes every time, its small files' bytes copied from
// memory after the first; a file put in its place behind the
// server is served with its new bytes and CRC, and the old one is let go
// (no descriptor of a removed file stays); a restart makes the same
// archive; a small file whose bytes the archive keeps, written in place, is
// served with its new bytes and CRC; and the key's removal lets every one
// of its files go.
TEST(WebPages, AKeptArchiveHoldsEachFileOnceUntilItChangesOrItsKeyEnds) {
  ServerProcess server(folder().file("held-server"), "", "127.0.0.13");
  ApiClient owner(server, browserAddress());
  const fvtest::TestDevice device = owner.device();
  // One past what the kernel sends from the file (64 KiB), two read into the pieces.
  const std::vector<std::pair<std::string, std::string>> contents{
      {"a.txt", patternedBytes(5001, 11)}, {"b.bin", patternedBytes(70'001, 12)}, {"c.txt", patternedBytes(3001, 13)}};
  const std::string key = parkThroughApi(server, owner, device, contents);
  const std::filesystem::path onServer = folderHolding(server, {5001, 70'001, 3001});
  ASSERT_FALSE(onServer.empty());
  const std::string path = "/r/" + key + "/all.zip";

  const RawReply first = owner.call("GET", path, "");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(zipReadsBack(first.body), "ok");
  EXPECT_EQ(awaitFilesOpen(server, heldFilesOf(onServer, 3)), heldFilesOf(onServer, 3));
  for (int again = 0; again < 3; ++again) {
    const RawReply next = owner.call("GET", path, "");
    ASSERT_EQ(next.status, 200);
    EXPECT_TRUE(next.body == first.body) << "the same archive, byte for byte";
    EXPECT_EQ(next.header("ETag"), first.header("ETag"));
  }
  EXPECT_EQ(parkedFilesOpen(server), heldFilesOf(onServer, 3)) << "each file held once, not once a download";
  // The small files' bytes come from the archive: of the files, only the
  // one sent by the kernel from its file is read again (sendfile counts).
  const uint64_t readBefore = bytesReadBy(server.pid());
  ASSERT_TRUE(owner.call("GET", path, "").body == first.body);
  EXPECT_LT(bytesReadBy(server.pid()) - readBefore, 70'001u + 4000u) << "the small files were read again";

  // Put again behind the server: other bytes, the same size, renamed into place.
  const std::string fresh = patternedBytes(3001, 14);
  std::ofstream((onServer / "2.fresh").string(), std::ios::binary) << fresh;
  std::filesystem::rename(onServer / "2.fresh", onServer / "2");
  const RawReply replaced = owner.call("GET", path, "", {"Range: bytes=100-", "If-Range: " + first.header("ETag")});
  ASSERT_EQ(replaced.status, 200) << "the old validator no longer holds";
  EXPECT_NE(replaced.header("ETag"), first.header("ETag"));
  EXPECT_EQ(zipReadsBack(replaced.body), "ok") << "the new file's CRC";
  EXPECT_NE(replaced.body.find(fresh), std::string::npos);
  EXPECT_EQ(awaitFilesOpen(server, heldFilesOf(onServer, 3)), heldFilesOf(onServer, 3))
      << "the removed file let go, the new one held";

  server.signal(SIGTERM);
  ASSERT_EQ(server.waitForExit(), 0);
  server.start();
  const RawReply restarted = owner.call("GET", path, "");
  ASSERT_EQ(restarted.status, 200);
  EXPECT_TRUE(restarted.body == replaced.body);
  EXPECT_EQ(restarted.header("ETag"), replaced.header("ETag"));
  EXPECT_EQ(awaitFilesOpen(server, heldFilesOf(onServer, 3)), heldFilesOf(onServer, 3));

  // A small file, whose bytes the archive keeps once sent, written in place
  // behind the server: the same size, nothing renamed.
  const std::string rewritten = patternedBytes(5001, 15);
  std::fstream(onServer / "0", std::ios::binary | std::ios::in | std::ios::out) << rewritten;
  const RawReply inPlace = owner.call("GET", path, "");
  ASSERT_EQ(inPlace.status, 200);
  EXPECT_NE(inPlace.body.find(rewritten), std::string::npos) << "its new bytes, not those kept";
  EXPECT_EQ(zipReadsBack(inPlace.body), "ok") << "with their CRC";
  EXPECT_NE(inPlace.header("ETag"), restarted.header("ETag"));

  ASSERT_EQ(owner.api("key/delete/" + key, Dictionary{}, device.bearer()).status, 200);
  EXPECT_EQ(awaitFilesOpen(server, {}), std::multiset<std::string>{}) << "the removed key's files are let go";
}

// The descriptors the server may hold for kept archives, by the open-file
// limit its /proc says it runs with.
size_t heldBudgetOf(const ServerProcess& server) {
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    fields >> soft;
    return mostHeldArchiveFiles(soft == "unlimited" ? UINT64_MAX : std::stoull(soft));
  }
  return 0;
}

// A client that asks for the ZIPs of more keys than the budget of held
// files covers, some read whole and some left unread, makes the server
// hold no more than that budget (and the folder and the one file each
// unread reply is sending from): the least recently used archives let theirs go, and
// another client's downloads are served whole.
TEST(WebPages, ZipsOfManyKeysHoldNoMoreThanTheBudgetAndOthersAreStillServed) {
  ServerProcess server(folder().file("budget-server"), "", "127.0.0.14");
  ApiClient owner(server, browserAddress());
  const fvtest::TestDevice device = owner.device();
  const size_t budget = heldBudgetOf(server);
  ASSERT_GT(budget, 0u);
  // As many files a key as one archive holds at most.
  constexpr size_t kFiles = 1000;
  const size_t keys = budget / kFiles + 2;
  std::vector<std::string> keyNames;
  for (size_t k = 0; k < keys; ++k) {
    std::set<std::filesystem::path> before;
    std::error_code none;
    for (const auto& folder : std::filesystem::directory_iterator(server.data() / "files", none)) {
      before.insert(folder.path());
    }
    platform::Array list;
    for (size_t i = 0; i < kFiles; ++i) list.push_back(Dictionary{{"name", std::to_string(i) + ".txt"}, {"size", 8}});
    const RawReply created = fvtest::createKey(owner, device, list);
    ASSERT_EQ(created.status, 200) << created.body;
    keyNames.push_back(created.json()["key"].asString());
    const RawReply sent = fvtest::negotiate(owner, device, "send", keyNames.back());
    ASSERT_EQ(sent.json()["file"].count(), kFiles);
    // Eight bytes a file, each key's and file's own.
    const auto bytesOf = [k](size_t i) {
      char bytes[16];
      std::snprintf(bytes, sizeof bytes, "%03zu%05zu", k % 1000, i);
      return std::string(bytes, 8);
    };
    ASSERT_EQ(owner.call("PUT", fvtest::pathOfUrl(server, sent.json()["file"][0]["url"].asString()), bytesOf(0)).status,
              200);
    std::filesystem::path made;
    for (const auto& folder : std::filesystem::directory_iterator(server.data() / "files")) {
      if (!before.contains(folder.path())) made = folder.path();
    }
    ASSERT_FALSE(made.empty());
    // The others written behind the server: many files, quickly.
    for (size_t i = 1; i < kFiles; ++i) std::ofstream((made / std::to_string(i)).string(), std::ios::binary) << bytesOf(i);
  }

  ApiClient hostile(server, browserAddress());
  std::vector<std::unique_ptr<RawConnection>> unread;
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < keys; ++k) {
      SCOPED_TRACE(k);
      auto connection = hostile.connect();
      ASSERT_TRUE(connection->send(fvtest::rawRequest("GET", "/r/" + keyNames[k] + "/all.zip", "")));
      if (round == 1 && k % 2 == 0) {
        // Its first bytes, then left unread, holding its reply mid-way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (connection->received().size() < 1000 && std::chrono::steady_clock::now() < deadline) {
          if (connection->closedWithin(std::chrono::milliseconds(1))) break;
        }
        unread.push_back(std::move(connection));
        continue;
      }
      const RawReply reply = connection->read(std::chrono::seconds(120));
      ASSERT_EQ(reply.status, 200);
      EXPECT_GT(parkedFilesOpen(server).size(), 0u);
      EXPECT_LE(parkedFilesOpen(server).size(), budget + 2 * unread.size());
    }
  }
  EXPECT_GE(parkedFilesOpen(server).size(), kFiles) << "the last archive made holds its files";
  EXPECT_LE(parkedFilesOpen(server).size(), budget + 2 * unread.size());

  ApiClient other(server, browserAddress());
  for (const std::string& key : {keyNames.front(), keyNames.back()}) {
    const RawReply zip = other.call("GET", "/r/" + key + "/all.zip", "");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zipReadsBack(zip.body), "ok");
    EXPECT_LE(parkedFilesOpen(server).size(), budget + 2 * unread.size());
  }
  unread.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (parkedFilesOpen(server).size() > budget && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(parkedFilesOpen(server).size(), budget);
}

TEST(WebPages, AMissingKeyIsAnHtml404WithTheKeyFieldAgain) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  RawReply reply = browser.call("GET", "/r/%3Cscript%3Ealert(1)%3C%2Fscript%3E", "");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find("No such key"), std::string::npos);
  EXPECT_NE(reply.body.find("<input id=\"key\" name=\"key\""), std::string::npos);
  EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
  EXPECT_NE(reply.body.find("value=\"&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
  // The API's unknown paths stay JSON.
  EXPECT_EQ(browser.call("GET", "/nothing", "").header("Content-Type"), "application/json");
}

TEST(WebPages, KeysNotParkedOrNotArrivedAreExplainedNotOffered) {
  ServerProcess& server = webServer();
  ApiClient client(server, browserAddress());
  const fvtest::TestDevice device = client.device();
  // A device-to-device key offers its files; without its sender there are
  // no bytes to give, which the download's page says.
  const std::string direct =
      fvtest::createKey(client, device, fvtest::files({{"a.txt", 10}}), 3600, false).json()["key"].asString();
  RawReply page = client.call("GET", "/r/" + direct, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("sent directly"), std::string::npos);
  EXPECT_NE(page.body.find("ferrovane receive " + direct), std::string::npos);
  const std::vector<std::string> links = keyLinks(page.body);
  EXPECT_EQ(links, (std::vector<std::string>{"/r/" + direct + "/all.zip", "/r/" + direct + "/0/a.txt"}));
  RawReply away = client.call("GET", "/r/" + direct + "/0/a.txt", "");
  EXPECT_EQ(away.status, 503);
  EXPECT_EQ(away.header("Retry-After"), "30");
  EXPECT_NE(away.body.find("The sender is not sending now"), std::string::npos);
  expectSecurityHeaders(away, "the sender away");

  const std::string waiting =
      fvtest::createKey(client, device, fvtest::files({{"b.txt", 10}}), 3600, true).json()["key"].asString();
  page = client.call("GET", "/r/" + waiting, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Still arriving"), std::string::npos);
  EXPECT_TRUE(keyLinks(page.body).empty()) << "no download of bytes that are not there";
  for (const std::string what : {"/0/b.txt", "/all.zip"}) {
    RawReply reply = client.call("GET", "/r/" + waiting + what, "");
    EXPECT_EQ(reply.status, 503) << what;
    EXPECT_EQ(reply.header("Retry-After"), "60");
  }
  EXPECT_EQ(client.call("GET", "/r/" + waiting + "/7/none", "").status, 404);
}

// An encrypted parked key: its page names nothing the sender sent (the
// server has no names) and lets in its one inline script, the import map,
// by that script's hash; its streams go, as ciphertext, only to a fetch
// (the page's script), never to a navigation that would save them as if
// they were the files; its files' own routes stay refused.
TEST(WebPages, AnEncryptedKeysPageNamesNothingAndItsStreamsGoOnlyToThePagesFetch) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const Parked parked = park({{"secret plans.txt", 5000}, {"holiday.jpg", 200'000}}, Sent::encrypted);
  ASSERT_EQ(parked.key.size(), 6u);
  const RawReply page = browser.call("GET", "/r/" + parked.key, "");
  ASSERT_EQ(page.status, 200);
  for (const char* name : {"secret plans", "holiday", "jpg", "5.0 kB", "200 kB"}) {
    EXPECT_EQ(page.body.find(name), std::string::npos) << name;
  }
  std::smatch sizes;
  ASSERT_TRUE(std::regex_search(page.body, sizes, std::regex("data-sizes=\"(\\d+) (\\d+) (\\d+)\"")));
  EXPECT_EQ(sizes[3].str(), std::to_string(21 + 200'000 + 17 * 4)) << "the ciphertext's size, records and all";
  // The typed key's slot, which the command stored: 44 bytes in b64u.
  EXPECT_TRUE(std::regex_search(page.body, std::regex("data-slot=\"[A-Za-z0-9_-]{59}\""))) << page.body;
  const std::string map = importMapOf(page.body);
  EXPECT_EQ(map, "{\"imports\":{\"@noble/ciphers/\":\"/static/noble/ciphers/\",\"@noble/curves/\":\"/static/noble/curves/\","
                 "\"@noble/hashes/\":\"/static/noble/hashes/\",\"@noble/hashes/crypto\":\"/static/noble/hashes/crypto.js\"}}");
  EXPECT_EQ(page.header("Content-Security-Policy"), cspWithImportMap(map));
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"/static/receive.js\"></script>"), std::string::npos);

  const std::string stream = "/r/" + parked.key + "/stream/";
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {stream + "2", {}, 200},  // a client that is no browser: ciphertext, as the API gives it
      {stream + "2", {"Sec-Fetch-Dest: empty", "Sec-Fetch-Mode: cors", "Sec-Fetch-Site: same-origin"}, 200},
      {stream + "2", {"Sec-Fetch-Dest: document", "Sec-Fetch-Mode: navigate"}, 403},
      {stream + "2", {"Sec-Fetch-Dest: iframe", "Sec-Fetch-Mode: navigate"}, 403},
      {stream + "2", {"Sec-Fetch-Dest: empty", "Sec-Fetch-Site: cross-site"}, 403},
      {stream + "3", {}, 404},
      {stream + "x", {}, 404},
      {"/r/" + parked.key + "/1/holiday.jpg", {}, 403},
      {"/r/" + parked.key + "/all.zip", {}, 403},
      {"/r/" + sharedParked().key + "/stream/0", {}, 403},  // a plain key has no streams
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers[0]));
    const RawReply reply = browser.call("GET", c.path, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    expectSecurityHeaders(reply, c.path);
    if (c.status == 200) {
      EXPECT_EQ(reply.body.size(), std::stoull(sizes[3].str()));
      EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    }
  }
  // Fetched again from a record's start, as a resumed fetch would.
  const RawReply rest = browser.call("GET", stream + "2", "", {"Range: bytes=65574-"});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, browser.call("GET", stream + "2", "").body.substr(65574));

  // The scripts the page loads, every one from this server.
  for (const char* script : {"receive.js", "e2e.js", "records.js", "zip.js", "size.js", "save-worker.js",
                             "js-cipher.js", "noble/curves/ed25519.js", "noble/hashes/argon2.js", "noble/hashes/crypto.js",
                             "noble/curves/abstract/edwards.js", "noble/ciphers/aes.js", "noble/hashes/hkdf.js"}) {
    const RawReply reply = browser.call("GET", std::string("/static/") + script, "");
    EXPECT_EQ(reply.status, 200) << script;
    EXPECT_EQ(reply.header("Content-Type"), "text/javascript; charset=utf-8") << script;
  }
}

TEST(WebPages, PagesAndDownloadsSpendTheApisLookUpAndWrongKeyBudgets) {
  ServerProcess& server = webServer();
  const std::string live = sharedParked().key;
  // Wrong keys through pages, through downloads, and both, until the
  // budget (3 a minute) ends; then live keys are refused too, by every road.
  struct Case {
    const char* what;
    std::vector<std::string> guesses;
  } cases[] = {
      {"pages", {"/r/1000000", "/r/1000001", "/r/1000002"}},
      {"downloads", {"/r/1000000/0/a", "/r/1000001/all.zip", "/r/1000002/3/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiClient guesser(server, browserAddress());
    for (const auto& guess : c.guesses) EXPECT_EQ(guesser.call("GET", guess, "").status, 404) << guess;
    for (const std::string& path : std::vector<std::string>{"/r/1000003", "/r/" + live, "/r/" + live + "/0/notes.txt", "/r/" + live + "/all.zip"}) {
      RawReply refused = guesser.call("GET", path, "");
      EXPECT_EQ(refused.status, 429) << path;
      EXPECT_GT(platform::parseInt64(refused.header("Retry-After")).value_or(0), 0) << path;
      EXPECT_EQ(refused.header("Content-Type"), "text/html; charset=utf-8");
    }
    // The API shares the address's budget: a device in good standing is
    // answered while it lasts (three wrong keys an hour), and then refused
    // live keys too.
    const fvtest::TestDevice device = guesser.device();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(guesser.api("key/search/100001" + std::to_string(i), Dictionary{}, device.bearer()).status, 404);
    }
    EXPECT_EQ(guesser.api("key/search/" + live, Dictionary{}, device.bearer()).status, 429) << "the API's budget";
  }
  // The page spends a look-up, as the API's look-ups do; a download only checks.
  ServerProcess limited(folder().file("limited"), "lookups_per_minute = 2\naddress_lookups_per_minute = 2\n", "127.0.0.6");
  ApiClient owner(limited, "127.0.0.7");
  const fvtest::TestDevice device = owner.device();
  const std::string key = fvtest::createKey(owner, device, fvtest::files({{"a", 0}})).json()["key"].asString();
  ApiClient browser(limited, "127.0.0.8");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(browser.call("GET", "/r/" + key + "/0/a", "").status, 200);
  EXPECT_EQ(browser.call("GET", "/r/" + key, "").status, 200);
  EXPECT_EQ(browser.call("GET", "/r/" + key, "").status, 200);
  EXPECT_EQ(browser.call("GET", "/r/" + key, "").status, 429);
}

// Another site's page that loads a key's page or download as a part of
// itself (an image, a script, a frame, a fetch) is refused before any
// look-up: however often, its visitor's own link opens after. A link
// followed from another site (a navigation) is answered as ever.
TEST(WebPages, AnotherSitesPageCannotSpendItsVisitorsTries) {
  ServerProcess& server = webServer();
  const std::string live = sharedParked().key;
  ApiClient visitor(server, browserAddress());
  const std::vector<std::string> crossSite = {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"};
  struct Case {
    const char* destination;
    std::string path;
  } cases[] = {
      {"image", "/r/1000000"},       {"image", "/r/1000001/0/a"}, {"script", "/r/1000002/all.zip"},
      {"iframe", "/r/1000003"},      {"empty", "/r/1000004"},     {"style", "/r/" + live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " " + c.path);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> headers = crossSite;
      headers.push_back(std::string("Sec-Fetch-Dest: ") + c.destination);
      EXPECT_EQ(visitor.call("GET", c.path, "", headers).status, 403);
    }
  }
  // Nothing was spent (three wrong keys would end the address's budget).
  EXPECT_EQ(visitor.call("GET", "/r/" + live, "", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Dest: document"}).status,
            200)
      << "a link followed from another site";
  EXPECT_EQ(visitor.call("GET", "/r/" + live + "/0/notes.txt", "",
                         {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Dest: document"})
                .status,
            200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(visitor.call("GET", "/r/100000" + std::to_string(i), "").status, 404);
  EXPECT_EQ(visitor.call("GET", "/r/1000009", "").status, 429) << "the budget was there to spend";
}

// --- device-to-device keys ------------------------------------------------------

std::string patterned(uint64_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A sender that speaks the protocol itself, on a thread of its own: it
// waits for a receiver, then puts its files and says it is done.
class RawSender {
 public:
  RawSender(ServerProcess& server, std::vector<std::pair<std::string, std::string>> files)
      : server_(server), client_(server, browserAddress()), device_(client_.device()), files_(std::move(files)) {
    platform::Array list;
    for (const auto& [name, bytes] : files_) list.emplace_back(Dictionary{{"name", name}, {"size", static_cast<int64_t>(bytes.size())}});
    key_ = fvtest::createKey(client_, device_, list, 3600, false).json()["key"].asString();
  }
  ~RawSender() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& key() const { return key_; }
  ApiClient& client() { return client_; }
  const fvtest::TestDevice& device() const { return device_; }

  void start() {
    thread_ = std::thread([this] {
      negotiated_ = fvtest::negotiate(client_, device_, "send", key_);
      if (negotiated_.json()["state"].asString() != "transfer") return;
      for (size_t i = 0; i < files_.size(); ++i) {
        const std::string url = negotiated_.json()["file"][i]["url"].asString();
        puts_.push_back(client_.call("PUT", fvtest::pathOfUrl(server_, url), files_[i].second).status);
      }
    });
  }
  // The sender's negotiation, once its files are all put.
  RawReply finish() {
    if (thread_.joinable()) thread_.join();
    for (int status : puts_) EXPECT_EQ(status, 200);
    return negotiated_;
  }
  // What the key server tells the sender of its key: how many took it
  // (asked by a client of its own: the sender's thread may be putting).
  int64_t downloadCount() {
    ApiClient asking(server_, client_.source());
    return asking.api("key/device/" + key_, Dictionary{}, device_.bearer()).json()["download_count"].asInt();
  }

 private:
  ServerProcess& server_;
  ApiClient client_;
  fvtest::TestDevice device_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string key_;
  std::thread thread_;
  RawReply negotiated_;
  std::vector<int> puts_;
};

// Waits (bounded) until the key server has counted a download of the key.
bool counted(RawSender& sender) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (sender.downloadCount() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(WebRelay, ASendersFilesStreamToTheBrowserAndTheSenderLearnsABrowserTookThem) {
  ServerProcess& server = webServer();
  const std::string first = patterned(300'000, 1);
  const std::string second = patterned(70'001, 2);
  RawSender sender(server, {{"first.bin", first}, {"second \"two\".txt", second}});
  ApiClient browser(server, browserAddress());
  const std::string prefix = "/r/" + sender.key() + "/";
  RawReply page = browser.call("GET", prefix.substr(0, prefix.size() - 1), "");
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> links = keyLinks(page.body);
  for (auto& link : links) link = unescapeHtml(link);
  ASSERT_EQ(links, (std::vector<std::string>{prefix + "all.zip", prefix + "0/first.bin", prefix + "1/second%20_two_.txt"}));
  // A HEAD tells what a download will be without starting one.
  RawReply head = browser.call("HEAD", links[1], "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(first.size()));

  sender.start();
  const std::string bodies[] = {first, second};
  const std::string dispositions[] = {"attachment; filename=\"first.bin\"; filename*=UTF-8''first.bin",
                                      "attachment; filename=\"second _two_.txt\"; filename*=UTF-8''second%20_two_.txt"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(links[i + 1]);
    RawReply file = browser.call("GET", links[i + 1], "");
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_TRUE(file.body == bodies[i]);
    expectSecurityHeaders(file, links[i + 1]);
    EXPECT_EQ(file.header("Cache-Control"), "no-store");
    EXPECT_EQ(file.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(file.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(file.header("Content-Disposition"), dispositions[i]);
    EXPECT_TRUE(std::regex_match(file.header("ETag"), std::regex("\"[0-9a-f]{32}\""))) << file.header("ETag");
  }
  // The sender was paired with the browsers' device, which the key server
  // names "Web browser", and is told that its files were taken.
  const RawReply negotiated = sender.finish();
  EXPECT_EQ(negotiated.json()["peer_device_id"].asString(), "web-browser") << negotiated.body;
  RawReply peer = sender.client().api("friend/search", Dictionary{{"device", platform::Array{"web-browser"}}},
                                      sender.device().bearer());
  EXPECT_EQ(peer.json()["device"][0]["device_name"].asString(), "Web browser") << peer.body;
  EXPECT_EQ(peer.json()["device"][0]["os_type"].asString(), "web") << peer.body;
  EXPECT_TRUE(counted(sender));
  EXPECT_EQ(fvtest::fileList(sender.client(), sender.device(), "send", sender.key(), "complete").json()["state"].asString(),
            "complete");
  // Over for everyone: its link, and each download, says the transfer has
  // ended (not that the key is wrong), however often it is opened, and
  // spends no wrong key: the address's wrong keys (3) are all still there.
  for (int i = 0; i < 5; ++i) {
    for (const auto& link : {prefix.substr(0, prefix.size() - 1), links[0], links[1]}) {
      RawReply ended = browser.call("GET", link, "");
      EXPECT_EQ(ended.status, 410) << link;
      EXPECT_NE(ended.body.find("This transfer has ended"), std::string::npos) << ended.body;
      EXPECT_EQ(ended.body.find("mistyped"), std::string::npos) << ended.body;
    }
  }
  for (const char* wrong : {"/r/1000000", "/r/1000001", "/r/1000002"}) EXPECT_EQ(browser.call("GET", wrong, "").status, 404);
}

TEST(WebRelay, ACutDownloadResumesWhileTheRelayHoldsItsBytesAndOtherwiseSaysWhy) {
  ServerProcess& server = webServer();
  // Larger than what the relay keeps behind its receiver (8 MiB): once it
  // has all gone out, its first bytes are gone.
  const std::string big = patterned(12'000'000, 3);
  const std::string small = patterned(10, 4);
  RawSender sender(server, {{"big.bin", big}, {"small.txt", small}});
  ApiClient browser(server, browserAddress());
  const std::string path = "/r/" + sender.key() + "/0/big.bin";
  sender.start();
  RawReply head = browser.call("GET", path, "", {"Range: bytes=0-999999"});
  ASSERT_EQ(head.status, 206) << head.body;
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-999999/12000000");
  const std::string etag = head.header("ETag");
  RawReply rest = browser.call("GET", path, "", {"Range: bytes=1000000-", "If-Range: " + etag});
  ASSERT_EQ(rest.status, 206) << rest.body;
  EXPECT_EQ(rest.header("Content-Range"), "bytes 1000000-11999999/12000000");
  EXPECT_TRUE(head.body + rest.body == big);
  EXPECT_EQ(rest.header("ETag"), etag);
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"again from the start", {}, 410},
      {"from bytes already passed", {"Range: bytes=100-", "If-Range: " + etag}, 410},
      {"with another validator, so whole", {"Range: bytes=11000000-", "If-Range: \"0123\""}, 410},
      {"past the end", {"Range: bytes=12000000-"}, 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawReply reply = browser.call("GET", path, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 410) {
      EXPECT_NE(reply.body.find("This download cannot go on"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    }
  }
  EXPECT_EQ(sender.downloadCount(), 0) << "not every file has gone out";
  RawReply last = browser.call("GET", "/r/" + sender.key() + "/1/small.txt", "");
  EXPECT_EQ(last.body, small);
  sender.finish();
  EXPECT_TRUE(counted(sender));
}

// `ferrovane send` of files made here, device to device: its key, and
// once it ends, what it said and how it ended.
class CommandSender {
 public:
  CommandSender(ServerProcess& server, const std::vector<std::pair<std::string, uint64_t>>& files,
                Sent sent = Sent::plain)
      : dir_("web-command-send") {
    std::vector<std::string> arguments{"send", "--server", server.apiUrl(), "--home", dir_.file("home").string()};
    if (sent == Sent::plain) arguments.push_back("--plain");
    for (const auto& [name, size] : files) {
      paths_.push_back(dir_.file(name));
      fvtest::writeTestFile(paths_.back().string(), size, static_cast<uint32_t>(size + 11));
      arguments.push_back(paths_.back().string());
    }
    process_ = std::make_unique<fvtest::ChildProcess>(FERROVANE_EXECUTABLE, arguments);
    for (std::string line = process_->readLine(std::chrono::seconds(60)); !line.empty() && key_.empty();
         line = process_->readLine(std::chrono::seconds(60))) {
      said_ += line + "\n";
      if (line.starts_with("key: ")) key_ = line.substr(5);
    }
  }
  const std::string& key() const { return key_; }
  const std::vector<std::filesystem::path>& files() const { return paths_; }
  std::string bytesOf(size_t index) const {
    std::ifstream in(paths_[index], std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (60 s at most a line) for the command to end: its exit code.
  int finish() {
    for (std::string line = process_->readLine(std::chrono::seconds(60)); !line.empty();
         line = process_->readLine(std::chrono::seconds(60))) {
      said_ += line + "\n";
    }
    return process_->waitForExit();
  }
  const std::string& said() const { return said_; }

 private:
  fvtest::TemporaryDirectory dir_;
  std::vector<std::filesystem::path> paths_;
  std::unique_ptr<fvtest::ChildProcess> process_;
  std::string key_;
  std::string said_;
};

// The page's advice, one file by its link and then "Download all": the
// first file went by (the relay keeps only its last part), so the ZIP is
// refused before a byte of it is promised, the page stops offering it, and
// taking the other file ends the send.
TEST(WebRelay, AZipAfterAFileWentOutAloneIsRefusedUpFrontAndTheRestEndsTheSend) {
  ServerProcess& server = webServer();
  CommandSender sender(server, {{"big.bin", 12'000'000}, {"notes.txt", 2'000}});
  ASSERT_FALSE(sender.key().empty()) << sender.said();
  ApiClient browser(server, browserAddress());
  const std::string prefix = "/r/" + sender.key();
  RawReply first = browser.call("GET", prefix + "/0/big.bin", "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.body == sender.bytesOf(0));
  for (int again = 0; again < 2; ++again) {
    RawReply zip = browser.call("GET", prefix + "/all.zip", "");
    EXPECT_EQ(zip.status, 410) << "refused before its 200, every time";
    EXPECT_EQ(zip.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(zip.body.find("download the others one by one"), std::string::npos) << zip.body;
  }
  RawReply page = browser.call("GET", prefix, "");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("all.zip"), std::string::npos) << "the ZIP is no longer offered";
  EXPECT_NE(page.body.find("download the others one by one"), std::string::npos) << page.body;
  RawReply rest = browser.call("GET", prefix + "/1/notes.txt", "");
  ASSERT_EQ(rest.status, 200);
  EXPECT_TRUE(rest.body == sender.bytesOf(1));
  EXPECT_EQ(sender.finish(), 0) << sender.said();
  EXPECT_NE(sender.said().find("the server says the receiver has them"), std::string::npos) << sender.said();
}

// Files the relay still holds whole: one taken alone (the first, as the
// page's order has it, or a later one), then "Download all". The ZIP must
// carry that file again (its bytes were handed out once already) and every
// other, whole, and the send ends delivered.
TEST(WebRelay, AZipAfterASmallFileWentOutAloneArrivesWholeAndEndsTheSend) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> files;
    size_t alone;
  } cases[] = {
      {"the first of three", {{"first.bin", 300'000}, {"second.bin", 700'000}, {"third.txt", 5'000}}, 0},
      {"the second, the first put before it", {{"a.bin", 262'144}, {"b.bin", 1'500'000}}, 1},
      {"the first, a larger one still to come", {{"n", 100}, {"large.bin", 6'000'000}}, 0},
  };
  ServerProcess& server = webServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandSender sender(server, c.files);
    ASSERT_FALSE(sender.key().empty()) << sender.said();
    ApiClient browser(server, browserAddress());
    const std::string prefix = "/r/" + sender.key();
    RawReply one = browser.call("GET", prefix + "/" + std::to_string(c.alone) + "/" + c.files[c.alone].first, "");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_TRUE(one.body == sender.bytesOf(c.alone));
    RawReply page = browser.call("GET", prefix, "");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("all.zip"), std::string::npos) << "still offered: the relay holds every file whole";
    RawReply zip = browser.call("GET", prefix + "/all.zip", "", {}, std::chrono::seconds(60));
    ASSERT_EQ(zip.status, 200) << zip.body;
    ASSERT_EQ(zip.header("Content-Length"), std::to_string(zip.body.size())) << "cut short";
    fvtest::TemporaryDirectory dir("web-zip-after-one");
    std::ofstream(dir.file("all.zip"), std::ios::binary) << zip.body;
    fvtest::ChildProcess unzip("/usr/bin/unzip", {"-qq", dir.file("all.zip").string(), "-d", dir.file("out").string()});
    ASSERT_EQ(unzip.waitForExit(), 0);
    for (const auto& path : sender.files()) {
      EXPECT_EQ(fvtest::sha256OfFile(dir.file("out").string() + "/" + path.filename().string()),
                fvtest::sha256OfFile(path.string()))
          << path.filename();
    }
    EXPECT_EQ(sender.finish(), 0) << sender.said();
    EXPECT_NE(sender.said().find("the server says the receiver has them"), std::string::npos) << sender.said();
  }
}

// A double click: the second download of a file under way is told so at
// once, and the first goes on to the end (it used to lose its reader to
// the second, and fail).
TEST(WebRelay, ASecondDownloadOfFilesUnderWayIsToldSoAndTheFirstArrivesWhole) {
  ServerProcess& server = webServer();
  // More than the sockets between them hold, so that the first is still
  // under way while it is not read.
  CommandSender sender(server, {{"film.bin", 40'000'000}, {"notes.txt", 1'000}});
  ASSERT_FALSE(sender.key().empty()) << sender.said();
  const std::string address = browserAddress();
  const std::string zip = "/r/" + sender.key() + "/all.zip";
  RawConnection first(server.address(), server.port(), address);
  first.send(fvtest::rawRequest("GET", zip, ""));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (first.received().find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    first.closedWithin(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(first.received().starts_with("HTTP/1.1 200")) << first.received().substr(0, 200);
  ApiClient browser(server, address);
  for (const std::string& path : {zip, "/r/" + sender.key() + "/0/film.bin", "/r/" + sender.key() + "/1/notes.txt"}) {
    RawReply second = browser.call("GET", path, "");
    EXPECT_EQ(second.status, 409) << path;
    EXPECT_NE(second.body.find("This download is under way"), std::string::npos) << second.body;
  }
  RawReply whole = first.read(std::chrono::seconds(120));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(whole.body.size()));
  fvtest::TemporaryDirectory dir("web-double");
  std::ofstream(dir.file("all.zip"), std::ios::binary) << whole.body;
  fvtest::ChildProcess unzip("/usr/bin/unzip", {"-qq", dir.file("all.zip").string(), "-d", dir.file("out").string()});
  ASSERT_EQ(unzip.waitForExit(), 0);
  for (const auto& path : sender.files()) {
    EXPECT_EQ(fvtest::sha256OfFile(dir.file("out").string() + "/" + path.filename().string()),
              fvtest::sha256OfFile(path.string()));
  }
  EXPECT_EQ(sender.finish(), 0) << sender.said();
}

TEST(WebRelay, TheCommandsDeviceToDeviceSendArrivesAsOneZipAndTheCommandEndsDelivered) {
  ServerProcess& server = webServer();
  fvtest::TemporaryDirectory dir("web-relay");
  const std::vector<std::pair<std::string, uint64_t>> files{{"report.pdf", 2'500'000}, {"empty.txt", 0}, {"n\xc3\xb6tes.txt", 1234}};
  std::vector<std::string> arguments{"send", "--plain", "--server", server.apiUrl(), "--home", dir.file("home").string()};
  for (const auto& [name, size] : files) {
    fvtest::writeTestFile(dir.file(name).string(), size, static_cast<uint32_t>(size + 5));
    arguments.push_back(dir.file(name).string());
  }
  fvtest::ChildProcess sender(FERROVANE_EXECUTABLE, arguments);
  std::string key;
  std::string said;
  for (std::string line = sender.readLine(std::chrono::seconds(60)); !line.empty() && key.empty();
       line = sender.readLine(std::chrono::seconds(60))) {
    said += line + "\n";
    if (line.starts_with("key: ")) key = line.substr(5);
  }
  ASSERT_FALSE(key.empty()) << said;
  ApiClient browser(server, browserAddress());
  RawReply zip = browser.call("GET", "/r/" + key + "/all.zip", "");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.header("Content-Length"), std::to_string(zip.body.size()));
  EXPECT_EQ(zip.header("Content-Type"), "application/zip");
  std::ofstream(dir.file("all.zip"), std::ios::binary) << zip.body;
  fvtest::ChildProcess unzip("/usr/bin/unzip", {"-qq", dir.file("all.zip").string(), "-d", dir.file("out").string()});
  ASSERT_EQ(unzip.waitForExit(), 0);
  for (const auto& [name, size] : files) {
    EXPECT_EQ(fvtest::sha256OfFile(dir.file("out").string() + "/" + name), fvtest::sha256OfFile(dir.file(name).string()))
        << name;
  }
  // As readers that walk the local headers take it: no stored entry is
  // followed by a data descriptor (they refuse one: its end is not known);
  // and as Python's zipfile reads it, every entry's bytes against its CRC.
  const std::string strict = R"py(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], "rb") as f:
    for info in z.infolist():
        z.read(info)
        f.seek(info.header_offset)
        flags, method = struct.unpack("<HH", f.read(30)[6:10])
        if method == 0 and flags & 8:
            sys.exit("a stored entry with a data descriptor: " + info.filename)
print("ok")
)py";
  fvtest::ChildProcess python("/usr/bin/python3", {"-c", strict, dir.file("all.zip").string()}, dir.file("python.err").string());
  EXPECT_EQ(python.readLine(std::chrono::seconds(60)), "ok");
  EXPECT_EQ(python.waitForExit(), 0);
  for (std::string line = sender.readLine(std::chrono::seconds(60)); !line.empty();
       line = sender.readLine(std::chrono::seconds(60))) {
    said += line + "\n";
  }
  EXPECT_EQ(sender.waitForExit(), 0) << said;
  EXPECT_NE(said.find("the server says the receiver has them"), std::string::npos) << said;
}

// The command's encrypted send, waiting: the key's page is the encrypted
// page (no name, no slot), and its streams come from the sender through
// the relay, as ciphertext, to the page's fetch only; the files' own routes
// stay refused. Once every stream has gone out whole the command ends
// delivered.
TEST(WebRelay, AnEncryptedDeviceToDeviceSendReachesThePagesFetchAsCiphertextAndEndsDelivered) {
  ServerProcess& server = webServer();
  CommandSender sender(server, {{"minutes harbour.txt", 150'000}, {"empty.txt", 0}}, Sent::encrypted);
  const std::string& key = sender.key();
  ASSERT_FALSE(key.empty()) << sender.said();
  ApiClient browser(server, browserAddress());
  const RawReply page = browser.call("GET", "/r/" + key, "");
  ASSERT_EQ(page.status, 200);
  for (const char* name : {"minutes", "harbour", "empty", "150 kB"}) EXPECT_EQ(page.body.find(name), std::string::npos) << name;
  EXPECT_NE(page.body.find("data-slot=\"\""), std::string::npos) << "a device-to-device key has no slot";
  EXPECT_NE(page.body.find("sent directly from the sender"), std::string::npos);
  EXPECT_EQ(page.header("Content-Security-Policy"), cspWithImportMap(importMapOf(page.body)));
  std::smatch sizes;
  ASSERT_TRUE(std::regex_search(page.body, sizes, std::regex("data-sizes=\"(\\d+) (\\d+) (\\d+)\"")));
  EXPECT_EQ(sizes[2].str(), std::to_string(21 + 150'000 + 17 * 3));
  EXPECT_EQ(sizes[3].str(), std::to_string(21 + 17));

  const std::string prefix = "/r/" + key + "/";
  const std::vector<std::string> fetch{"Sec-Fetch-Dest: empty", "Sec-Fetch-Mode: cors", "Sec-Fetch-Site: same-origin"};
  struct Refused {
    std::string path;
    std::vector<std::string> headers;
  } refused[] = {
      {prefix + "stream/1", {"Sec-Fetch-Dest: document", "Sec-Fetch-Mode: navigate"}},
      {prefix + "0/minutes%20harbour.txt", {}},
      {prefix + "0/0", {}},
      {prefix + "all.zip", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const RawReply reply = browser.call("GET", c.path, "", c.headers);
    EXPECT_EQ(reply.status, 403);
    expectSecurityHeaders(reply, c.path);
  }
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RawReply stream = browser.call("GET", prefix + "stream/" + std::to_string(i), "", fetch);
    ASSERT_EQ(stream.status, 200) << stream.body;
    EXPECT_EQ(stream.body.size(), std::stoull(sizes[i + 1].str()));
    EXPECT_EQ(stream.header("Cache-Control"), "no-store");
    EXPECT_EQ(stream.header("Content-Type"), "application/octet-stream");
    if (i == 1) {
      const std::string plain = sender.bytesOf(0);
      ASSERT_EQ(plain.size(), 150'000u);
      EXPECT_EQ(stream.body.find(plain.substr(1000, 64)), std::string::npos) << "plaintext through the relay";
    }
  }
  EXPECT_EQ(sender.finish(), 0) << sender.said();
  EXPECT_NE(sender.said().find("the server says the receiver has them"), std::string::npos) << sender.said();
}

TEST(WebPages, TheAccessLogNamesTheRouteNeverTheKey) {
  ServerProcess& server = webServer();
  ApiClient browser(server, browserAddress());
  const std::string key = sharedParked().key;
  const std::vector<std::string> paths{"/",          "/r?key=" + key, "/r/" + key, "/r/" + key + "/0/notes.txt",
                                       "/r/" + key + "/all.zip", "/static/ferrovane.css"};
  for (const auto& path : paths) browser.call("GET", path, "");
  // A line is written once its reply has gone: wait for the last one.
  const std::vector<std::string> lines{"home 200", "open 303", "page 200", "download 200", "zip 200", "static 200"};
  auto logged = [&](const std::string& log) {
    return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return log.find(browser.source() + " GET " + line + " ") != std::string::npos;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logged(server.log()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = server.log();
  EXPECT_TRUE(logged(log)) << log;
  EXPECT_EQ(log.find(key), std::string::npos);
}

}  // namespace
}  // namespace fvserver::web
