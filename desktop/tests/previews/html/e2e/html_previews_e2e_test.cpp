// Previews and the file processor through the real application: the page's calls, loads and
// reloads over the window bridge, and the development agent service answering from a script and
// writing run-event lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

// Drives the HTML previews and the file tools through the running application, with a scripted
// agent service behind it. start() writes the route script and an empty events file, launches the
// child and connects the bridge; after that a test makes calls, loads preview URLs, reloads the
// page or appends event lines. Results are checked at the bridge and, where it matters, against
// the requests the service recorded. Preview URLs are this prefix followed by a handle, and
// "/document" after the handle names the stored HTML itself.
const std::string kScheme = "forvale-html-preview://localhost/";

class PreviewsOverTheBridge : public app_harness::AgentServiceTest {
 protected:
  // A test calls this once before it touches the bridge. Without routes the service has no
  // scripted answers, which is enough for previews held by the application and for event lines.
  void start(const json& routes = json::array()) {
    app_harness::write_file_atomically(routes_file(), routes.dump());
    test_support::write_file(events_file(), "");
    // The child learns both file paths from its environment, so the files are written before it is
    // launched.
    child.emplace(std::vector<std::string>{},
                  box.env(true, {"DEV_SIDECAR_ROUTES=" + routes_file().string(),
                                 "DEV_SIDECAR_EVENTS=" + events_file().string()}));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    app_harness::wait_healthy(*bridge);
  }
  void TearDown() override {
    // Nothing is stopped if the test ended before the child was launched.
    if (child)
      app_harness::stop_cleanly(*child);
    AgentServiceTest::TearDown();
  }

  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  // The answer line of the last request, as the application wrote it.
  std::string last_line(int id) const {
    for (auto it = bridge->lines().rbegin(); it != bridge->lines().rend(); ++it) {
      // Parsing with exceptions off turns a line that is not JSON into a discarded value, which
      // the is_object check then passes over.
      json line = json::parse(*it, nullptr, false);
      if (line.is_object() && line.value("id", -1) == id)
        return *it;
    }
    return {};
  }
  // What the agent service was asked below these paths (the application's own start-up
  // requests left out).
  std::vector<json> requests_to(std::vector<std::string_view> prefixes) {
    std::vector<json> out;
    for (auto& r : test_support::application_requests(box.requests())) {
      const std::string path = r["path"];
      for (auto prefix : prefixes) {
        if (path.starts_with(prefix)) {
          out.push_back(r);
          // Leaving the inner loop here keeps a request from being listed twice when two prefixes
          // match it.
          break;
        }
      }
    }
    return out;
  }

  // Declared first, so it is destroyed last, after the bridge and the child that use its root.
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(PreviewsOverTheBridge, AnEmbeddedPreviewIsServedUntilThePageReloads) {
  start();
  // The two escaped bytes are one é in UTF-8, so the later comparison also shows that text outside
  // ASCII comes back unchanged.
  const std::string html = "<!doctype html><p>Hello \xc3\xa9</p>";
  auto mounted = bridge->call("mount_html_preview", {{"html", html}});
  ASSERT_EQ(mounted["ok"], true) << mounted.dump();
  const std::string handle = mounted["result"];
  ASSERT_EQ(handle.size(), 43u);

  auto document = bridge->load(kScheme + handle + "/document");
  EXPECT_EQ(document["status"], 200);
  // The bridge carries the body as base64; it is decoded before being compared with the mounted
  // HTML.
  EXPECT_EQ(app_harness::base64_decode(document["body"].get<std::string>()), html);
  const std::string line = last_line(document["id"]);
  // Order is checked on the raw line and values on the parsed object below, since the parsed
  // object no longer knows the order.
  EXPECT_EQ(app_harness::member_order(line, "/headers"),
            (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Cache-Control",
                                      "Referrer-Policy", "Cross-Origin-Resource-Policy"}));
  EXPECT_EQ(document["headers"], json({{"Content-Type", "text/html; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"},
                                       {"Cache-Control", "no-store"},
                                       {"Referrer-Policy", "no-referrer"},
                                       {"Cross-Origin-Resource-Policy", "same-origin"}}));

