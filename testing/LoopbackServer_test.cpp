/*
 * Tests LoopbackServer by sending it real HTTP and HTTPS requests through libcurl and checking
 * both the replies and the server's request log. `perform` turns a `Call` into one curl transfer
 * and returns a `Reply` with curl's result code, the status, the raw header block and the body.
 * `performInBackground` runs the same call on a thread of its own, for requests a test must hold,
 * release or send at once. The pattern helpers make and check a fixed byte sequence by absolute
 * offset, so bodies of any size can be produced and verified piece by piece without keeping them.
 * Most tests use the fixture's fresh plain-HTTP server; those that stop a server or need options
 * build their own.
 */
#include "testing/LoopbackServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "testing/TestCertificates.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on server-side state; each such wait returns as soon as its condition
// holds, so the bound only matters when a test fails.
constexpr auto kWait = 10s;

// A namespace-scope object, so curl_global_init runs during static initialization, before any test
// makes a handle, and curl_global_cleanup runs at exit.
const struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
} curlGlobal;

// A byte of the test pattern at `offset`: neither constant nor periodic in
// powers of two, so a lost, repeated or shifted piece shows.
char patternByte(uint64_t offset) { return static_cast<char>((offset % 251) ^ (offset >> 12)); }

// `offset` is the position of `data` in the whole body, so a receiver calls this once per piece
// with a running offset. Example: the byte at offset 4096 must be (4096 % 251) ^ (4096 >> 12) = 80
// ^ 1 = 81.
bool isPattern(const char* data, size_t size, uint64_t offset) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != patternByte(offset + i)) return false;
  }
  return true;
}

// Used both for the expected body in assertions and for each piece of an upload or a streamed
// response.
std::string pattern(uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = patternByte(offset + i);
  return bytes;
}

// Writes the pattern in pieces of 64 KiB; chunked bodies end at `total`.
BodyProvider patternProvider(uint64_t total) {
  // For a sized body the server stops calling at the length, so the `finish()` branch is reached
  // only by a chunked body. With total 100000 the pieces are 65536 and 34464 bytes, and the call
  // at offset 100000 finishes. A false from `write` (a cut or a departed client) is returned as
  // is, which drops the connection.
  return [total](uint64_t offset, BodySink& sink) {
    if (offset >= total) {
      sink.finish();
      return true;
    }
    return sink.write(pattern(offset, static_cast<size_t>(std::min<uint64_t>(64 * 1024, total - offset))));
  };
}

// One request as a test describes it; designated initializers name only the fields a test needs,
// the rest keep these defaults.
struct Call {
  std::string method = "GET";
  std::string url = {};
  std::string body = {};
  std::vector<std::string> headers = {};  // "Name: value"
  std::string caFile = {};                // empty: the system's authorities
  std::string resolve = {};               // "host:port:address"
  // A body streamed with PUT: `uploadLength` bytes of the pattern.
  std::optional<uint64_t> uploadLength = {};
  // Takes the response body instead of keeping it.
  std::function<void(const char*, size_t)> onData = {};
};

