/*
 * Runs THttpClient against an in-process test server, covering request headers, streamed and
 * in-memory bodies, status and connection failures, timeouts, cancelling, body limits, connection
 * reuse, proxy variables, ranged requests and whether a failure is worth another try. The fixture
 * saves the proxy variables in SetUp, clears them, and puts them back in TearDown, so each test
 * starts from a direct connection whatever the machine is set up to use. Fetch and FetchRange turn
 * every client exception into a plain struct that holds the body received so far, the exception's
 * class name and its message. This lets the table-driven tests compare outcomes row by row instead
 * of writing a try block for each case.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/FreePort.h"
#include "tests/support/FullBacklog.h"
#include "tests/support/TestHttpServer.h"

namespace {

using namespace std::chrono_literals;

// Lower- and upper-case spellings both count: HonoursProxyVariables shows that HTTPS_PROXY and
// NO_PROXY are obeyed too.
const char* const ProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

void ClearProxyVariables() {
  for (const char* name : ProxyVariables) unsetenv(name);
}

// How one Get ended: the body that reached the sink and, for a failure, the
// error's class name and message.
struct TOutcome {
  std::string Body;
  std::string Error;
  std::string Message;
};

// The sink form of Get keeps whatever arrived before a failure in Body. Only Exception is caught,
// so other exception types pass through, and those tests call Get directly.
TOutcome Fetch(THttpClient& client, const std::string& url) {
  TOutcome outcome;
  try {
    client.Get(url, [&](const char* data, size_t size) { outcome.Body.append(data, size); });
  } catch (const Exception& e) {
    outcome.Error = e.ClassName();
    outcome.Message = e.what();
  }
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Proxy settings of the machine must not reroute the requests to 127.0.0.1.
class HttpClientTest : public ::testing::Test {
protected:
  // Values are saved before they are cleared. TearDown clears again before restoring, which also
  // drops the variables a test set itself.
  void SetUp() override {
    for (const char* name : ProxyVariables)
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    ClearProxyVariables();
  }
  void TearDown() override {
    ClearProxyVariables();
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReturnsBody) {
  TTestHttpServer server;
  server.Route("/app/launch", TTestHttpResponse::Ok("<vorn-launch-descriptor/>"));
  THttpClient client;
  // The four headers are compared as an ordered list, so the client must send them in the order
  // they were added, empty value included.
  const TTestHttpHeaders own = {
      {"Vorn-Launcher", "1.1.17.0"}, {"Vorn-Platform", "linux64"}, {"Vorn-Nonce", "00000000DEADBEEF"},
      {"Vorn-Empty", ""},  // an unreadable version is still sent, empty
  };
  for (const auto& [name, value] : own) client.AddHeader(name, value);

  EXPECT_EQ(client.Get(server.Url("/app/launch")), "<vorn-launch-descriptor/>");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/app/launch");
  EXPECT_EQ(requests[0].Version, "HTTP/1.1");
  TTestHttpHeaders received;
  // Only the Vorn- headers are kept, which leaves out the headers the client adds on its own.
  for (const auto& header : requests[0].Headers)
    if (header.first.starts_with("Vorn-")) received.push_back(header);
  EXPECT_EQ(received, own);
}

TEST_F(HttpClientTest, StreamsLargeBodiesChunkByChunk) {
  // 8 MiB plus 7 leaves an uneven tail. Each byte is checked against TestPatternByte at its
  // absolute offset, so a lost, repeated or reordered chunk shows up in wrong. chunks > 1 proves
  // the body arrived in pieces.
  const int64_t size = 8 * 1024 * 1024 + 7;
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "chunked");
    TTestHttpServer server;
    server.Route("/big", TTestHttpResponse::Pattern(size, 0ms, announced));
    THttpClient client;
    int64_t offset = 0;
    int64_t wrong = 0;
    int chunks = 0;
    client.Get(server.Url("/big"), [&](const char* data, size_t count) {
      for (size_t i = 0; i < count; ++i) wrong += data[i] != TestPatternByte(offset + static_cast<int64_t>(i));
      offset += static_cast<int64_t>(count);
      ++chunks;
    });
    EXPECT_EQ(offset, size);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(chunks, 1);
  }
}

// Redirects count as failures and are not followed, and 204 fails too: only 200 is taken. Body
// stays empty because the sink is never called for a rejected status.
TEST_F(HttpClientTest, RejectsEveryStatusButOk) {
  TTestHttpServer server;
  server.Route("/found", TTestHttpResponse::Redirect("/target"));
  server.Route("/moved", TTestHttpResponse::Redirect("/target", 301));
  server.Route("/empty", TTestHttpResponse::WithStatus(204));
  server.Route("/broken", TTestHttpResponse::WithStatus(500, "trace"));
  server.Route("/target", TTestHttpResponse::Ok("followed"));
  const struct {
    const char* path;
    int status;
  } cases[] = {{"/missing", 404}, {"/found", 302}, {"/moved", 301}, {"/empty", 204}, {"/broken", 500}};
  THttpClient client;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    TOutcome outcome = Fetch(client, server.Url(row.path));
    EXPECT_EQ(outcome.Error, "EHTTPClient");
    EXPECT_EQ(outcome.Message, "Unexpected response status code: " + std::to_string(row.status));
    EXPECT_EQ(outcome.Body, "");
  }
  for (const auto& request : server.Requests()) EXPECT_NE(request.Target, "/target") << "redirect followed";
}

// A connection closed with no answer raises EHTTPNoResponse, a class of its own that Fetch reports
// separately from EHTTPClient.
TEST_F(HttpClientTest, EmptyReplyRaisesNoResponse) {
  TTestHttpServer server;
  server.Route("/launch", TTestHttpResponse::CloseWithoutAnswer());
  THttpClient client;
  TOutcome outcome = Fetch(client, server.Url("/launch"));
  EXPECT_EQ(outcome.Error, "EHTTPNoResponse") << outcome.Message;
}

TEST_F(HttpClientTest, ConnectionFailuresRaiseClientErrors) {
  TFullBacklog backlog;
  TRefusingPort refusing;
  // Connecting to the refusing port fails at once. The full backlog never completes the handshake,
  // so the 300 ms connect timeout is what ends that case.
  const struct {
    const char* name;
    int port;
    const char* part;  // of curl's message
  } cases[] = {
      {"refused", refusing.Port(), "connect"},
      {"connect time-out", backlog.Port(), "Timeout"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    THttpClient client;
    client.SetConnectTimeout(300ms);
    TOutcome outcome = Fetch(client, "http://127.0.0.1:" + std::to_string(row.port) + "/launch");
    EXPECT_EQ(outcome.Error, "EHTTPClient");
    EXPECT_TRUE(Contains(outcome.Message, row.part)) << outcome.Message;
  }
}

TEST_F(HttpClientTest, RefusesSelfSignedCertificate) {
  TTestHttpServer server(TTestHttpServer::TMode::Https);
  server.Route("/launch", TTestHttpResponse::Ok("secret"));
  THttpClient client;
  TOutcome outcome = Fetch(client, server.Url("/launch"));
  EXPECT_EQ(outcome.Error, "EHTTPClient");
  EXPECT_TRUE(Contains(outcome.Message, "certificate")) << outcome.Message;
  EXPECT_EQ(outcome.Body, "");
  // Certificate checking fails during the TLS handshake, so no request ever reaches the server's
  // handler.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HttpClientTest, StallPastTimeoutFails) {
  TTestHttpServer server;
  // The response sends the first 4 bytes and then stops, so the body keeps "0123" and the 300 ms
  // stall timeout raises its error.
  server.Route("/file", TTestHttpResponse::Stall("0123456789", 4));
  THttpClient client;
  client.SetStallTimeout(300ms);
  TOutcome outcome = Fetch(client, server.Url("/file"));
  EXPECT_EQ(outcome.Error, "EHTTPClient");
  EXPECT_EQ(outcome.Message, "No data received for 300 ms");
  EXPECT_EQ(outcome.Body, "0123");
}

TEST_F(HttpClientTest, CancelCheckAbortsTransfer) {
  TTestHttpServer server;
  // Far more than the test could wait for at this pace.
  server.Route("/slow", TTestHttpResponse::Pattern(int64_t{1} << 40, 2ms));
  server.Route("/silent", TTestHttpResponse::Stall(std::string(1000, 'x'), 10));
  const struct {
    const char* name;
    const char* path;
    // Decides from the bytes received so far and the number of checks made
    // since the first of them.
    bool (*cancel)(size_t received, int checksSinceData);
  } cases[] = {
      {"while data flows", "/slow", [](size_t received, int) { return received >= 256 * 1024; }},
      {"while the server is silent", "/silent", [](size_t, int checks) { return checks > 3; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    THttpClient client;
    size_t received = 0;
    int checks = 0;
    // checks counts only the calls made after the first data arrived. In the silent case this
    // proves the check keeps being called while no bytes come in.
    client.SetCancelCheck([&] {
      if (received > 0) ++checks;
      return row.cancel(received, checks);
    });
    EXPECT_THROW(client.Get(server.Url(row.path), [&](const char*, size_t size) { received += size; }),
                 EHTTPAborted);
  }
}

TEST_F(HttpClientTest, SinkErrorPropagatesUnchanged) {
  struct EDiskFull : std::runtime_error {
    EDiskFull() : std::runtime_error("Disk Full") {}
  };
  TTestHttpServer server;
  server.Route("/file", TTestHttpResponse::Pattern(1024 * 1024));
  THttpClient client;
  // The sink's own exception type comes out of Get unchanged. The next Get on the same client
  // still returns the full 1 MiB, so the client recovers from the aborted transfer.
  EXPECT_THROW(client.Get(server.Url("/file"), [](const char*, size_t) { throw EDiskFull(); }), EDiskFull);
  EXPECT_EQ(client.Get(server.Url("/file")).size(), 1024u * 1024u);
}

TEST_F(HttpClientTest, BodyOverLimitIsCutAndFails) {
  const struct {
    int64_t size;
    bool announced;
    bool fails;
  } cases[] = {
      {100000, true, true}, {100000, false, true}, {1000, true, false}, {1000, false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.size) + (row.announced ? " announced" : " chunked"));
    TTestHttpServer server;
    server.Route("/file", TTestHttpResponse::Pattern(row.size, 0ms, row.announced));
    THttpClient client;
    client.SetMaxBodySize(1000);
    TOutcome outcome = Fetch(client, server.Url("/file"));
    EXPECT_LE(outcome.Body.size(), 1000u);
    if (row.fails) {
      EXPECT_EQ(outcome.Error, "EHTTPClient");
      EXPECT_TRUE(Contains(outcome.Message, "limit of 1000 bytes")) << outcome.Message;
    } else {
      EXPECT_EQ(outcome.Error, "") << outcome.Message;
      EXPECT_EQ(outcome.Body.size(), 1000u);
    }
  }
}

// The body collected in memory makes room for the length the server
// announces: a server that announces a terabyte and breaks off after ten
// bytes gets a failed request, with a size limit and without one, never an
// allocation of what it announced.
TEST_F(HttpClientTest, InMemoryBodyTrustsNoAnnouncedLengthBeyondWhatArrives) {
  TTestHttpServer server;
  // Reset sends 10 bytes and then breaks the connection, while the added header announces
  // 1099511627776 bytes.
  TTestHttpResponse liar = TTestHttpResponse::Reset("0123456789", 10);
  liar.Headers.emplace_back("Content-Length", "1099511627776");
  server.Route("/liar", liar);
  server.Route("/honest", TTestHttpResponse::Ok(std::string(70000, 'h')));
  const struct {
    const char* path;
    int64_t limit;        // -1: none
    bool fails;
    const char* message;  // a part of the failure's message
  } rows[] = {
      {"/liar", -1, true, ""},
      {"/liar", 16 << 20, true, "limit of 16777216 bytes"},
      {"/honest", 16 << 20, false, ""},
      {"/honest", -1, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " limit " + std::to_string(row.limit));
    THttpClient client;
    // 2000 ms bounds the wait should the server hold the connection open after its 10 bytes.
    client.SetStallTimeout(2000ms);
    if (row.limit >= 0) client.SetMaxBodySize(row.limit);
    std::string body;
    std::string message;
    try {
      body = client.Get(server.Url(row.path));
    } catch (const Exception& e) {
      message = e.what();
    }
    if (row.fails) {
      EXPECT_NE(message, "");
      EXPECT_TRUE(Contains(message, row.message)) << message;
    } else {
      EXPECT_EQ(message, "");
      EXPECT_EQ(body, std::string(70000, 'h'));
    }
  }
}

TEST_F(HttpClientTest, ReusesConnectionAcrossRequests) {
  TTestHttpServer server;
  server.Route("/a", TTestHttpResponse::Ok("first"));
  server.Route("/b", TTestHttpResponse::Ok("second"));
  THttpClient client;
  EXPECT_EQ(client.Get(server.Url("/a")), "first");
  EXPECT_EQ(client.Get(server.Url("/b")), "second");
  // Both requests going over one accepted connection shows the client keeps its connection open
  // between calls.
  EXPECT_EQ(server.AcceptedConnections(), 1);
}

TEST_F(HttpClientTest, StaysUsableAfterFailures) {
  TTestHttpServer server;
  server.Route("/ok", TTestHttpResponse::Ok("fine"));
  server.Route("/gone", TTestHttpResponse::CloseWithoutAnswer());
  THttpClient client;
  EXPECT_EQ(Fetch(client, server.Url("/missing")).Error, "EHTTPClient");
  EXPECT_EQ(Fetch(client, server.Url("/gone")).Error, "EHTTPNoResponse");
  TRefusingPort refusing;
  EXPECT_EQ(Fetch(client, "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/").Error, "EHTTPClient");
  EXPECT_EQ(client.Get(server.Url("/ok")), "fine");
}

// Ten threads each make three requests on a client of their own. Thirty requests over exactly ten
// connections shows each client reuses its own connection and none is shared. The mutex only
// guards the failures list.
TEST_F(HttpClientTest, TenClientsDownloadAtOnce) {
  const size_t size = 512 * 1024;
  TTestHttpServer server;
  server.Route("/file", TTestHttpResponse::Pattern(size));
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> downloaders;
  for (int d = 0; d < 10; ++d)
    downloaders.emplace_back([&] {
      THttpClient client;
      for (int i = 0; i < 3; ++i) {
        TOutcome outcome = Fetch(client, server.Url("/file"));
        if (!outcome.Error.empty() || outcome.Body.size() != size) {
          std::lock_guard lock(mutex);
          failures.push_back(outcome.Error + " " + outcome.Message + " " + std::to_string(outcome.Body.size()));
        }
      }
    });
  for (auto& downloader : downloaders) downloader.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(server.RequestCount(), 30u);
  EXPECT_EQ(server.AcceptedConnections(), 10);
}

TEST_F(HttpClientTest, HonoursProxyVariables) {
  TTestHttpServer direct;
  TTestHttpServer proxy;
  direct.Route("/file", TTestHttpResponse::Ok("direct"));
  // The host does not exist: only a proxy can answer for it.
  proxy.Route("http://vorn-test.invalid/file", TTestHttpResponse::Ok("proxied"));
  // The proxy's own base URL becomes the value of the proxy variables in every case.
  const std::string viaProxy = proxy.Url("");
  const struct {
    std::vector<std::pair<const char*, std::string>> variables;
    std::string url;
    const TTestHttpServer* receiver;
    std::string method;
    std::string target;
  } cases[] = {
      {{{"http_proxy", viaProxy}}, "http://vorn-test.invalid/file", &proxy, "GET", "http://vorn-test.invalid/file"},
      {{{"https_proxy", viaProxy}}, "https://vorn-test.invalid/file", &proxy, "CONNECT", "vorn-test.invalid:443"},
      {{{"HTTPS_PROXY", viaProxy}}, "https://vorn-test.invalid/file", &proxy, "CONNECT", "vorn-test.invalid:443"},
      {{{"http_proxy", viaProxy}, {"no_proxy", "127.0.0.1"}}, direct.Url("/file"), &direct, "GET", "/file"},
      {{{"http_proxy", viaProxy}, {"NO_PROXY", "127.0.0.1"}}, direct.Url("/file"), &direct, "GET", "/file"},
  };
  size_t seenByProxy = 0;
  size_t seenDirectly = 0;
  for (const auto& row : cases) {
    std::string settings;
    for (const auto& [name, value] : row.variables) settings += std::string(name) + "=" + value + " ";
    SCOPED_TRACE(settings + row.url);
    ClearProxyVariables();
    for (const auto& [name, value] : row.variables) setenv(name, value.c_str(), 1);
    THttpClient client;
    Fetch(client, row.url);  // a tunnel through the test server fails; the request is what counts

    // A running count for each server: ASSERT on seen + 1 proves each case added exactly one
    // request, and to the server that case expects.
    size_t& seen = row.receiver == &proxy ? seenByProxy : seenDirectly;
    auto requests = row.receiver->Requests();
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back().Method, row.method);
    EXPECT_EQ(requests.back().Target, row.target);
    ++seen;
  }
  EXPECT_EQ(proxy.RequestCount(), seenByProxy);
  EXPECT_EQ(direct.RequestCount(), seenDirectly);
}

TEST_F(HttpClientTest, FetchesFilesServedFromDirectory) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/vorn-http-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "lib");
  std::ofstream(root / "lib" / "app one.jar", std::ios::binary) << "jar bytes";
  TTestHttpServer server;
  server.ServeDirectory(root.string());
  THttpClient client;
  EXPECT_EQ(client.Get(server.Url("/lib/app one.jar")), "jar bytes");
  // The space is sent raw in one call and as %20 in the other; both reach the same file.
  EXPECT_EQ(client.Get(server.Url("/lib/app%20one.jar")), "jar bytes");
  EXPECT_EQ(Fetch(client, server.Url("/lib/other.jar")).Message, "Unexpected response status code: 404");
  // A path with a .. segment gets a 404, even though it leads back to the same file.
  EXPECT_EQ(Fetch(client, server.Url("/lib/../lib/app%20one.jar")).Message, "Unexpected response status code: 404");
  fs::remove_all(root);
}

}  // namespace

namespace {

// How one ranged Get ended, with the head the handler saw.
struct TRangedOutcome {
  TOutcome Outcome;
  std::optional<THttpResponseHead> Head;
  bool Transient = false;
  // -2 means no EHTTPStatus was caught. A status error sets RetryAfterSeconds, which the rows
  // below show as -1 when the response has no Retry-After header.
  long RetryAfter = -2;
};

// The head callback fires before any body data. If the failure comes first, Head stays empty,
// which the range rows check. Only EHTTPClient and its subclasses are caught.
TRangedOutcome FetchRange(THttpClient& client, const std::string& url, const THttpRange* range) {
  TRangedOutcome result;
  try {
    client.Get(
        url, range, [&](const THttpResponseHead& head) { result.Head = head; },
        [&](const char* data, size_t size) { result.Outcome.Body.append(data, size); });
  } catch (const EHTTPClient& e) {
    result.Outcome.Error = e.ClassName();
    result.Outcome.Message = e.what();
    // Transient is true only when the exception is an EHTTPInterrupted, the class for failures
    // another try may get past.
    result.Transient = dynamic_cast<const EHTTPInterrupted*>(&e) != nullptr;
    if (const auto* status = dynamic_cast<const EHTTPStatus*>(&e)) result.RetryAfter = status->RetryAfterSeconds;
  }
  return result;
}

// Builds a 206 answer with whatever Content-Range it is given, even an empty one, so the client's
// checks on partial answers can be exercised.
TTestHttpResponse Partial(const std::string& contentRange, std::string body) {
  TTestHttpResponse response = TTestHttpResponse::WithStatus(206, std::move(body));
  response.Headers.emplace_back("Content-Range", contentRange);
  return response;
}

}  // namespace

TEST_F(HttpClientTest, RangesAreAskedForAndOnlyTheRightPartialAnswerIsTaken) {
  TTestHttpServer server;
  const std::string body = "0123456789";
  server.Route("/ranged", RangedBody(body, "\"e1\""));
  TTestHttpResponse dated = TTestHttpResponse::Ok(body);
  dated.Headers.emplace_back("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT");
  server.Route("/dated", dated);
  server.Route("/wrong-start", Partial("bytes 3-9/10", body.substr(3)));
  server.Route("/no-range", Partial("", body.substr(4)));
  server.Route("/unasked", Partial("bytes 0-9/10", body));
  server.Route("/too-long", Partial("bytes 4-13/14", "4567890123"));
  // A validator that matches the route's "e1" earns a 206 from byte 4. The stale "e0" gets the
  // whole body with 200. An empty validator sends no If-Range header at all.
  const THttpRange from4{4, "\"e1\""}, from4Stale{4, "\"e0\""}, from4Plain{4, ""};
  struct TRow {
    const char* Name;
    const char* Path;
    const THttpRange* Range;
    std::string Body;
    long Status;  // of the head; 0: the request fails
    std::string Message;
    std::string RangeSent;
  } rows[] = {
      {"rest of the body", "/ranged", &from4, "456789", 206, "", "bytes=4- if \"e1\""},
      {"changed since", "/ranged", &from4Stale, body, 200, "", "bytes=4- if \"e0\""},
      {"without a validator", "/ranged", &from4Plain, "456789", 206, "", "bytes=4-"},
      {"whole body with its date", "/dated", nullptr, body, 200, "", ""},
      {"range that starts elsewhere", "/wrong-start", &from4, "", 0,
       "Unexpected range in a partial answer: \"bytes 3-9/10\" for a request from byte 4", "bytes=4- if \"e1\""},
      {"partial answer without its range", "/no-range", &from4, "", 0,
       "Unexpected range in a partial answer: \"\" for a request from byte 4", "bytes=4- if \"e1\""},
      {"partial answer to a plain request", "/unasked", nullptr, "", 0, "Unexpected response status code: 206", ""},
      {"partial answer past the size limit", "/too-long", &from4, "", 0,
       "The response body is larger than the limit of 10 bytes", "bytes=4- if \"e1\""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THttpClient client;
    client.SetMaxBodySize(10);
    const size_t before = server.RequestCount();
    const TRangedOutcome result = FetchRange(client, server.Url(row.Path), row.Range);
    EXPECT_EQ(result.Outcome.Body, row.Body);
    EXPECT_EQ(result.Outcome.Message, row.Message);
    if (row.Status) {
      ASSERT_TRUE(result.Head.has_value());
      EXPECT_EQ(result.Head->Status, row.Status);
    } else {
      EXPECT_FALSE(result.Head.has_value());
    }
    // The request count taken before the call indexes the request this row made, since every row
    // shares one server.
    const auto request = server.Requests().at(before);
    std::string sent = request.Header("Range");
    // The Range and If-Range headers are joined as "<range> if <validator>", the form the
    // RangeSent column uses.
    if (request.HasHeader("If-Range")) sent += " if " + request.Header("If-Range");
    EXPECT_EQ(sent, row.RangeSent);
    if (std::string(row.Path) == "/ranged" && result.Head) {
      EXPECT_EQ(result.Head->ETag, "\"e1\"");
      if (row.Status == 206) {
        EXPECT_EQ(result.Head->RangeFirst, 4);
      }
    }
    if (std::string(row.Path) == "/dated") {
      EXPECT_EQ(result.Head->LastModified, "Tue, 15 Dec 2026 10:00:00 GMT");
    }
  }
}

TEST_F(HttpClientTest, FailuresSayWhetherAnotherTryMayHelp) {
  TTestHttpServer server;
  const std::string body(200000, 'b');
  server.Route("/reset", TTestHttpResponse::Reset(body, 1000));
  server.Route("/closed", TTestHttpResponse::CloseWithoutAnswer());
  server.Route("/stall", TTestHttpResponse::Stall(body, 10));
  TTestHttpResponse busy = TTestHttpResponse::WithStatus(503, "busy");
  busy.Headers.emplace_back("Retry-After", "7");
  server.Route("/busy", busy);
  TTestHttpResponse later = TTestHttpResponse::WithStatus(429, "later");
  later.Headers.emplace_back("Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT");
  server.Route("/later", later);
  TTestHttpResponse drip;
  drip.GeneratorSize = 1000;
  // The generator ignores the offset and buffer size it is given and writes one byte every 100 ms.
  drip.Generator = [](int64_t, char* buffer, size_t) -> size_t {
    std::this_thread::sleep_for(100ms);
    buffer[0] = 'd';
    return 1;
  };
  server.Route("/drip", drip);
  struct TRow {
    const char* Path;
    bool Transient;
    long RetryAfter;  // -2: no status error
    std::string Error;
  } rows[] = {
      {"/reset", true, -2, "EHTTPClient"},   {"/closed", true, -2, "EHTTPNoResponse"},
      {"/stall", true, -2, "EHTTPClient"},   {"/drip", true, -2, "EHTTPClient"},
      {"/busy", false, 7, "EHTTPClient"},    {"/later", false, 0, "EHTTPClient"},
      {"/missing", false, -1, "EHTTPClient"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Path);
    THttpClient client;
    client.SetStallTimeout(300ms);
    // The drip's 10 bytes per second fall below 1000 bytes per second over 600 ms, while a byte
    // every 100 ms never trips the 300 ms stall timeout. This row therefore fails on the rate
    // check alone.
    client.SetMinimumRate(1000, 600ms);
    const TRangedOutcome result = FetchRange(client, server.Url(row.Path), nullptr);
    EXPECT_EQ(result.Outcome.Error, row.Error) << result.Outcome.Message;
    EXPECT_EQ(result.Transient, row.Transient) << result.Outcome.Message;
    EXPECT_EQ(result.RetryAfter, row.RetryAfter);
    if (std::string(row.Path) == "/drip") {
      EXPECT_EQ(result.Outcome.Message, "Fewer than 1000 bytes per second received over 600 ms");
    }
  }
}
