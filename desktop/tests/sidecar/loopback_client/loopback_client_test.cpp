/*
 * Checks the HTTP client that talks to the agent service over loopback, from the text that goes
 * into a URL to the way a reply is judged. The first tests use no network and call the encoders
 * and reply checks with hand-made values. LoopbackAgainstDevSidecar launches a scripted service,
 * sends real requests to it and reads its log to see what arrived. DroppingService is a raw socket
 * server for connections that are kept open and then dropped. Two outcomes stay apart: send()
 * gives a SendError when no reply came, and otherwise a Reply whose status and body flags tell
 * what went wrong.
 */
#include "sidecar/loopback_client/loopback_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "async_runtime/clock.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::sidecar::loopback_client {
namespace {

using test_support::DevSidecar;
using test_support::TempDir;

// Goes to the service through its environment and to the client through connection(), so the two
// match unless a test passes another token.
constexpr std::string_view kToken = "TestToken0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A line of /proc/self/status such as VmRSS or VmHWM, in bytes.
std::size_t memory_figure(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon check keeps a field from matching a longer name that starts the same way. The
    // kernel gives the figure in kB, so "VmRSS:   1234 kB" becomes 1234 * 1024 = 1263616; stoull
    // skips the leading blanks and stops before the unit.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  // Without a matching line the figure is 0, which a caller cannot tell from a real zero.
  return 0;
}

// Builds a reply as send() would return it, without a network. Passing false for complete stands
// for a body that broke off.
Reply reply(std::uint16_t status, std::string body, bool complete = true) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.body_complete = complete;
  return r;
}

// Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter become two escapes.
// Dots are unreserved and stay, which is why "../etc" keeps its dots and loses only the slash.
TEST(EncodeComponent, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" /?%", "%20%2F%3F%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"../etc", "..%2Fetc"},
      {"a&b=c#d", "a%26b%3Dc%23d"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(encode_component(in), out) << in;
}

// Encoding leaves dots alone, so a segment of one or two dots would still be resolved as a path
// step and has to be refused. Three dots are an ordinary name. In "%2e" the percent sign itself is
// encoded, so the service decodes it back to the literal text and not to a dot.
TEST(EncodePathSegment, RefusesValuesThatWouldNameAnotherRoute) {
  EXPECT_EQ(encode_path_segment("").error(), SegmentError::empty);
  EXPECT_EQ(encode_path_segment(".").error(), SegmentError::dot_segment);
  EXPECT_EQ(encode_path_segment("..").error(), SegmentError::dot_segment);
  EXPECT_EQ(encode_path_segment("..."), "...");
  EXPECT_EQ(encode_path_segment("a/.."), "a%2F..");
  EXPECT_EQ(encode_path_segment("%2e"), "%252e");
}

// An escaped dot counts as a dot in either letter case, so "%2e" and ".%2E" are refused like "."
// and "..". An escaped slash does not end a segment, so "a%2F.." is one ordinary name. The check
// stops at the question mark, and dots in the query are allowed.
TEST(ValidRequestPath, RefusesEmptyAndDotSegmentsBeforeTheQuery) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/health", true},           {"/projects/p.1/environment-requirements", true},
      {"/projects/...", true},     {"/echo?x=..&y=/./", true},
      {"/projects/a%2F..", true},  {"", false},
      {"health", false},           {"/", false},
      {"/projects/", false},       {"/projects//x", false},
      {"/projects/.", false},      {"/terminal/sessions/../input", false},
      {"/projects/..?x=1", false}, {"/projects/%2e", false},
      {"/projects/.%2E", false},   {"/projects/%2E%2e/x", false},
  };
  for (const auto& [path, ok] : cases)
    EXPECT_EQ(valid_request_path(path), ok) << path;
}