// `status` stays 0 when no HTTP response arrived, as after a refused TLS handshake; `code` is
// curl's verdict on the whole transfer.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // the raw header block
  std::string body;

  // The trailing CRLF anchors the end of the value, so "X-Tag: one" does not match a line whose
  // value merely starts with "one".
  bool hasHeaderLine(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

Reply perform(const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // Read state for the upload callback, passed by pointer; it lives on this stack frame for the
  // whole transfer.
  struct Upload {
    uint64_t offset;
    uint64_t length;
  } upload{0, call.uploadLength.value_or(0)};
  for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // CURLOPT_UPLOAD makes curl send a PUT with the body from the read callback; the known size
  // gives it a Content-Length instead of chunked framing.
  if (call.uploadLength) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*call.uploadLength));
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // The unary plus turns the captureless lambda into the plain function pointer curl's C
    // interface takes. Each call fills at most the buffer: for a 1000-byte upload the first call
    // returns 1000 and the next returns 0, which tells curl the body has ended.
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* buffer, size_t size, size_t count, void* data) {
      auto& state = *static_cast<Upload*>(data);
      std::string piece = pattern(state.offset, std::min<uint64_t>(size * count, state.length - state.offset));
      std::copy(piece.begin(), piece.end(), buffer);
      state.offset += piece.size();
      return piece.size();
    });
  } else if (call.method == "POST" || !call.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, call.body.c_str());
  }
  // Only the method word changes; GET is curl's default and POST follows from the post fields set
  // above.
  if (call.method != "GET" && call.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.caFile.c_str());
  if (!call.resolve.empty()) {
    resolve = curl_slist_append(resolve, call.resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }

  // Shared by the header and body callbacks. Returning the full count tells curl every byte was
  // taken; any other value would abort the transfer.
  auto append = +[](char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // With `onData` the body goes to the callback and `reply.body` stays empty, so a large body is
  // never held whole.
  if (call.onData) {
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &call.onData);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
      (*static_cast<const std::function<void(const char*, size_t)>*>(target))(data, size * count);
      return size * count;
    });
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  }

  // The status is read even when the transfer fails: a cut response still reports the 200 its
  // headers carried.
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return reply;
}

// std::launch::async forces a new thread; the Call is moved in so it outlives the caller's
// temporary, and `get()` on the future waits for the reply.
std::future<Reply> performInBackground(Call call) { return std::async(std::launch::async, perform, std::move(call)); }

// Captures only copies, since the handler runs later on a server worker thread.
Handler answer(std::string body, int status = 200) {
  return [body, status](ServerRequest&, ServerResponse& response) {
    response.setStatus(status);
    response.setBody(body, "text/plain");
  };
}

// Each test gets a new plain-HTTP server on a fresh ephemeral port, stopped by its destructor when
// the test ends.
class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServer server;
};

// Checks that the target keeps its escapes while the path is decoded and split from the query,
// that header lookups ignore case, and that the log holds no field the client did not send.
TEST_F(LoopbackServerTest, GetAndPostRoundTripAndAreLogged) {
  server.route("GET", PathMatch::prefix("/key/update/"), [](ServerRequest& request, ServerResponse& response) {
    response.setBody("update " + request.path() + " by " + request.header("x-device"), "text/plain");
  });
  server.route("POST", "/key/create", [](ServerRequest& request, ServerResponse& response) {
    response.setStatus(201);
    response.setBody(request.header("CONTENT-TYPE") == "application/json" ? R"({"key":"123456"})" : "{}",
                     "application/json");
  });

  // `url` takes the path with or without its leading slash, as the POST below shows.
  Reply get = perform({.url = server.url("/key/update/a%20b?x=1&y=2"), .headers = {"X-Device: d1"}});
  Reply post = perform({.method = "POST",
                        .url = server.url("key/create"),
                        .body = R"({"secure":10})",
                        .headers = {"Content-Type: application/json"}});

  EXPECT_EQ(get.code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "update /key/update/a b by d1");
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, R"({"key":"123456"})");
  EXPECT_TRUE(post.hasHeaderLine("Content-Type: application/json"));

  ASSERT_EQ(server.requests().size(), 2u);
  LoggedRequest first = server.requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/key/update/a%20b?x=1&y=2");
  EXPECT_EQ(first.path, "/key/update/a b");
  EXPECT_EQ(first.query, "x=1&y=2");
  EXPECT_EQ(first.header("X-DEVICE"), "d1");
  EXPECT_FALSE(first.hasHeader("REMOTE_ADDR"));
  EXPECT_EQ(first.bodyLength, 0u);
  LoggedRequest second = server.requests().at(1);
  EXPECT_EQ(second.method, "POST");
  EXPECT_EQ(second.path, "/key/create");
  EXPECT_EQ(second.header("content-type"), "application/json");
  EXPECT_EQ(second.body, R"({"secure":10})");
  EXPECT_EQ(second.bodyLength, second.body.size());
}