  // What the framed document sends is refused, and changes nothing.
  auto framed = bridge->request({{"cmd", "mount_html_preview"},
                                 {"args", {{"html", "<p>mine</p>"}}},
                                 {"frame", kScheme + handle + "/document"}});
  EXPECT_EQ(framed["ok"], false);
  EXPECT_EQ(framed["error"], "Command mount_html_preview not allowed by ACL");
  auto framed_status =
      bridge->request({{"cmd", "get_file_tool_status"}, {"frame", kScheme + handle + "/document"}});
  EXPECT_EQ(framed_status["error"], "Command get_file_tool_status not allowed by ACL");
  // The refused status call left no request under /tools, so it was turned down before reaching
  // the service.
  EXPECT_TRUE(requests_to({"/tools"}).empty());

  // Navigating the main page drops its embedded previews: the handle that answered 200 above now
  // gives 404 with an empty body.
  auto reloaded = bridge->request({{"navigate", "index.html"}});
  ASSERT_EQ(reloaded["ok"], true) << reloaded.dump();
  auto gone = bridge->load(kScheme + handle + "/document");
  EXPECT_EQ(gone["status"], 404);
  EXPECT_EQ(gone["headers"], json({{"Cache-Control", "no-store"}}));
  EXPECT_EQ(gone["body"], "");
}

TEST_F(PreviewsOverTheBridge, APreviewWindowIsTitledAndFramesItsDocument) {
  start();
  // The title has two spaces at either end and the five characters that HTML needs escaped. The
  // window title shows them trimmed but unescaped; the shell document further down shows them
  // escaped.
  auto opened =
      bridge->call("open_html_preview", {{"title", "  &<>\"'  "},
                                         {"html", "<p>preview</p>"},
                                         {"viewport", {{"width", 900}, {"height", 700}}}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["result"]["width"], 900);
  EXPECT_EQ(opened["result"]["height"], 700);
  const std::string label = "html-preview-" + opened["result"]["previewId"].get<std::string>();

  auto windows = bridge->request({{"windows", true}});
  // Stays null if no window has the label, and the is_object assertion then prints the whole
  // window list.
  json preview;
  for (const auto& w : windows["result"]) {
    if (w["label"] == label)
      preview = w;
  }
  ASSERT_TRUE(preview.is_object()) << windows.dump();
  EXPECT_EQ(preview["title"], "&<>\"' (Interactive preview)");
  EXPECT_EQ(preview["incognito"], true);
  const std::string url = preview["url"];
  ASSERT_TRUE(url.starts_with(kScheme));
  // The window's URL is its shell, with nothing after the handle, so the rest of the string is the
  // handle.
  const std::string handle = url.substr(kScheme.size());

  // The load names the preview's own window; the same URL without a window is refused below.
  auto shell = bridge->request({{"load", url}, {"window", label}});
  EXPECT_EQ(shell["status"], 200);
  EXPECT_EQ(app_harness::base64_decode(shell["body"].get<std::string>()),
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>&amp;&lt;&gt;&quot;&#39;</title>"
            "<style>html,body{margin:0;height:100%;background:#fff}"
            "iframe{display:block;width:100%;height:100%;border:0}</style></head><body>"
            "<iframe src=\"/" +
                handle + "/document\" title=\"&amp;&lt;&gt;&quot;&#39;\" autofocus></iframe>" +
                "</body></html>");
  // The main window's page may not load another window's preview.
  EXPECT_EQ(bridge->load(url)["status"], 404);

  auto closed = bridge->call("close_html_preview", {{"previewId", opened["result"]["previewId"]}});
  EXPECT_EQ(closed["result"], json({{"closed", true}}));
  // The one window left is the main one, so closing took the preview out of the list.
  EXPECT_EQ(bridge->request({{"windows", true}})["result"].size(), 1u);
}

TEST_F(PreviewsOverTheBridge, ProjectHtmlIsReadOnlyWhenTheReplyProvesItsRevision) {
  const std::string html = "<p>evidence</p>";
  const std::string sha = *digest::sha256_hex(html);
  const std::string path = "/resources/files/r1/html-snapshot?projectId=p1&expectedSha256=" + sha;
  // The reply headers name p1 and r1 whatever was asked for. A request for p1 therefore gets a
  // matching reply, while one for p2 gets a reply that contradicts it.
  auto snapshot = [&](std::string project, std::string resource) {
    return json{
        {"method", "GET"},
        {"path", "/resources/files/" + resource + "/html-snapshot?projectId=" + project +
                     "&expectedSha256=" + sha},
        {"status", 200},
        {"raw", html},
        {"contentType", "text/html"},
        {"headers", {{"x-project-id", "p1"}, {"x-resource-id", "r1"}, {"x-content-sha256", sha}}}};
  };
  start(json::array({snapshot("p1", "r1"), snapshot("p2", "r1")}));
  auto read = bridge->call("read_resource_html_preview",
                           {{"projectId", "p1"}, {"resourceId", "r1"}, {"sha256", sha}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["result"], html);
  auto other = bridge->call("read_resource_html_preview",
                            {{"projectId", "p2"}, {"resourceId", "r1"}, {"sha256", sha}});
  // The p2 reply had status 200 and the right digest, so the project header alone made it
  // unacceptable. The page gets the text for a missing file, not the HTML.
  EXPECT_EQ(other["error"],
            "This HTML file is no longer available in this project. Ask for new evidence.");
  auto requests = requests_to({"/resources"});
  // Both reads reached the service, which shows that the second was refused on its reply and not
  // before sending.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], path);
}

TEST_F(PreviewsOverTheBridge, RunEventLinesReachThePage) {
  start();
  // The pieces join into one line, and the newline at the end completes it. The metadata keys are
  // deliberately out of alphabetical order.
  std::ofstream(events_file(), std::ios::app)
      << R"({"type":"file.processor.event","eventType":"run.completed","sequence":7,)"
         R"("id":"e7","runId":"run-1","provider":"codex_cli","createdAt":"2024-05-01T10:00:00Z",)"
         R"("metadata":{"z":1,"a":{"y":2,"b":3}},"message":"done"})"
      << "\n";
  // The expected event is given as text, so member order counts. "type" takes the value of
  // "eventType", the absent "data" and "activity" become null, and metadata is sorted at both
  // levels: a before z, b before y.
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://file-processor-event","payload":{"id":"e7","runId":"run-1",)"
      R"("provider":"codex_cli","type":"run.completed","sequence":7,"message":"done","data":null,)"
      R"("createdAt":"2024-05-01T10:00:00Z","metadata":{"a":{"b":3,"y":2},"z":1},"activity":null}})"));
}