// The code stays in the text even when it has no standard phrase, as with 599.
TEST(LoopbackStatusText, UsesTheStandardPhraseOrMarksTheCodeUnknown) {
  EXPECT_EQ(status_text(404), "sidecar request returned 404 Not Found");
  EXPECT_EQ(status_text(500), "sidecar request returned 500 Internal Server Error");
  EXPECT_EQ(status_text(418), "sidecar request returned 418 I'm a teapot");
  EXPECT_EQ(status_text(511), "sidecar request returned 511 Network Authentication Required");
  EXPECT_EQ(status_text(599), "sidecar request returned 599 <unknown status code>");
}

TEST(LoopbackRequest, BuildsThePlainLoopbackUrl) {
  auto request = loopback_request({"127.0.0.1", secret::SecretString::copy_of(kToken), 8080},
                                  Method::get, "/health");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url(), "http://127.0.0.1:8080/health");
}

TEST(LoopbackReplyChecks, JudgeByStatusAndPassOnTheAgentServicesOwnMessage) {
  // code is optional apart from message: a refusal may carry a code while its message falls back
  // to the status text.
  struct Case {
    std::uint16_t status;
    std::string body;
    bool ok;
    std::string message;
    std::optional<std::string> code;
  };
  // 299 is still a success and 300 is not. A message is passed on with its spaces, but one of
  // blanks alone gives way to the status text while its code, busy, survives. A body that breaks
  // the expected form is dropped whole: with message 42 the code bad is lost too, and a repeated
  // member or trailing text has the same effect.
  const Case cases[] = {
      {200, "", true, "", {}},
      {299, "x", true, "", {}},
      {300, "", false, "sidecar request returned 300 Multiple Choices", {}},
      {304, "", false, "sidecar request returned 304 Not Modified", {}},
      {404, R"({"message":"  Gone \n"})", false, "  Gone \n", {}},
      {409, R"({"error":"busy","message":" \t\n"})", false, "sidecar request returned 409 Conflict",
       "busy"},
      {409, R"({"error":"","message":null,"extra":[1]})", false,
       "sidecar request returned 409 Conflict", ""},
      {422,
       R"({"error":"bad","message":42})",
       false,
       "sidecar request returned 422 Unprocessable Entity",
       {}},
      {400,
       R"({"message":"a","message":"b"})",
       false,
       "sidecar request returned 400 Bad Request",
       {}},
      {500, "<html>oops</html>", false, "sidecar request returned 500 Internal Server Error", {}},
      {503,
       R"({"message":"Try later."} trailing)",
       false,
       "sidecar request returned 503 Service Unavailable",
       {}},
  };
  for (const auto& c : cases) {
    auto r = ensure_success_response_detailed(reply(c.status, c.body));
    ASSERT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(r->body, c.body);
      continue;
    }
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    // The plain variant must give the same message as the detailed one; it differs in leaving out
    // the code.
    auto plain = ensure_success_response(reply(c.status, c.body));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), c.message);
  }
}

// A success status does not make a reply readable: an empty 204 and a complete JSON text with more
// after it both fail. The third line fails on the incomplete flag alone, as its body would parse.
TEST(LoopbackReplyChecks, AReadFailureIsTheFixedUnreadableText) {
  const std::string unreadable(kUnreadableReplyText);
  EXPECT_EQ(read_json_response(reply(204, "")).error(), unreadable);
  EXPECT_EQ(read_json_response(reply(200, R"({"a":1} x)")).error(), unreadable);
  EXPECT_EQ(read_json_response(reply(200, R"({"a":1})", false)).error(), unreadable);
  // The JSON value null is a valid reply and differs from no body at all, which
  // read_null_response() refuses below.
  EXPECT_TRUE(read_json_response(reply(200, " null \n"))->is_null());
  EXPECT_TRUE(read_null_response(reply(200, "\tnull\r\n")));
  EXPECT_EQ(read_null_response(reply(200, "{}")).error(), unreadable);
  EXPECT_EQ(read_null_response(reply(200, "")).error(), unreadable);
  // A refusal keeps its own text, even when the body broke off.
  EXPECT_EQ(read_json_response(reply(404, R"({"message":"No such project."})", false)).error(),
            "No such project.");
}

