// Playback from the page's side: a command grants a file the development agent service names,
// and forvale-media requests answer its bytes, or refuse once the file or the grant changed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "media/playback/serving/playback.hpp"

namespace caldermoss::media_playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// It has the length of a hex SHA-256 digest but is not the digest of the clip. Playback succeeds
// with it all the same, so these tests do not rely on the digest matching the bytes.
const std::string kSha(64, 'a');

class Playback : public caldermoss::testing::SidecarFixture {
 protected:
  // The base fixture goes first, then XDG_DATA_HOME is pointed into its temporary directory. That
  // must happen before any app is built, so that the store the app looks in is the one the clip is
  // written to.
  void SetUp() override {
    SidecarFixture::SetUp();
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    // The application's own data directory, where the project store lies.
    clip = dir.path() / "data" / context->config.identifier / "objects" / "projects" / "p1" /
           "media" / "clip.mp4";
    fs::create_directories(clip.parent_path());
    // Byte i is the letter 'A' + i % 26, so a range served from a slightly wrong offset shows in
    // the text. Bytes 10-19, for example, read "KLMNOPQRST".
    for (int i = 0; i < 1000; ++i)
      contents.push_back(static_cast<char>('A' + i % 26));
    std::ofstream(clip, std::ios::binary) << contents;
  }

  // Builds the whole chain for one test: the stubbed service answer, the sidecar, then an app with
  // playback registered. The path is a parameter so that a test can have the service name a file
  // outside the store. The byteSize of 1000 has to agree with the length of contents, or the grant
  // would not match the file.
  void start(const fs::path& file_path) {
    routes(json::array({route("POST", "/media-generation/playback-source", 200,
                              {{"projectId", "p1"},
                               {"resourceId", "r1"},
                               {"fileId", "f1"},
                               {"mimeType", "video/mp4"},
                               {"byteSize", 1000},
                               {"sha256", kSha},
                               {"filePath", file_path.string()}})}));
    start_sidecar();
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    // The supervisor and runtime come from the fixture and are handed over before the app is
    // built, so the commands and the request handler can find them through the app.
    builder.manage(supervisor);
    builder.manage(runtime);
    builder = register_playback(std::move(builder));
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }

  command_binding::Reply open() {
    return test_support::call_bound(*app, bindings(), "open_media_playback",
                                    {{"projectId", "p1"}, {"resourceId", "r1"}});
  }

