// The file library, attachment and link commands over the window bridge of the real application,
// with the development agent service answering from a script and a stand-in `xdg-open` that
// records what it was asked to open.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../resource_json.hpp"
#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

class LibraryOverTheBridge : public app_harness::AgentServiceTest {
 protected:
  // The order matters: the routes file and the opener must be in place before the child starts,
  // because its environment points to them. A fatal failure here skips the test body, but
  // TearDown() still runs.
  void SetUp() override {
    AgentServiceTest::SetUp();
    app_harness::install_recording_opener(box);
    // The mail link comes back from the service with its `attachment` still in place, so if it is
    // missing from the opened link, the application removed it.
    const json routes = json::array({
        route("POST", "/resources/files?chunked=1", 200,
              {{"uploadId", "u1"}, {"receivedBytes", 0}, {"accepted", {{"z", 1}, {"a", 2}}}}),
        route("POST", "/resources/files/r%2F1/publication/retry", 200,
              resources::testing::file_record("r/1")),
        route("POST", "/pm-chat/threads/t1/external-link", 200,
              {{"url", "mailto:a@b.test?subject=Hi&attachment=%2Fhome%2Fu%2F.ssh%2Fid_rsa"}}),
    });
    app_harness::write_file_atomically(box.root() / "routes.json", routes.dump());
    auto env = box.env(true, {"DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string()});
    app_harness::put_sandbox_bin_first(box, env);
    child.emplace(std::vector<std::string>{}, env);
    auto connected = Bridge::connect(box.socket(), *child);
    // The child's error output goes into the failure message, since a child that never opened its
    // socket leaves little else to go on.
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge);
  }
  void TearDown() override {
    // `child` is empty if SetUp() failed before starting it. A running child is stopped before the
    // base class takes down its own part.
    if (child)
      app_harness::stop_cleanly(*child);
    AgentServiceTest::TearDown();
  }

  static json route(std::string method, std::string path, int status, json body) {
    return test_support::scripted_route(std::move(method), std::move(path), status,
                                        std::move(body));
  }
  // The agent service's library and chat requests; the start-up's own are left aside.
  std::vector<json> requests() {
    std::vector<json> out;
    for (auto& r : box.requests()) {
      // Log entries without a path are skipped first, because indexing a missing key here would
      // add a null that `get` then fails to read as a string.
      if (!r.contains("path"))
        continue;
      const auto path = r["path"].get<std::string>();
      if (path.starts_with("/resources") || path.starts_with("/pm-chat"))
        out.push_back(r);
    }
    return out;
  }
  // Gives an empty string while the log does not exist yet, as a stream that failed to open yields
  // no characters. That lets a test poll it before the opener has run.
  std::string opened_log() const {
    std::ifstream in(box.root() / "opened.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Members are destroyed in reverse order, so the bridge goes first, then the child, and the
  // sandbox they both use goes last.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

// Uses call_line() for the answer as text, because a parsed `json` value would sort its members
// and hide the order being tested. The reply is sorted at both levels, `accepted` before
// `receivedBytes` and `a` before `z`.
TEST_F(LibraryOverTheBridge, AChunkedUploadStepIsSentAsItsExactBodyAndAnsweredSorted) {
  const std::string answer = bridge->call_line(
      "upload_resource_file", {{"projectId", "p1"},
                               {"fileName", "a.png"},
                               {"mimeType", "image/png"},
                               {"contentsBase64", ""},
                               {"upload", {{"byteSize", 3}, {"action", "begin"}}}});
  // Searches for the end of the line only, so whatever the bridge writes before `ok` does not
  // matter.
  EXPECT_NE(answer.find(R"("ok":true,"result":{"accepted":{"a":2,"z":1},"receivedBytes":0,)"
                        R"("uploadId":"u1"}})"),
            std::string::npos)
      << answer;
  const auto sent = requests();
  // Fatal, because the first element is read next. It also shows that the step was sent once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/resources/files?chunked=1");
  EXPECT_EQ(sent[0]["body"], R"({"projectId":"p1","fileName":"a.png","mimeType":"image/png",)"
                             R"("contentsBase64":"","upload":{"action":"begin","byteSize":3}})");
}

// The slash in `r/1` is encoded on the way out, giving `r%2F1`, and the id returns to the page in
// its plain form. A record whose `publication` is null is still a valid answer.
TEST_F(LibraryOverTheBridge, ARetriedPublicationTakesItsEncodedRoute) {
  const auto retried = bridge->call("retry_resource_publication", {{"resourceId", "r/1"}});
  ASSERT_TRUE(retried["ok"]) << retried.dump();
  EXPECT_EQ(retried["result"]["resourceId"], "r/1");
  EXPECT_EQ(retried["result"]["publication"], nullptr);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/resources/files/r%2F1/publication/retry");
  EXPECT_EQ(sent[0]["body"], "{}");
}

// The same rule holds for a library command and a chat command, and each message names its own
// key, `resourceId` or `attachmentId`. Six calls in all leave the request log empty.
TEST_F(LibraryOverTheBridge, IdsThatWouldNameAnotherRouteSendNothing) {
  for (const char* id : {"", ".", ".."}) {
    const auto deleted = bridge->call("delete_resource_file", {{"resourceId", id}});
    EXPECT_EQ(
        deleted["error"],
        "invalid args `resourceId` for command `delete_resource_file`: expected an id that is "
        "not empty, \".\" or \"..\"")
        << id;
    const auto removed =
        bridge->call("remove_pm_chat_attachment", {{"threadId", "t1"}, {"attachmentId", id}});
    EXPECT_EQ(removed["error"],
              "invalid args `attachmentId` for command `remove_pm_chat_attachment`: expected an id "
              "that is not empty, \".\" or \"..\"")
        << id;
  }
  EXPECT_TRUE(requests().empty());
}

// The link asks the mail program to attach a local file. The service confirms it unchanged, and
// the application opens it with the `attachment` part removed and the address and subject kept.
TEST_F(LibraryOverTheBridge, AConfirmedMailLinkOpensWithoutItsAttachment) {
  const auto opened =
      bridge->call("open_pm_chat_link",
                   {{"threadId", "t1"},
                    {"turnId", "u1"},
                    {"url", "mailto:a@b.test?subject=Hi&attachment=%2Fhome%2Fu%2F.ssh%2Fid_rsa"}});
  ASSERT_TRUE(opened["ok"]) << opened.dump();
  EXPECT_EQ(opened["result"], nullptr);
  // The opener is a process of its own, so its log may be written after the command has answered;
  // the test waits for it.
  EXPECT_TRUE(test_support::eventually([&] { return !opened_log().empty(); }));
  // Comparing the whole log, with its single line, also shows that the link was opened only once.
  EXPECT_EQ(opened_log(), "mailto:a@b.test?subject=Hi\n");
}

}  // namespace
}  // namespace caldermoss