// Each test gets its own directory and service. start() has to run before connection(), which
// reads the port from the running service.
class LoopbackAgainstDevSidecar : public ::testing::Test {
 protected:
  void start(const std::string& routes = "[]") {
    // The routes are written before the launch, because the service is given only the path of the
    // file.
    test_support::write_file(dir / "routes.json", routes);
    sidecar.emplace(CALDERMOSS_BIN_DIR, std::map<std::string, std::string>{
                                            {"CALDERMOSS_SIDECAR_TOKEN", std::string(kToken)},
                                            {"DEV_SIDECAR_ROUTES", (dir / "routes.json").string()},
                                            {"DEV_SIDECAR_LOG", (dir / "log.jsonl").string()}});
  }
  SidecarConnection connection(std::string_view token = kToken) const {
    return {"127.0.0.1", secret::SecretString::copy_of(token), sidecar->port()};
  }
  // The requests it received (the log also holds its launch environment).
  std::vector<nlohmann::json> log() const {
    auto entries = test_support::read_json_lines(dir / "log.jsonl");
    // Keeps the entries that have a method, so the sizes compared in the tests count requests
    // alone.
    std::erase_if(entries, [](const nlohmann::json& e) { return !e.contains("method"); });
    return entries;
  }

  // Declared before the service and therefore destroyed after it, so the directory with its routes
  // and log outlives the process that uses them.
  TempDir dir;
  std::optional<DevSidecar> sidecar;
};

TEST_F(LoopbackAgainstDevSidecar, SendsTheBearerTokenAndAJsonBody) {
  start(R"([{"method":"POST","path":"/echo?x=%2F","status":200,"body":{"ok":true}}])");
  // encode_component() turns the slash into %2F, which is how the scripted route spells its query.
  auto request = loopback_request(connection(), Method::post, "/echo?x=" + encode_component("/"));
  ASSERT_TRUE(request);
  json::Value body = json::Value::object();
  body["name"] = "n";
  auto value = read_json_response(*request->json_body(body).send());
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["ok"], true);
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["headers"]["Authorization"], "Bearer " + std::string(kToken));
  EXPECT_EQ(entries[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(entries[0]["body"], R"({"name":"n"})");
}

TEST_F(LoopbackAgainstDevSidecar, AWrongTokenIsRefusedWithTheServicesMessage) {
  start();
  auto request = loopback_request(connection("NotTheToken"), Method::get, "/health");
  auto r = ensure_success_response_detailed(*request->send());
  ASSERT_FALSE(r);
  // The code comes from the service's reply, so the request did arrive and was refused there, not
  // in the client.
  EXPECT_EQ(r.error().code, "unauthorized");
}

TEST_F(LoopbackAgainstDevSidecar, ScriptedRepliesAnswerInSequence) {
  // The first route answers once because of times, and the next request for the same path falls
  // through to the second.
  start(R"([{"method":"GET","path":"/x","status":404,"body":{"message":"  Gone \n"},"times":1},
            {"method":"GET","path":"/x","status":200,"raw":"not json"}])");
  auto first = read_json_response(*loopback_request(connection(), Method::get, "/x")->send());
  EXPECT_EQ(first.error(), "  Gone \n");
  auto second = read_json_response(*loopback_request(connection(), Method::get, "/x")->send());
  EXPECT_EQ(second.error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
}

TEST_F(LoopbackAgainstDevSidecar, TransportFailuresSendNothingOrGetNoReply) {
  // The two failures differ in kind. /drop closes without a status line, so send() gives an error;
  // /cut sends its head and part of the body, so there is a Reply, marked incomplete.
  start(R"([{"method":"GET","path":"/drop","drop":true},
            {"method":"GET","path":"/cut","status":200,"body":{"long":"enough"},"truncate":true}])");
  EXPECT_EQ(loopback_request(connection(), Method::get, "/drop")->send().error(),
            SendError::transport);
  auto cut = loopback_request(connection(), Method::get, "/cut")->send();
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->body_complete);
  EXPECT_EQ(read_json_response(*cut).error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");

  // A token that would split the header is never put on the wire.
  const auto before = log().size();
  auto injected = loopback_request(connection("abc\r\nX-Evil: 1"), Method::get, "/health");
  EXPECT_EQ(injected->send().error(), SendError::transport);
  // An unchanged log size shows that the request failed in the client, before anything reached the
  // service.
  EXPECT_EQ(log().size(), before);
}

