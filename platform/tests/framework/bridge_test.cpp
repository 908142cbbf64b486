/*
 * Drives the window bridge over a real Unix socket, exchanging one JSON value per line. A request
 * carries an id and gets an answer with the same id, while events arrive without one and may stand
 * between answers, so tests choose between reading the next line and skipping to the next answer.
 * The fixture builds an app with a test command, two URI schemes and a page-load log, then starts
 * a bridge on it; tests about start-up, socket paths and accept timing build their own. A bridge
 * has to go before its app and its temporary folder.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base64/base64.hpp"
#include "test_support.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::platform {
namespace {

using nlohmann::json;

// A bridge client with a bounded wait on every read.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) : fd_(testing::connect_to(path)) {}
  ~Client() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE that
  // would end the whole test program. The text must go out in a single call, as a short count
  // fails too.
  void send(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // The next line as it was written; empty once the connection closed.
  std::string next_line() {
    // Buffered text is searched before the socket is read, because one receive may bring several
    // lines or part of one. After receiving "a\nb" the call returns "a" and keeps "b" until its
    // newline arrives.
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // An orderly close gives 0 and an error, including an expired receive timeout, gives -1;
      // both come back as the empty line.
      if (n <= 0)
        return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // A lost connection becomes the plain string "closed", which equals no expected object and shows
  // up readably in a failure message. Objects parsed here have sorted keys, so comparing them says
  // nothing about the order on the wire.
  json next() {
    std::string line = next_line();
    return line.empty() ? json("closed") : json::parse(line);
  }
  // The next line that is not an event.
  json answer() {
    while (true) {
      json j = next();
      // "closed" is not an object and is returned at once; otherwise a dead connection would keep
      // this loop spinning.
      if (!j.is_object() || !j.contains("event"))
        return j;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Text that does not decode becomes a marker that fails the caller's comparison, so no separate
// check is needed.
std::string unbase64(const std::string& s) {
  return caldermoss::base64::decode(s).value_or("<not base64>");
}

// Members are destroyed in reverse order of declaration: the bridge first, then the app it refers
// to, then the folder with the socket. The page-load callback holds a pointer to the fixture, so
// the log and its mutex are declared before the app and outlive it.
class PlatformBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder b;
    b.invoke_handler([](Invoke call) {
      // Returning false means that no handler took the command, which the caller sees as "not
      // found". Having rejected a call still counts as taking it, so that path returns true.
      if (call.message.command != "ping")
        return false;
      // With an "echo" member the arguments come back whole, whatever else they hold; this is what
      // the member-order test relies on.
      if (const auto* args = call.message.payload.value(); args && args->contains("echo")) {
        call.resolver.resolve(*args);
        return true;
      }
      auto v = arg_string(call, "projectId");
      if (!v) {
        // The error text of the failed argument lookup goes to the client as it is, which is where
        // "invalid args `projectId`" comes from.
        call.resolver.reject(v.error());
        return true;
      }
      // Answer from another thread, as asynchronous commands do.
      std::thread([r = std::move(call.resolver), s = *v]() mutable {
        r.resolve(json{{"id", s}});
      }).join();
      return true;
    });
    b.register_uri_scheme("forvale-media", [](App&, const SchemeRequest&) {
      // The body holds a zero byte and a byte that is not valid UTF-8, so it survives the JSON
      // line only if it is encoded as binary.
      return Response{206, {{"Content-Range", "bytes 0-2/10"}}, {0x00, 0xff, 0x10}};
    });
    // Answers with the label of the web view that asked.
    b.register_uri_scheme("forvale-echo", [](App&, const SchemeRequest& r) {
      return Response{200, {}, {r.webview_label.begin(), r.webview_label.end()}};
    });
    b.on_page_load([this](Window& w, const PageLoadEvent& ev) {
      // Page loads may be reported on a thread other than the one running the test, so both the
      // writer and the reader of the log take the lock.
      std::lock_guard lock(loads_mutex_);
      loads_.push_back(
          fmt::format("{} {} {}", w.label(),
                      ev.phase == PageLoadEvent::Phase::started ? "started" : "finished", ev.url));
    });
    app_ = std::make_unique<App>(*b.build(testing::make_context()));
    path_ = dir_.path() / "bridge.sock";
    auto bridge = WindowBridge::start(*app_, path_);
    ASSERT_TRUE(bridge) << bridge.error().message;
    bridge_ = std::move(*bridge);
  }
  void TearDown() override {
    // Dropping the bridge must remove its socket file. This has to be checked here, while the
    // folder still exists.
    bridge_.reset();
    EXPECT_FALSE(std::filesystem::exists(path_));
  }

  std::vector<std::string> loads() {
    std::lock_guard lock(loads_mutex_);
    return loads_;
  }

  std::mutex loads_mutex_;
  std::vector<std::string> loads_;
  test_support::TempDir dir_ = test_support::short_temp_dir();
  std::unique_ptr<App> app_;
  std::filesystem::path path_;
  std::unique_ptr<WindowBridge> bridge_;
};

TEST_F(PlatformBridgeTest, CallsRefusalsAndMalformedLines) {
  struct stat st {};
  // lstat looks at the entry itself and would not follow a link; the mode must leave the socket to
  // its owner alone.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Client c(path_);
  ASSERT_TRUE(c.connected());
  // Eight requests go out in one write and are answered in the order sent, so the checks below can
  // read them off one by one.
  c.send(R"({"id":1,"cmd":"ping","args":{"projectId":"p7"}})"
         "\n"
         R"({"id":2,"cmd":"Ping","args":{}})"
         "\n"
         R"({"id":3,"cmd":"get_project","args":{}})"
         "\n"
         "not json\n"
         R"({"cmd":"ping"})"
         "\n"
         R"({"id":4,"cmd":"plugin:app|version"})"
         "\n"
         R"({"id":"s","load":"/x","cmd":"ping"})"
         "\n"
         R"({"id":6,"cmd":"ping","cmd":"Ping"})"
         "\n");
  EXPECT_EQ(c.answer(), json::parse(R"({"id":1,"ok":true,"result":{"id":"p7"}})"));
  // Command names are case-sensitive: "Ping" stops at the access check, whereas "get_project"
  // passes it and then finds no handler. The two refusals have different texts.
  EXPECT_EQ(c.answer(),
            json::parse(R"({"id":2,"ok":false,"error":"Command Ping not allowed by ACL"})"));
  EXPECT_EQ(c.answer(),
            json::parse(R"({"id":3,"ok":false,"error":"Command get_project not found"})"));
  // Without a readable id the answer carries null. That holds for text that is not JSON and, next,
  // for valid JSON that lacks an id.
  auto bad = c.answer();
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_TRUE(c.answer()["id"].is_null());
  EXPECT_EQ(c.answer(), json::parse(R"({"id":4,"ok":true,"result":"0.9.0"})"));
  // A request may ask for one thing only, so "load" together with "cmd" is refused. The line
  // itself was readable, hence its id is returned.
  auto both = c.answer();
  EXPECT_EQ(both["id"], "s");
  EXPECT_FALSE(both["ok"].get<bool>());
  auto duplicate = c.answer();  // a member given twice is refused, not last-wins
  EXPECT_TRUE(duplicate["id"].is_null());
  EXPECT_FALSE(duplicate["ok"].get<bool>());
  // The connection survived all of that.
  c.send(R"({"id":5,"cmd":"ping","args":{}})"
         "\n");
  EXPECT_TRUE(c.answer()["error"].get<std::string>().starts_with("invalid args `projectId`"));
}

TEST_F(PlatformBridgeTest, MembersKeepTheirOrderInArgumentsResultsAndEvents) {
  Client c(path_);
  ASSERT_TRUE(c.connected());
  c.send(
      R"({"id":1,"cmd":"ping","args":{"zeta":1,"echo":true,"alpha":{"y":1,"b":[{"k":1,"c":2}]}}})"
      "\n");
  // Compared as raw text, because parsed objects are equal whatever the order of their members.
  EXPECT_EQ(
      c.next_line(),
      R"({"id":1,"ok":true,"result":{"zeta":1,"echo":true,"alpha":{"y":1,"b":[{"k":1,"c":2}]}}})");

  // ordered_json keeps the order of insertion; the plain type would sort these members and put
  // "createdAt" first.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["sessionId"] = "s1";
  payload["sequence"] = 7;
  payload["data"] = "ls";
  payload["createdAt"] = "t";
  ASSERT_TRUE(app_->emit("caldermoss://terminal-output", payload));
  EXPECT_EQ(
      c.next_line(),
      R"({"event":"caldermoss://terminal-output","payload":{"sessionId":"s1","sequence":7,"data":"ls","createdAt":"t"}})");
}

TEST_F(PlatformBridgeTest, EventsReachEveryClientAndAnswersOnlyTheCaller) {
  Client a(path_), b(path_);
  ASSERT_TRUE(a.connected() && b.connected());
  // Both are registered once each has had an answer.
  a.send(R"({"id":1,"cmd":"plugin:app|version"})"
         "\n");
  b.send(R"({"id":1,"cmd":"plugin:app|version"})"
         "\n");
  ASSERT_EQ(a.answer()["id"], 1);
  ASSERT_EQ(b.answer()["id"], 1);
  EXPECT_EQ(bridge_->client_count(), 2u);

  ASSERT_TRUE(app_->emit("caldermoss://sidecar-status", {{"status", "healthy"}}));
  auto expected =
      json::parse(R"({"event":"caldermoss://sidecar-status","payload":{"status":"healthy"}})");
  EXPECT_EQ(a.next(), expected);
  EXPECT_EQ(b.next(), expected);
  // Events of other windows do not reach the main window's page.
  auto preview = *app_->create_webview_window(testing::window("preview"));
  ASSERT_TRUE(preview.emit("caldermoss://only-preview", 1));
  a.send(R"({"id":9,"cmd":"ping","args":{"projectId":"a"}})"
         "\n");
  EXPECT_EQ(a.next()["id"], 9);  // the next line is the answer, no stray event
  b.send(R"({"id":10,"cmd":"plugin:app|version"})"
         "\n");
  EXPECT_EQ(b.next()["id"], 10);
}

TEST_F(PlatformBridgeTest, LoadServesContentAndSchemes) {
  Client c(path_);
  c.send(R"({"id":1,"load":"/projects/42"})"
         "\n"
         R"({"id":2,"load":"forvale-media://localhost/a"})"
         "\n"
         R"({"id":3,"load":"https://example.com/"})"
         "\n");
  auto page = c.answer();
  // No asset is stored under this path, so the index page answers, just as it does for a page
  // address opened in the app.
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["headers"]["Content-Type"], "text/html");
  EXPECT_FALSE(page["headers"].contains("Content-Security-Policy"));
  EXPECT_EQ(unbase64(page["body"]), testing::kIndexHtml);
  auto media = c.answer();
  EXPECT_EQ(media["status"], 206);
  // The bytes 00 FF 10 split into the six-bit values 0, 15, 60 and 16, which Base64 writes as A,
  // P, 8 and Q.
  EXPECT_EQ(media["body"], "AP8Q");
  EXPECT_EQ(media["headers"]["Content-Range"], "bytes 0-2/10");
  // An address that is neither app content nor of a registered scheme gets an error under its own
  // id, and nothing is fetched for it.
  auto refused = c.answer();
  EXPECT_EQ(refused["id"], 3);
  EXPECT_FALSE(refused["ok"].get<bool>());
}

TEST_F(PlatformBridgeTest, FramedCallsAreRefusedLoadsNameTheirWebViewAndThePageCanReload) {
  // Created first so that request 4 can name it; request 5 names a window that does not exist and
  // must fail rather than fall back to the main one.
  auto preview = *app_->create_webview_window(testing::window("html-preview-1"));
  Client c(path_);
  c.send(R"({"id":1,"cmd":"ping","args":{"projectId":"p"},"frame":"forvale-echo://localhost/x"})"
         "\n"
         R"({"id":2,"cmd":"plugin:app|version","frame":"index.html"})"
         "\n"
         R"({"id":3,"load":"forvale-echo://localhost/x"})"
         "\n"
         R"({"id":4,"load":"forvale-echo://localhost/x","window":"html-preview-1"})"
         "\n"
         R"({"id":5,"load":"forvale-echo://localhost/x","window":"gone"})"
         "\n"
         R"({"id":6,"navigate":"index.html"})"
         "\n"
         R"({"id":7,"windows":true})"
         "\n"
         R"({"id":8,"navigate":7})"
         "\n"
         R"({"id":9,"cmd":"ping","frame":1})"
         "\n");
  // What a framed document sends never reaches a command or a framework operation.
  EXPECT_EQ(c.answer(),
            json::parse(R"({"id":1,"ok":false,"error":"Command ping not allowed by ACL"})"));
  EXPECT_EQ(c.answer(),
            json::parse(
                R"({"id":2,"ok":false,"error":"Command plugin:app|version not allowed by ACL"})"));
  // The echo scheme returns the label it was asked for: a load without "window" counts as the main
  // window's, and one with it as the named window's.
  EXPECT_EQ(unbase64(c.answer()["body"]), "main");
  EXPECT_EQ(unbase64(c.answer()["body"]), "html-preview-1");
  EXPECT_EQ(c.answer(),
            json::parse(R"({"id":5,"ok":false,"error":"no window labelled \"gone\""})"));
  EXPECT_EQ(c.answer(), json::parse(R"({"id":6,"ok":true,"result":null})"));
  // Answer 6 has been read by now, so both phases of the navigation are already in the log.
  EXPECT_EQ(loads(),
            (std::vector<std::string>{"main started index.html", "main finished index.html"}));
  auto windows = c.answer()["result"];
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0],
            json::parse(R"({"label":"main","title":"Caldermoss","url":"index.html","width":800,
      "height":600,"focused":false,"incognito":false,"dragDropEnabled":true})"));
  EXPECT_EQ(windows[1]["label"], "html-preview-1");
  // The last two requests have a number where a string belongs. A "frame" of the wrong type is
  // refused, not ignored, or the call would pass for one from the top page.
  EXPECT_FALSE(c.answer()["ok"].get<bool>());
  EXPECT_FALSE(c.answer()["ok"].get<bool>());
  (void)preview;
}

TEST_F(PlatformBridgeTest, OverlongLineIsRefusedAndTheConnectionGoesOn) {
  Client c(path_);
  std::string big(kBridgeMaxLine + 10, 'x');
  // Writing from a second thread lets this one read meanwhile, so neither end can block the other
  // on a full socket buffer. The two threads share just the descriptor; the line buffer belongs to
  // the reader.
  std::thread writer([&] {
    c.send(big);
    c.send(
        "\n"
        R"({"id":2,"cmd":"plugin:app|version"})"
        "\n");
  });
  // The oversized line yields a single refusal and its remainder is dropped up to the newline, so
  // the very next answer is for request 2.
  auto refused = c.answer();
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_EQ(c.answer()["id"], 2);
  writer.join();
}

// The directory being listed is itself open and counted, once per call, so compare two results and
// do not read one as an absolute number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST_F(PlatformBridgeTest, ClientThatGoesHasItsDescriptorClosed) {
  const std::size_t before = open_descriptors();
  {
    Client c(path_);
    c.send(R"({"id":1,"cmd":"plugin:app|version"})"
           "\n");
    // The answer proves that the bridge has accepted the connection; before that its descriptor
    // might not exist yet and the count would be one short.
    ASSERT_EQ(c.answer()["id"], 1);
    EXPECT_EQ(open_descriptors(), before + 2);  // the client's end and the bridge's
  }
  // No other client arrives: the bridge's end must go all the same.
  EXPECT_TRUE(test_support::eventually([&] { return open_descriptors() == before; },
                                       std::chrono::seconds(10)));
  EXPECT_EQ(bridge_->client_count(), 0u);
}

// Holds the bridge's accepting thread until released, so that a client stays between its
// connect and the bridge taking it.
class HeldAccepts {
 public:
  // The returned function points back to this object, which must therefore outlive the bridge
  // using it. The wait ends after 30 seconds even without a release, so a failed test cannot hang
  // the accepting thread. Once released, later calls pass straight through.
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    };
  }
  // Returns false when the hook has not been reached in 30 seconds. The flag stays set, so it does
  // not matter whether the hook ran before or after this call.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(PlatformBridge, AClientNotYetTakenGetsEveryEventAfterItsConnectAndNoEarlierOne) {
  test_support::TempDir dir = test_support::short_temp_dir();
  auto app = *Builder().build(testing::make_context());
  const auto path = dir.path() / "b.sock";
  // Declared before the bridge so that it is destroyed after it.
  HeldAccepts held;
  BridgeOptions options;
  options.before_take = held.hook();
  auto bridge = WindowBridge::start(app, path, "main", std::move(options));
  ASSERT_TRUE(bridge) << bridge.error().message;
  ASSERT_TRUE(app.emit("caldermoss://sidecar-status", {{"status", "starting"}}));

  Client c(path);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(held.wait_entered()) << "the accepting thread never saw the connection";
  EXPECT_EQ((*bridge)->client_count(), 0u) << "taken while the accepting thread is held";
  // The accepting thread is still held, so this event can reach the client only if sending it also
  // looks after connections that are waiting to be accepted.
  ASSERT_TRUE(app.emit("caldermoss://sidecar-status", {{"status", "healthy"}}));
  EXPECT_EQ(c.next(), json::parse(R"({"event":"caldermoss://sidecar-status",)"
                                  R"("payload":{"status":"healthy"}})"))
      << "an event sent before the connect is not replayed, one after it is not lost";
  held.release();
  ASSERT_TRUE(app.emit("caldermoss://sidecar-status", {{"status", "quitting"}}));
  // Reading the very next line also shows that the earlier event was not delivered a second time
  // after the release.
  EXPECT_EQ(c.next()["payload"]["status"], "quitting");
  EXPECT_EQ((*bridge)->client_count(), 1u) << "taken once";
  c.send(R"({"id":1,"cmd":"plugin:app|version"})"
         "\n");
  EXPECT_EQ(c.next()["id"], 1);
}

// The page side exists before the set-up hook runs: a client that connects in it sees what the
// hook sends, and its calls wait until the hook has returned.
TEST(PlatformBridge, ListensBeforeTheSetupHookAndServesCallsOnceItReturns) {
  test_support::TempDir dir = test_support::short_temp_dir();
  const auto path = dir.path() / "b.sock";
  // Set before the app is built and run, and cleared after the run so that later tests in the same
  // process do not pick up this path.
  ASSERT_EQ(::setenv(std::string(kHeadlessBridgeEnv).c_str(), path.c_str(), 1), 0);
  std::optional<Client> client;
  bool hook_returned = false;
  Builder b;
  b.setup([&](App& app) -> std::expected<void, std::string> {
    client.emplace(path);
    if (!client->connected())
      return std::unexpected("nothing listens during the set-up hook");
    // The request is sent but its answer is not read here: it comes only after the hook has
    // returned, so waiting for it would block the set-up.
    client->send(R"({"id":1,"cmd":"plugin:app|version"})"
                 "\n");
    if (!app.emit("caldermoss://sidecar-status", {{"status", "starting"}, {"generation", 0}}))
      return std::unexpected("no event");
    hook_returned = true;
    return {};
  });
  auto app = *b.build(testing::make_context());
  std::vector<json> seen;
  const int status = run(app, [&](App& a, RunEvent& ev) {
    if (ev.kind() != RunEvent::Kind::ready)
      return;
    // The event was sent inside the hook and must be first; the answer to the earlier request
    // follows. Exiting afterwards ends the run with status 0.
    seen.push_back(client->next());
    seen.push_back(client->next());
    a.exit(0);
  });
  ::unsetenv(std::string(kHeadlessBridgeEnv).c_str());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(hook_returned);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], json::parse(R"({"event":"caldermoss://sidecar-status",)"
                                 R"("payload":{"status":"starting","generation":0}})"));
  EXPECT_EQ(seen[1], json::parse(R"({"id":1,"ok":true,"result":"0.9.0"})"))
      << "answered after the hook";
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PlatformBridge, StaleSocketReplacedLiveOneAndFilesRefused) {
  test_support::TempDir dir = test_support::short_temp_dir();
  auto app = *Builder().build(testing::make_context());
  auto path = dir.path() / "b.sock";
  testing::make_stale_socket(path);
  {
    auto first = WindowBridge::start(app, path);
    ASSERT_TRUE(first) << first.error().message;
    // The first bridge still answers on this path, so the second start must fail. It must also
    // leave the socket in place, which the client connecting below confirms.
    auto second = WindowBridge::start(app, path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("in use"), std::string::npos);
    Client c(path);
    EXPECT_TRUE(c.connected());
  }
  auto file = dir.path() / "plain";
  std::ofstream(file.string()) << "keep me";
  // An ordinary file at the path is neither replaced nor removed.
  EXPECT_FALSE(WindowBridge::start(app, file));
  EXPECT_TRUE(std::filesystem::exists(file));
  // The path is free here; it is the unknown window label that makes the start fail.
  EXPECT_FALSE(WindowBridge::start(app, dir.path() / "c.sock", "nope"));
}

// A path of exactly `bytes` bytes in `dir`.
std::filesystem::path path_of_length(const std::filesystem::path& dir, std::size_t bytes) {
  // Counts the separator and ".sock" as well. With a folder of 20 bytes and a wish for 98, 26 are
  // used and 72 letters fill the rest. If nothing is left, one letter is used and the path comes
  // out longer than asked, so callers check the length.
  const std::size_t used = dir.native().size() + 1 + std::strlen(".sock");
  return dir / (std::string(bytes > used ? bytes - used : 1, 'p') + ".sock");
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// The limit is the system's own: 107 bytes and the NUL. The private folder the socket is made in
// first has a longer name, which must not count.
TEST(PlatformBridge, EverySocketPathThatFitsIsServedAndALongerOneIsRefusedWithItsLength) {
  test_support::TempDir dir = test_support::short_temp_dir();
  // The shortest name takes 7 bytes with its separator, so a folder of up to 91 bytes still allows
  // a 98-byte path.
  if (dir.path().native().size() + 1 + std::strlen("p.sock") > 98)
    GTEST_SKIP() << "the temporary folder's path leaves no room for a 98-byte socket path";
  auto app = *Builder().build(testing::make_context());
  for (const std::size_t bytes : {98u, 99u, 106u, 107u}) {
    const auto path = path_of_length(dir.path(), bytes);
    ASSERT_EQ(path.native().size(), bytes);
    {
      auto bridge = WindowBridge::start(app, path);
      ASSERT_TRUE(bridge) << bytes << ": " << bridge.error().message;
      // While the bridge runs, the socket is the folder's sole entry: the private folder used to
      // make it has already gone.
      EXPECT_EQ(entries(dir.path()), std::vector<std::string>{path.filename().string()}) << bytes;
      Client c(path);
      ASSERT_TRUE(c.connected()) << bytes;
      // No handler here: the access check's answer shows the call was served.
      c.send("{\"id\":1,\"cmd\":\"ping\"}\n");
      EXPECT_EQ(c.answer(), json::parse(R"({"id":1,"ok":false,"error":"Command ping not found"})"))
          << bytes;
    }
    EXPECT_TRUE(entries(dir.path()).empty()) << bytes;
  }

  // One byte past the limit. The message must give the real length, and the failed start must
  // leave nothing behind.
  const auto too_long = path_of_length(dir.path(), 108);
  auto refused = WindowBridge::start(app, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("the socket path {} is too long (108 bytes; at most 107 fit)",
                        too_long.string()));
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Runs `body` on a thread that sees `dir` read-only. Root writes through mode bits, so for root
// the thread gets a mount namespace of its own with `dir` bound read-only, which ends with the
// thread; anyone else gets `dir` without write permission. Why it could not be made so, or "".
template <class Body>
std::string with_read_only(const std::filesystem::path& dir, Body body) {
  // Reading and entering stay allowed, so the folder can still be listed; full access returns once
  // the body has run.
  if (::geteuid() != 0) {
    std::filesystem::permissions(
        dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    body();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return {};
  }
  // Tried first: a container's root may make a namespace and still be refused the mounts.
  if (auto lacking = test_support::lacks_mounting(); !lacking.empty())
    return lacking;
  std::thread([&] {
    // The copy is private first, so that the bind reaches no other namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    // Binding the folder onto itself makes it a mount point that can have flags of its own. Linux
    // ignores the read-only flag on the first bind, so a second call has to remount it.
    ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    body();
  }).join();
  return {};
}

TEST(PlatformBridge, AFolderTheSocketCannotBeMadeInIsNamedWithWhatFailed) {
  test_support::TempDir dir = test_support::short_temp_dir();
  auto app = *Builder().build(testing::make_context());
  const auto missing = dir.path() / "missing";
  auto absent = WindowBridge::start(app, missing / "b.sock");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message,
            fmt::format("could not make a private folder for the socket in {}: {}",
                        missing.string(), std::strerror(ENOENT)));

  const auto read_only = dir.path() / "read-only";
  std::filesystem::create_directory(read_only);
  const std::string not_read_only = with_read_only(read_only, [&] {
    auto refused = WindowBridge::start(app, read_only / "b.sock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("could not make a private folder for the socket in {}: {}",
                          read_only.string(), std::strerror(::geteuid() == 0 ? EROFS : EACCES)));
  });
  // Looked at from outside the thread's namespace, where the same folder is visible and anything
  // left in it would show.
  EXPECT_TRUE(entries(read_only).empty());
  // The skip comes last, so that the missing-folder checks above have run even where mounting is
  // not possible.
  if (!not_read_only.empty())
    GTEST_SKIP() << "a read-only folder for root " << not_read_only;
}

}  // namespace
}  // namespace caldermoss::platform