TEST_F(PreviewsOverTheBridge, TheMetadataToolSmokeCheckAnswersAfterItsFourRequests) {
  // Both submissions share an id and a summary, so their status is what sets the duplicate apart.
  auto submission = [](const char* status) {
    return json{{"status", status},
                {"toolName", "submit_file_metadata"},
                {"submissionId", "s1"},
                {"summary", {{"tagCount", 3}}},
                {"validationErrors", json::array()}};
  };
  json first = test_support::scripted_route("POST", "/tools/submit-file-metadata", 200,
                                            submission("accepted"));
  // This route answers once. The second POST to the same path then falls to the later route, which
  // says "duplicate".
  first["times"] = 1;
  start(json::array({test_support::scripted_route("POST", "/storage/diagnostics/project", 200,
                                                  {{"projectId", "diag"}}),
                     test_support::scripted_route("POST", "/storage/diagnostics/project-file", 200,
                                                  {{"resourceId", "res"}, {"fileId", "file"}}),
                     first,
                     test_support::scripted_route("POST", "/tools/submit-file-metadata", 200,
                                                  submission("duplicate"))}));
  auto checked = bridge->call("run_file_metadata_tool_smoke_check");
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_EQ(checked["result"]["accepted"], true);
  // Comes from the second submission's "duplicate" answer; "accepted" above goes with the first.
  EXPECT_EQ(checked["result"]["duplicateProtected"], true);
  EXPECT_EQ(checked["result"]["projectId"], "diag");
  EXPECT_EQ(checked["result"]["duplicateSubmission"]["status"], "duplicate");
  std::vector<std::string> paths;
  for (const auto& r : requests_to({"/storage", "/tools"}))
    paths.push_back(r["path"]);
  // The project comes first, then its file, then the same submission twice. The exact list would
  // also show a repeated or additional request.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/storage/diagnostics/project", "/storage/diagnostics/project-file",
                       "/tools/submit-file-metadata", "/tools/submit-file-metadata"}));
}

}  // namespace
}  // namespace caldermoss