TEST_F(LoopbackAgainstDevSidecar, StreamsSuccessBodiesPastTheCapAndKeepsRefusalsWhole) {
  const std::string big(64 * 1024, 'a');
  start(R"([{"method":"GET","path":"/file","status":200,"raw":")" + big + R"("},
            {"method":"GET","path":"/refused","status":409,
             "body":{"error":"analysis_source_changed","message":"Changed."}}])");
  std::string received;
  std::optional<std::string> declared;
  // The cap of 16 bytes is far below the 65536 sent: it limits what the client stores, not what it
  // hands to the sink. The body of the reply therefore stays empty.
  auto streamed = loopback_request(connection(), Method::get, "/file")
                      ->max_reply_bytes(16)
                      .stream_success_body([&](const Reply& head, std::string_view chunk) {
                        // The head is already complete when a chunk arrives, so a sink can read
                        // the announced length before the body ends.
                        declared = head.header("Content-Length");
                        received.append(chunk);
                        return true;
                      })
                      .send();
  ASSERT_TRUE(streamed);
  EXPECT_TRUE(streamed->body_complete);
  EXPECT_TRUE(streamed->body.empty());
  EXPECT_EQ(received, big);
  EXPECT_EQ(declared, std::to_string(big.size()));

  // A sink that has seen enough ends the exchange.
  std::size_t chunks = 0;
  auto stopped = loopback_request(connection(), Method::get, "/file")
                     ->stream_success_body([&](const Reply&, std::string_view) {
                       ++chunks;
                       // Returning false ends the transfer. It is not a send error: the reply
                       // comes back with body_complete false after a single chunk.
                       return false;
                     })
                     .send();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->body_complete);
  EXPECT_EQ(chunks, 1u);

  bool sunk = false;
  // A refusal bypasses the sink and is kept in the body, so its code can still be read and its
  // text never mixes with file content.
  auto refused = loopback_request(connection(), Method::get, "/refused")
                     ->stream_success_body([&](const Reply&, std::string_view) {
                       sunk = true;
                       return true;
                     })
                     .send();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(sunk);
  EXPECT_EQ(ensure_success_response_detailed(*refused).error().code, "analysis_source_changed");
}

TEST_F(LoopbackAgainstDevSidecar, APathThatWouldBeResolvedIsNeverSent) {
  start(R"([{"method":"GET","path":"/projects/","status":200,"body":[]},
            {"method":"POST","path":"/terminal","status":200,"body":{}}])");
  for (const std::string path : {"/projects/.", "/projects/", "/terminal/sessions/..",
                                 "/terminal/sessions/%2E%2E", "/projects//x"}) {
    // The path is checked while the request is built, so there is nothing to send and the caller
    // gets the reconnect text.
    auto request = loopback_request(connection(), Method::post, path);
    ASSERT_FALSE(request) << path;
    EXPECT_EQ(request.error(), "Caldermoss is reconnecting automatically.");
  }
  // Dots inside a segment are sent as they stand.
  auto dotted = loopback_request(connection(), Method::get, "/projects/a..b/...");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->send()->status, 404);
  const auto entries = log();
  // The one entry is the dotted request; none of the five refused paths reached the service.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], "/projects/a..b/...");
}