  // Calls the handler directly, which lets a test choose the headers, the window label and the
  // method; load() takes only a URL.
  platform::Response request(const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             std::string label = "main", std::string method = "GET") {
    platform::SchemeRequest r;
    r.method = std::move(method);
    r.url = url;
    r.headers = std::move(headers);
    r.webview_label = std::move(label);
    std::promise<platform::Response> answered;
    auto future = answered.get_future();
    // The responder may run on another thread, so the answer travels through a promise. The
    // callback refers to that local promise, which therefore has to outlive the answer.
    handle_request(*app, std::move(r), platform::SchemeResponder([&](platform::Response response) {
      answered.set_value(std::move(response));
    }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // The page's own path: the bridge's load.
  platform::Response load(const std::string& url) {
    std::promise<platform::Response> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(app->load("main", url, [&](platform::Response response) {
      answered.set_value(std::move(response));
    }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  static std::string body(const platform::Response& response) {
    return std::string(response.body.begin(), response.body.end());
  }

  fs::path clip;
  std::string contents;
  // Empty until start() has run, because the app can only be built once the routes and the sidecar
  // exist. Every helper that dereferences it needs start() first.
  std::optional<platform::App> app;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// Compared as a whole vector, so a refusal must carry exactly these two headers in this order. An
// added Content-Type or Content-Length would fail the test.
const Headers kRefusal{{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};

TEST_F(Playback, AGrantedFileIsServedInRangesWithExactHeaders) {
  start(clip);
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().dump();
  const auto handle = (*opened)["handle"].get<std::string>();
  const auto url = (*opened)["url"].get<std::string>();
  EXPECT_EQ(url, "forvale-media://localhost/" + handle);
  EXPECT_EQ((*opened)["mimeType"], "video/mp4");
  EXPECT_EQ((*opened)["byteSize"], 1000);
  const auto expires = (*opened)["expiresAt"].get<std::string>();
  // Only the length is checked, because the value itself differs from run to run.
  EXPECT_EQ(expires.size(), 20u);
  // The service must receive just the two identifiers, as compact JSON with the keys in this
  // order.
  EXPECT_EQ(received().back()["body"], R"({"projectId":"p1","resourceId":"r1"})");

  // Without a Range header the answer is still 206, and it spans the whole file as bytes 0-999 of
  // 1000.
  auto whole = load(url);
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.headers, (Headers{{"Cache-Control", "no-store"},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Content-Type", "video/mp4"},
                                    {"Accept-Ranges", "bytes"},
                                    {"Content-Length", "1000"},
                                    {"Content-Range", "bytes 0-999/1000"}}));
  EXPECT_EQ(body(whole), contents);

  // A doubled slash and a query string still lead to the same grant, and the lower-case "range"
  // name is recognised. The Origin header is what adds the three cross-origin headers that the
  // plain load lacks.
  auto part = request("forvale-media://localhost//" + handle + "?t=1",
                      {{"range", "bytes=10-19"}, {"Origin", "forvale://app"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers, (Headers{{"Cache-Control", "no-store"},
                                   {"X-Content-Type-Options", "nosniff"},
                                   {"Access-Control-Allow-Origin", "forvale://app"},
                                   {"Access-Control-Expose-Headers", "content-range"},
                                   {"Vary", "Origin"},
                                   {"Content-Type", "video/mp4"},
                                   {"Accept-Ranges", "bytes"},
                                   {"Content-Length", "10"},
                                   {"Content-Range", "bytes 10-19/1000"}}));
  EXPECT_EQ(body(part), contents.substr(10, 10));

  // Both ends of a range are inclusive, so 0-99 is 100 bytes. HEAD reports that length but sends
  // no body.
  auto head = request(url, {{"Range", "bytes=0-99"}}, "main", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "100");
  EXPECT_TRUE(head.body.empty());

  auto unsatisfiable = request(url, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.header("Content-Range"), "bytes */1000");
  EXPECT_EQ(request(url, {}, "main", "POST").status, 405);

  // The handle is valid, yet a window with a label other than "main" is refused before it learns
  // anything about the file: the headers are the bare refusal set.
  auto other_window = request(url, {}, "secondary");
  EXPECT_EQ(other_window.status, 403);
  EXPECT_EQ(other_window.headers, kRefusal);
  EXPECT_EQ(request(url + "/more").status, 404);
  EXPECT_EQ(load(url).status, 206);  // refusals above left the grant alone

  // The first revocation reports true and the repeat reports false, not an error, so a page may
  // revoke twice without harm.
  auto revoked =
      test_support::call_bound(*app, bindings(), "revoke_media_playback", {{"handle", handle}});
  EXPECT_EQ(revoked->dump(), R"({"revoked":true})");
  auto again =
      test_support::call_bound(*app, bindings(), "revoke_media_playback", {{"handle", handle}});
  EXPECT_EQ(again->dump(), R"({"revoked":false})");
  auto gone = load(url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.headers, kRefusal);
  EXPECT_TRUE(gone.body.empty());
}

TEST_F(Playback, AFileOutsideTheProjectStoreIsNeverGranted) {
  const auto outside = dir.path() / "outside.mp4";
  // The copy has the same 1000 bytes as the clip, so its location is the only reason left to
  // refuse it.
  fs::copy_file(clip, outside);
  start(outside);
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "This media file is not available for playback.");
}

TEST_F(Playback, AFileSwappedForALinkOrAFifoAfterTheGrantIsRefused) {
  start(clip);
  const auto outside = dir.path() / "outside.mp4";
  fs::copy_file(clip, outside);
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas would have different types and could not share one initializer list.
  for (const auto swap :
       {+[](const fs::path&at, const fs::path&target) { fs::create_symlink(target, at); },
        +[](const fs::path&at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }}) {
    // Clears what the previous round left behind. Removing a link leaves its target alone, so the
    // outside copy survives, and writing without this step would go through the link or block on a
    // FIFO that has no reader.
    fs::remove(clip);
    std::ofstream(clip, std::ios::binary) << contents;
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().dump();
    const auto url = (*opened)["url"].get<std::string>();
    // Serving once before the swap proves that the grant worked, so the later 404 can only come
    // from the change on disk.
    ASSERT_EQ(load(url).status, 206);
    fs::remove(clip);
    swap(clip, outside);
    auto refused = load(url);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.headers, kRefusal);
  }
}

TEST_F(Playback, ArgumentsAreCheckedBeforeAnythingIsSent) {
  start(clip);
  // Taken after start(), so requests made while the sidecar came up are not counted against the
  // commands.
  const auto before = received().size();
  struct Case {
    const char* command;
    ordered_json args;
    const char* text;
  };
  // Each row breaks one rule: a slash in an identifier, 65 characters where 64 is the limit, an
  // absolute path, an underscore in an identifier, and a ".." segment. The text depends on the
  // command, not on which argument was wrong.
  const Case cases[] = {
      {"open_media_playback",
       {{"projectId", "p/1"}, {"resourceId", "r1"}},
       "Choose a valid project media file."},
      {"open_media_playback",
       {{"projectId", std::string(65, 'p')}, {"resourceId", "r1"}},
       "Choose a valid project media file."},
      {"open_project_file_playback",
       {{"projectId", "p1"}, {"path", "/etc/clip.mp4"}},
       "Choose a valid media file in this project."},
      {"open_pm_chat_attachment_playback",
       {{"threadId", "t_1"}, {"attachmentId", "a1"}},
       "Choose a valid conversation media file."},
      {"open_task_change_playback",
       {{"worktreeId", "w1"},
        {"runId", "r1"},
        {"path", "media/../clip.mp4"},
        {"revision", "v1"},
        {"side", "after"}},
       "Choose a valid media change in this task."},
  };
  for (const auto& c : cases) {
    auto reply = test_support::call_bound(*app, bindings(), c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.command;
    EXPECT_EQ(reply.error(), c.text) << c.command;
  }
  // An unchanged count shows that the refusals came from the app itself and not from the service.
  EXPECT_EQ(received().size(), before);
}

TEST(MediaEnvironment, ReportsThisMachineAndNoWebViewVersion) {
  auto reported = get_media_environment();
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(reported.os_name, std::string(names.sysname));
  EXPECT_EQ(reported.arch, std::string(names.machine));
  EXPECT_EQ(reported.last_error, "WebView version is unavailable.");
  // The blank version "  " becomes null and " 1.2 " is trimmed to "1.2". With a WebView version
  // present, lastError is null as well.
  auto built = media_environment_from_parts("Linux", "  ", "x86_64", std::string(" 1.2 "));
  // ordered_json keeps keys in insertion order, so the dump can be compared as text and the field
  // order is part of what is checked.
  ordered_json written = built;
  EXPECT_EQ(written.dump(),
            R"({"osName":"Linux","osVersion":null,"arch":"x86_64","webviewVersion":"1.2",)"
            R"("userAgent":null,"secureContext":false,"mediaDevicesAvailable":false,)"
            R"("lastError":null})");
}

}  // namespace
}  // namespace caldermoss::media_playback