// Form bodies reach the route byte for byte, with their own Content-Type,
// even without a closing delimiter.
TEST_F(LoopbackServerTest, MultipartFormBodiesArriveAsSent) {
  // Written by the handler on a worker thread and read only after `perform` returns, when the
  // reply, and so the handler's run, is already complete.
  std::string seenType, seenBody;
  server.route("POST", "/form", [&](ServerRequest& request, ServerResponse& response) {
    seenType = request.header("Content-Type");
    seenBody = request.body();
    response.setBody("ok", "text/plain");
  });
  const std::string body = "--B1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B1\r\n";
  Reply post = perform({.method = "POST",
                        .url = server.url("/form"),
                        .body = body,
                        .headers = {"Content-Type: multipart/form-data; boundary=B1"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(seenType, "multipart/form-data; boundary=B1");
  EXPECT_EQ(seenBody, body);
  EXPECT_EQ(server.requests().at(0).header("content-type"), "multipart/form-data; boundary=B1");
  // The log holds the Content-Type as sent and no extra field of that name beside it.
  EXPECT_FALSE(server.requests().at(0).hasHeader("X-Loopback-Parked-Content-Type"));
}

// "/items/42x" gets 404, so the regex must match the whole path; GET "/files" gets 404 because the
// prefix needs the trailing slash and the exact "/files" route is DELETE only. Every request, 404s
// included, is logged.
TEST_F(LoopbackServerTest, RoutesAreTriedInOrderAndUnmatchedRequestsGet404) {
  // A catch-all fallback added first still yields to every later route.
  server.fallbackRoute("GET", PathMatch::prefix("/other/"), answer("fallback"));
  server.route("GET", "/files/special", answer("special"));
  server.route("GET", PathMatch::prefix("/files/"), answer("prefix"));
  server.route("GET", PathMatch::regex("/items/[0-9]+"), answer("regex"));
  server.route("DELETE", "/files", answer("deleted"));
  server.route("GET", "/other/late", answer("late"));

  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/files/special", 200, "special"},  {"GET", "/files/a/b.txt", 200, "prefix"},
      {"GET", "/items/42", 200, "regex"},         {"GET", "/items/42x", 404, ""},
      {"GET", "/files", 404, ""},                 {"POST", "/files/a", 404, ""},
      {"DELETE", "/files", 200, "deleted"},       {"GET", "/other/late", 200, "late"},
      {"GET", "/other/x", 200, "fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply reply = perform({.method = c.method, .url = server.url(c.path)});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(LoopbackServerTest, ResponsesAreSentAsTheHandlerWroteThem) {
  // Neither a "Range" nor an "Accept-Encoding" makes the server rewrite the body.
  server.route("GET", "/data", [](ServerRequest&, ServerResponse& response) {
    response.addHeader("X-Tag", "one");
    response.addHeader("X-Tag", "two");
    response.setStreamedBody(10, patternProvider(10));
  });
  server.route("GET", "/json", [](ServerRequest&, ServerResponse& response) {
    response.setBody(R"({"state":"transfer","padding":")" + std::string(2000, 'a') + R"("})", "application/json");
  });

  // The server answers 200 with all 10 bytes from offset 0, not a 206 with bytes from offset 4.
  Reply ranged = perform({.url = server.url("/data"), .headers = {"Range: bytes=4-"}});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, pattern(0, 10));
  EXPECT_TRUE(ranged.hasHeaderLine("X-Tag: one"));
  EXPECT_TRUE(ranged.hasHeaderLine("X-Tag: two"));
  EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=4-");

  Reply json = perform({.url = server.url("/json"), .headers = {"Accept-Encoding: gzip, br"}});
  EXPECT_EQ(json.status, 200);
  // curl is not asked to decode, so an absent Content-Encoding and the exact length show the body
  // went out uncompressed: the JSON text around the padding is 33 bytes, plus 2000 bytes of
  // padding.
  EXPECT_EQ(json.headers.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(json.body.size(), 2000u + 33u);
}

// The sizes fall below the log's body limit, one byte past it, and at 8 MiB, which takes many
// pieces. The log is cleared each round so `at(0)` is this upload.
TEST_F(LoopbackServerTest, StreamedUploadsReachTheHandlerInPiecesAndLongBodiesAreLoggedByLength) {
  std::atomic<uint64_t> received = 0;
  server.route(
      "PUT", PathMatch::prefix("/data/"),
      [&](ServerRequest& request, ServerResponse& response) {
        uint64_t offset = 0;
        // The receiver returns false at the first mismatch, which stops `readBody` and turns the
        // status into 422.
        bool intact = request.readBody([&](const char* data, size_t size) {
          bool same = isPattern(data, size, offset);
          offset += size;
          return same;
        });
        // Atomic because it is set on a worker thread and read on the test thread after the reply.
        received = offset;
        response.setStatus(intact ? 200 : 422);
      },
      BodyMode::streamed);

  const uint64_t sizes[] = {1000, RequestLog::kBodyLimit + 1, 8 << 20};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    server.requests().clear();
    Reply reply = perform({.method = "PUT",
                           .url = server.url("/data/f1"),
                           .headers = {"Content-Range: bytes 0-" + std::to_string(size) + "/" + std::to_string(size)},
                           .uploadLength = size});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(received, size);
    LoggedRequest logged = server.requests().at(0);
    EXPECT_EQ(logged.bodyLength, size);
    EXPECT_EQ(logged.bodyOmitted(), size > RequestLog::kBodyLimit);
    if (!logged.bodyOmitted()) {
      EXPECT_EQ(logged.body, pattern(0, size));
    }
    EXPECT_FALSE(logged.header("Content-Range").empty());
  }
}

TEST_F(LoopbackServerTest, StreamedResponseBodiesArriveWhole) {
  // 64 MiB, checked in pieces by `onData` and never kept; the framing header shows whether the
  // server sent a Content-Length or chunked encoding.
  const uint64_t total = uint64_t{64} << 20;
  server.route("GET", "/sized", [&](ServerRequest&, ServerResponse& response) {
    response.setStreamedBody(total, patternProvider(total));
  });
  server.route("GET", "/chunked", [&](ServerRequest&, ServerResponse& response) {
    response.setChunkedBody(patternProvider(total));
  });

  struct Case {
    std::string path;
    std::string framing;
  };
  const Case cases[] = {{"/sized", "Content-Length: " + std::to_string(total)},
                        {"/chunked", "Transfer-Encoding: chunked"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t offset = 0;
    bool intact = true;
    // curl calls this inside `curl_easy_perform` on this thread, so the plain locals can be
    // updated here.
    Reply reply = perform({.url = server.url(c.path), .onData = [&](const char* data, size_t size) {
                             intact = intact && isPattern(data, size, offset);
                             offset += size;
                           }});
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_TRUE(reply.hasHeaderLine(c.framing));
    EXPECT_EQ(offset, total);
    EXPECT_TRUE(intact);
  }
}

// Eight requests at once, below the server's limit of 16 concurrent requests. Workers log in any
// order, so bodies are compared as a set; the final 10 ms wait shows no ninth entry appeared.
TEST_F(LoopbackServerTest, ConcurrentRequestsAreAllLogged) {
  server.route("POST", "/send", answer("ok"));
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(performInBackground({.method = "POST", .url = server.url("/send"), .body = std::to_string(i)}));
  }

  ASSERT_TRUE(server.requests().waitForCount(8, kWait));
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);
  std::set<std::string> bodies;
  for (const LoggedRequest& request : server.requests().entries()) bodies.insert(request.body);
  EXPECT_EQ(bodies, (std::set<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_FALSE(server.requests().waitForCount(9, 10ms));
}

// --- faults ----------------------------------------------------------------

TEST_F(LoopbackServerTest, DelayedReplyIsSentWhenReleased) {
  // An hour never runs out during the test, so only `release()` can let the request go on.
  Route& route = server.route("POST", "/send", answer("late")).delayReplies(1h);

  auto reply = performInBackground({.method = "POST", .url = server.url("/send"), .body = "{}"});
  // Waiting until the request is held makes the release land on a waiting request and shows the
  // log entry exists before it is answered.
  ASSERT_TRUE(route.waitUntilHeld(1, kWait));
  // A buffered request is logged before it waits.
  EXPECT_EQ(server.requests().at(0).body, "{}");
  route.release();

  Reply released = reply.get();
  EXPECT_EQ(released.status, 200);
  EXPECT_EQ(released.body, "late");
}

// The time is measured on the client from before the request was sent, so it covers the whole 100
// ms delay.
TEST_F(LoopbackServerTest, DelayedReplyIsSentAfterItsDelay) {
  server.route("GET", "/slow", answer("late")).delayReplies(100ms);

  auto start = std::chrono::steady_clock::now();
  Reply reply = perform({.url = server.url("/slow")});

  EXPECT_EQ(reply.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// Atomic because the handler runs on a worker thread. The two failures answer without running it,
// so it counts 1, while the log still has all three requests.
TEST_F(LoopbackServerTest, FailuresAnswerBeforeTheHandlerRuns) {
  std::atomic<int> handled = 0;
  server
      .route("GET", "/key",
             [&](ServerRequest&, ServerResponse& response) {
               ++handled;
               response.setBody("found");
             })
      .failNext(2, 503);

  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(perform({.url = server.url("/key")}).status);

  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(LoopbackServerTest, CutResponsesLoseTheConnectionAfterExactlyThatManyBytes) {
  const uint64_t total = 100000;
  // Routes are kept by path so a case can set the next cut on a route shared with other cases.
  std::map<std::string, Route*> routes = {
      {"/bytes", &server.route("GET", "/bytes",
                               [&](ServerRequest&, ServerResponse& response) { response.setBody(pattern(0, total)); })},
      {"/sized", &server.route("GET", "/sized",
                               [&](ServerRequest&, ServerResponse& response) {
                                 response.setStreamedBody(total, patternProvider(total));
                               })},
      {"/chunked", &server.route("GET", "/chunked",
                                 [&](ServerRequest&, ServerResponse& response) {
                                   response.setChunkedBody(patternProvider(total));
                                 })},
  };

  struct Case {
    std::string path;
    uint64_t cut;
  };
  // 70000 falls inside the second 64 KiB piece of the sized body; a cut of 0 sends the headers and
  // no body byte at all.
  const Case cases[] = {{"/bytes", 1000}, {"/sized", 70000}, {"/chunked", 1000}, {"/sized", 0}, {"/chunked", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " cut after " + std::to_string(c.cut));
    routes.at(c.path)->cutNext(c.cut);

    Reply cut = perform({.url = server.url(c.path)});
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body, pattern(0, c.cut));

    // The cut was for one response only.
    Reply whole = perform({.url = server.url(c.path)});
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.body.size(), total);
  }
}

// Both requests must wait at the same moment for `waitUntilHeld(2)` to succeed, so the release
// frees two held requests.
TEST_F(LoopbackServerTest, HeldRepliesAreSentWhenReleased) {
  Route& route = server.route("GET", "/wait", answer("done")).holdReplies();

  auto first = performInBackground({.url = server.url("/wait")});
  auto second = performInBackground({.url = server.url("/wait")});
  ASSERT_TRUE(route.waitUntilHeld(2, kWait));
  route.release();

  EXPECT_EQ(first.get().body, "done");
  EXPECT_EQ(second.get().body, "done");
  // Releasing ends the holding: the next request is answered at once.
  EXPECT_EQ(perform({.url = server.url("/wait")}).body, "done");
}

// Builds its own server so it can stop it, then destroy it, and check that the port refuses
// connections afterwards.
TEST(LoopbackServerStop, FreesHeldRequestsAndClosesThePort) {
  auto server = std::make_unique<LoopbackServer>();
  Route& route = server->route("GET", "/wait", answer("never")).holdReplies();
  const std::string url = server->url("/wait");
  EXPECT_TRUE(server->isHealthy());

  auto held = performInBackground({.url = url});
  ASSERT_TRUE(route.waitUntilHeld(1, kWait));
  server->stop();

  EXPECT_FALSE(server->isHealthy());
  EXPECT_EQ(held.get().status, 503);
  server.reset();
  EXPECT_EQ(perform({.url = url}).code, CURLE_COULDNT_CONNECT);
}

TEST(LoopbackServerOptions, ListensOnTheGivenPortAndCanKeepNoLog) {
  LoopbackServerOptions options;
  // The temporary server is destroyed at the end of this statement, leaving its port free for the
  // one built below.
  options.port = LoopbackServer().port();  // free again once that server is gone
  options.logRequests = false;
  LoopbackServer server(options);
  server.route("GET", "/ping", answer("pong"));

  EXPECT_EQ(server.port(), options.port);
  EXPECT_EQ(perform({.url = server.url("/ping")}).body, "pong");
  EXPECT_EQ(server.requests().size(), 0u);
  options.logRequests = true;
  // A second server on a port the first still holds fails to start and throws.
  EXPECT_THROW(LoopbackServer{options}, std::runtime_error);
}

TEST(LoopbackServerOptions, ConnectionsCarryOneRequestUnlessKeptOpenAndAreCounted) {
  struct Case {
    size_t requestsPerConnection;
    size_t connections;  // for 3 requests from one client that keeps its connection
  } cases[] = {{1, 3}, {100, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestsPerConnection);
    LoopbackServerOptions options;
    options.requestsPerConnection = c.requestsPerConnection;
    LoopbackServer server(options);
    server.route("GET", "/ping", answer("pong"));
    // One easy handle for all three requests, so curl keeps and reuses its connection wherever the
    // server leaves it open; the write callback discards the body.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const std::string url = server.url("/ping");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);  // before the stop, which would wait for a kept connection
    EXPECT_EQ(server.connectionsServed(), c.connections);
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

// --- TLS --------------------------------------------------------------------

TEST(LoopbackServerTls, ClientsVerifyTheServerAgainstTheTestAuthority) {
  TestCertificateAuthority authority;
  TestCertificateAuthority stranger("untrusted test CA");
  LoopbackServer server(authority.issueServerCertificate({"ks.example.test"}));
  server.route("GET", "/hello", answer("hello"));
  ASSERT_TRUE(server.isHttps());
  EXPECT_TRUE(server.isHealthy());
  const std::string port = std::to_string(server.port());

  enum class Trust { testAuthority, otherAuthority, system };
  struct Case {
    std::string host;
    Trust trust;
    bool verified;
  };
  const Case cases[] = {
      {"127.0.0.1", Trust::testAuthority, true},        {"localhost", Trust::testAuthority, true},
      {"ks.example.test", Trust::testAuthority, true},  {"other.example.test", Trust::testAuthority, false},
      {"127.0.0.1", Trust::otherAuthority, false},      {"127.0.0.1", Trust::system, false},
  };
  size_t verified = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " trusting " + std::to_string(static_cast<int>(c.trust)));
    Call call{.url = "https://" + c.host + ":" + port + "/hello"};
    if (c.host.ends_with(".test")) call.resolve = c.host + ":" + port + ":127.0.0.1";
    if (c.trust == Trust::testAuthority) call.caFile = authority.certificateFile();
    if (c.trust == Trust::otherAuthority) call.caFile = stranger.certificateFile();

    Reply reply = perform(call);
    if (c.verified) {
      ++verified;
      EXPECT_EQ(reply.code, CURLE_OK);
      EXPECT_EQ(reply.body, "hello");
    } else {
      EXPECT_NE(reply.code, CURLE_OK);
      // A failed handshake leaves curl with no HTTP response, so the status stays 0.
      EXPECT_EQ(reply.status, 0);
    }
  }
  // Refused handshakes never reach a handler.
  EXPECT_EQ(server.requests().size(), verified);
}

}  // namespace
}  // namespace fvtest