TEST_F(LoopbackAgainstDevSidecar, ARunawayReplyIsCutOffAtTheCapWhileItArrives) {
  // 1 GiB in chunks, with no length announced: only counting while reading can stop it.
  const std::string chunk(64 * 1024, 'x');
  // 16384 repeats of 64 KiB make 1 GiB. The doubled braces are literal braces to fmt.
  start(fmt::format(R"([{{"method":"GET","path":"/huge","raw":"{}","repeat":16384}},
                        {{"method":"GET","path":"/refused","status":500,"raw":"{}","repeat":16384}}])",
                    chunk, chunk));
  // Forget the peak so far, so the figure below belongs to this exchange alone: the client, and
  // libcurl that it loads on first use, are made before.
  prepare();
  // Writing 5 resets the peak figure of the process. The stream is a temporary, so it is flushed
  // and closed at the end of this statement, before the next figure is read.
  ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5");
  const std::size_t before = memory_figure("VmRSS");
  auto huge = loopback_request(connection(), Method::get, "/huge")->send();
  // Read right after the exchange, before later work can raise the peak.
  const std::size_t peak = memory_figure("VmHWM");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);
  EXPECT_TRUE(huge->body_too_large);
  // Nothing of an oversized body is kept, not even the part below the cap.
  EXPECT_TRUE(huge->body.empty());
  EXPECT_EQ(read_json_response(*huge).error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  // The figures are unsigned, so min() gives 0 growth when the peak is below the starting figure,
  // where a plain subtraction would wrap to a huge number.
  EXPECT_LT(peak - std::min(peak, before), 4 * kDefaultReplyCap)
      << "the body was read far past the cap";
  // A refusal that runs away is judged by its status alone.
  auto refused = loopback_request(connection(), Method::get, "/refused")->send();
  ASSERT_TRUE(refused);
  EXPECT_EQ(ensure_success_response(*refused).error(),
            "sidecar request returned 500 Internal Server Error");
}

TEST_F(LoopbackAgainstDevSidecar, ACallerSetsItsOwnCapForAnnouncedAndStreamedBodies) {
  const std::string kib(1024, 'y');
  start(fmt::format(R"([{{"method":"GET","path":"/kib","raw":"{0}"}},
                        {{"method":"GET","path":"/two-kib","raw":"{0}{0}"}},
                        {{"method":"GET","path":"/streamed","raw":"{1}","repeat":320}}])",
                    kib, std::string(64 * 1024, 'z')));
  struct Case {
    std::string path;
    std::size_t cap;
    bool fits;
    std::size_t size;
  };
  // The cap is inclusive: 1024 bytes fit a cap of 1024, while 2048 against 2047 fail by one byte.
  // 320 repeats of 64 KiB make 20 MiB, again one byte over the first streamed cap. A body that
  // does not fit comes back with size 0, but its status is kept.
  const Case cases[] = {
      {"/kib", 1024, true, 1024},
      {"/two-kib", 1024, false, 0},
      {"/two-kib", 2047, false, 0},
      {"/streamed", 20 * 1024 * 1024 - 1, false, 0},
      // Above the default cap, for a caller that asks for it.
      {"/streamed", 32 * 1024 * 1024, true, 20 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    auto r = loopback_request(connection(), Method::get, c.path)->max_reply_bytes(c.cap).send();
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body_complete, c.fits) << c.path << " " << c.cap;
    EXPECT_EQ(r->body_too_large, !c.fits) << c.path << " " << c.cap;
    EXPECT_EQ(r->body.size(), c.size) << c.path << " " << c.cap;
  }
}

TEST(LoopbackTransport, ARefusedConnectionIsTheReconnectTextNeverCurlsWords) {
  SidecarConnection c{"127.0.0.1", secret::SecretString::copy_of(kToken),
                      test_support::closed_port()};
  auto r = loopback_request(c, Method::get, "/health")->send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::transport);
  // Both ways of asking for the transport text must agree, so the user sees the same words
  // whichever path reports it.
  EXPECT_EQ(SidecarResponseError::transport().message, "Caldermoss is reconnecting automatically.");
  EXPECT_EQ(request_transport_error(), "Caldermoss is reconnecting automatically.");
}

// A service that answers the GETs of a connection and keeps it open, and drops a connection
// without a word when any other request arrives on it, as an agent service going down would.
class DroppingService {
 public:
  DroppingService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below reads it back,
    // in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and the port is known, so a test can connect as soon
    // as the constructor returns.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~DroppingService() {
    // The order matters: shutdown() wakes the thread that is blocked in accept4(), and the
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still holds it.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int changes() const { return changes_.load(); }

 private:
  void serve(std::stop_token stop) {
    // The threads are joined when this vector goes out of scope, so serve() returns only after
    // every conversation has ended.
    std::vector<std::jthread> connections;
    while (!stop.stop_requested()) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        break;
      connections.emplace_back([this, client] { converse(client); });
    }
  }
  void converse(int client) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      // A read may bring part of a request or more than one, so bytes collect in pending until the
      // blank line that ends the headers.
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
          break;
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (!pending.starts_with("GET ")) {
        // Counted before the connection is closed, so the count is already in place when the
        // client notices the drop. The request body is not waited for.
        ++changes_;
        break;
      }
      // The served GETs have no body, so whatever follows the blank line is the start of the next
      // request.
      pending.erase(0, end + 4);
      // Content-Length matches the two bytes of {}, which lets the client see the end of the reply
      // and keep the connection for reuse.
      const std::string_view answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";
      if (::write(client, answer.data(), answer.size()) < 0)
        break;
    }
    ::close(client);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because connection threads raise it while the test thread reads it.
  std::atomic<int> changes_{0};
  std::jthread thread_;
};

TEST(LoopbackTransport, ARequestThatChangesStateIsSentOnceEvenWhenItsConnectionDrops) {
  for (const Method method : {Method::post, Method::put, Method::patch, Method::delete_}) {
    // A new service for each method, so its count starts at 0 and belongs to that method alone.
    DroppingService service;
    SidecarConnection c{"127.0.0.1", secret::SecretString::copy_of(kToken), service.port()};
    const auto deadline =
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(10));
    // A read first leaves a pooled connection that the request could otherwise be sent on again.
    auto warm = loopback_request(c, Method::get, "/health")->send(deadline);
    ASSERT_TRUE(warm);
    EXPECT_EQ(warm->status, 200);
    auto changing = loopback_request(c, method, "/projects");
    ASSERT_TRUE(changing);
    if (method != Method::delete_)
      changing->json_body(std::string(R"({"name":"a"})"));
    auto r = changing->send(deadline);
    ASSERT_FALSE(r) << to_string(method);
    EXPECT_EQ(r.error(), SendError::transport) << to_string(method);
    // Exactly one: 0 would mean the request never arrived, and 2 that the client sent it again
    // after the drop.
    EXPECT_EQ(service.changes(), 1) << to_string(method);
  }
}

TEST_F(LoopbackAgainstDevSidecar, ADeadlineOnAnInjectedClockEndsAWaitingExchange) {
  start(R"([{"method":"GET","path":"/slow","status":200,"body":{},"delayMs":30000}])");
  async_runtime::ManualClock clock;
  const auto deadline = async_runtime::Deadline::after(clock, std::chrono::seconds(420));
  // Starts as transport, so the elapsed result checked below can only come from send().
  std::expected<Reply, SendError> result = std::unexpected(SendError::transport);
  std::jthread waiter(
      [&] { result = loopback_request(connection(), Method::get, "/slow")->send(deadline); });
  // Time moves only once the service has logged the request, so the deadline ends an exchange that
  // is under way.
  ASSERT_TRUE(test_support::eventually([&] { return log().size() == 1; }));
  clock.advance(std::chrono::seconds(419));
  // Brings the clock to exactly 420 seconds, which already counts as elapsed. The service waits 30
  // real seconds, so its reply is not what ends the exchange.
  clock.advance(std::chrono::seconds(1));
  // result is written by the other thread, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(result.error(), SendError::elapsed);
}

}  // namespace
}  // namespace caldermoss::sidecar::loopback_client
