// Project HTML read against its digest, and design references: the checks on their own, and the
// commands against the development agent service.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "digest/digest.hpp"
#include "preview_app.hpp"
#include "previews/html/resource_source/resource_source.hpp"

namespace caldermoss::html_previews {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using resource_source::Chunk;
using resource_source::StreamedReply;
using testing::viewport;

// Nine bytes long. The literal lengths below ("+9", "-9", "9a", byteSize 9) rely on that, so a
// change here means changing them too.
const std::string kBody = "<p>ok</p>";
// Computed from kBody, which must stay defined above it, because globals in one file are
// initialised in order.
const std::string kSha = *digest::sha256_hex(kBody);
const std::string kGone =
    "This HTML file is no longer available in this project. Ask for new evidence.";
const std::string kChanged =
    "This HTML file changed after it was attached for review. Ask for a new revision to review.";
const std::string kUnavailable = "Local services are unavailable. Try opening the preview again.";
const std::string kDetails = "Design reference details are invalid. Ask for a new revision.";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers that verify() accepts for kBody. Cases start from these and spoil one thing, so that a
// refusal has a single cause.
Headers good_headers(std::string length = std::to_string(kBody.size())) {
  return {{"x-project-id", "p1"},
          {"x-resource-id", "r1"},
          {"content-length", std::move(length)},
          {"x-content-sha256", kSha}};
}

// Removes each header of exactly this name, then appends the new value if there is one. Passing
// nullopt therefore gives a reply without the header, which is different from an empty value.
Headers with(Headers headers, const std::string& name, std::optional<std::string> value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  if (value)
    headers.emplace_back(name, *value);
  return headers;
}

// A reply whose body comes in `pieces`, then ends (or fails); counts the reads.
struct FakeReply {
  StreamedReply reply;
  // Shared with the closure in reply.next, so the test can still see the count after the code
  // under test has used the reply.
  std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);

  FakeReply(Headers headers, std::vector<std::string> pieces, bool fails = false) {
    auto held = std::make_shared<std::vector<std::string>>(std::move(pieces));
    reply.headers = std::move(headers);
    // Captures shared pointers by value and not `this`, so the closure stays valid if the
    // FakeReply is copied or moved. With two pieces, reads 0 and 1 give data and read 2 gives the
    // end or the failure.
    reply.next = [held, fails, reads = reads]() {
      const std::size_t i = (*reads)++;
      if (i < held->size())
        return Chunk::data((*held)[i]);
      return fails ? Chunk::failed() : Chunk::end();
    };
  }
};

// The expected project, file and digest are fixed here, so a case varies only what the reply
// claims.
std::expected<std::string, std::string> verify(FakeReply& fake) {
  return resource_source::verified_bytes(fake.reply, "p1", "r1", kSha);
}

// Checks that each bad header is refused before the body is touched, with one text for a wrong
// identity and others for a wrong length, digest or size.
TEST(VerifiedHtml, HeadersMustNameTheFileAndDeclareItsLengthAndDigest) {
  struct Case {
    const char* what;
    Headers headers;
    std::optional<std::string> error;  // none: the body comes back
  };
  // Two lengths sit on exact edges. 18446744073709551625 is 2^64 + 9, so a parser that wrapped
  // round would read it as 9, the true length of kBody, and accept it. (16u << 20) + 1 is
  // 16777217, one byte more than the largest preview.
  const Case cases[] = {
      {"as asked", good_headers(), std::nullopt},
      {"names in any case",
       {{"X-Project-Id", "p1"},
        {"X-RESOURCE-ID", "r1"},
        {"Content-Length", "+9"},
        {"X-Content-Sha256", kSha}},
       std::nullopt},
      {"first value counts",
       [] {
         // The second x-project-id, "p2", would be refused if it stood alone. The reply passes
         // because "p1" comes before it.
         auto h = good_headers();
         h.emplace_back("x-project-id", "p2");
         return h;
       }(),
       std::nullopt},
      {"no project", with(good_headers(), "x-project-id", std::nullopt), kGone},
      {"other project", with(good_headers(), "x-project-id", "p2"), kGone},
      {"unprintable project", with(good_headers(), "x-project-id", std::string("p1\x01")), kGone},
      {"other file", with(good_headers(), "x-resource-id", "r2"), kGone},
      {"no length", with(good_headers(), "content-length", std::nullopt), kChanged},
      {"zero length", good_headers("0"), kChanged},
      {"negative length", good_headers("-9"), kChanged},
      {"sign only", good_headers("+"), kChanged},
      {"not a number", good_headers("9a"), kChanged},
      {"past 64 bits", good_headers("18446744073709551625"), kChanged},
      {"no digest", with(good_headers(), "x-content-sha256", std::nullopt), kChanged},
      {"digest in upper case",
       with(good_headers(), "x-content-sha256",
            [] {
              // Upper-case hex names the same bytes, but the header is compared as text with the
              // lower-case digest, so it counts as a change.
              std::string s = kSha;
              for (auto& c : s)
                c = static_cast<char>(std::toupper(c));
              return s;
            }()),
       kChanged},
      {"larger than a preview may be", good_headers(std::to_string((16u << 20) + 1)),
       "This document is too large to open as text. Open the original file in another app."},
  };
  for (const auto& c : cases) {
    // Split into 3 and 6 bytes, so a success also shows that the pieces are joined in order.
    FakeReply fake(c.headers, {"<p>", "ok</p>"});
    auto got = verify(fake);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
      // Zero reads prove that the refusal came from the headers alone.
      EXPECT_EQ(*fake.reads, 0u) << c.what << ": the body was read";
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, kBody) << c.what;
    }
  }
}

TEST(VerifiedHtml, TheBodyMustBeExactlyTheDeclaredBytes) {
  // The first two pieces are 5 + 4 = 9 bytes, exactly as declared. The "!" makes 10, so the third
  // read is the one that refuses, and the fourth piece stays unread.
  FakeReply longer(good_headers(), {"<p>ok", "</p>", "!", "never read"});
  EXPECT_EQ(verify(longer).error(), kChanged);
  EXPECT_EQ(*longer.reads, 3u);  // refused at the piece that overran, nothing read after it

  // Ten bytes are declared and nine arrive, so the end comes too early.
  FakeReply shorter(good_headers("10"), {kBody});
  EXPECT_EQ(verify(shorter).error(), kChanged);
  // Also nine bytes long, so the length check passes and only the digest of the received bytes can
  // tell it from kBody.
  FakeReply other(good_headers(), {"<p>no</p>"});
  EXPECT_EQ(verify(other).error(), kChanged);
  // A stream that fails after 3 bytes says nothing about the file itself, so the text is the one
  // for unavailable services and not the one for a changed file.
  FakeReply broken(good_headers(), {"<p>"}, true);
  EXPECT_EQ(verify(broken).error(), kUnavailable);
}

TEST(VerifiedHtml, IdentifierAndDigestRules) {
  // 128 characters is the longest identifier allowed; the list below has 129, one too many.
  EXPECT_TRUE(resource_source::valid_resource_identifier(std::string(128, 'a')));
  EXPECT_TRUE(resource_source::valid_resource_identifier("A-z_0"));
  // The last entry is a letter outside ASCII, written as its two UTF-8 bytes. The others are
  // empty, too long, or hold a dot, a slash or a space.
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(129, 'a'), "a.b", "a/b", "a b", "\xc3\xa9"})
    EXPECT_FALSE(resource_source::valid_resource_identifier(bad)) << bad;
  EXPECT_TRUE(resource_source::valid_digest(kSha));
  // 63 characters here and 65 on the next line. The last check keeps the length at 64 and fails
  // only for its capital "A".
  EXPECT_FALSE(resource_source::valid_digest(kSha.substr(1)));
  EXPECT_FALSE(resource_source::valid_digest(kSha + "0"));
  EXPECT_FALSE(resource_source::valid_digest("A" + kSha.substr(1)));
}

// A complete design reference with `changes` laid over it. It also carries a field the reader
// doesn't know ("extra") and an availability word of no special meaning, so each use checks that
// neither makes the record fail.
json view(json changes = json::object()) {
  json v = {
      {"resourceId", "r1"},
      {"projectId", "p1"},
      {"sha256", kSha},
      {"byteSize", 9},
      {"referenceKey", "home"},
      {"title", "Home"},
      {"revisionLabel", "v2"},
      {"revisionNumber", 2},
      {"originThreadId", "t1"},
      {"registeredAt", "2024-01-01T00:00:00Z"},
      {"screens", {{{"id", "s1"}, {"label", "Start"}}}},
      {"scenarios", {{{"id", "c1"}, {"label", "Empty"}, {"screenId", "s1"}}}},
      {"viewports", {{{"id", "v1"}, {"label", "Phone"}, {"width", 390}}}},
      {"simulatedBehavior", {"tap"}},
      {"fixedDecisions", json::array()},
      {"flexibleDecisions", json::array()},
      {"requiredStates", {"empty"}},
      {"availability", "somewhere-new"},
      {"approval", {{"state", "review_pending"}}},
      {"latestRevision", {{"resourceId", "r1"}, {"revisionLabel", "v2"}, {"revisionNumber", 2}}},
      {"extra", true}};
  // A merge patch deletes a key whose new value is null. So view({{"title", nullptr}}) gives a
  // record without a title, not one with a null title. Arrays are replaced whole, not merged item
  // by item.
  v.merge_patch(changes);
  return v;
}

// Compares the dumped text, because comparing json objects wouldn't show the order of the keys.
TEST(DesignReferenceRecords, PassedOnInTheirOrderWithNullsWhereNothingIsKnown) {
  auto read = resource_source::read_design_reference(view().dump());
  ASSERT_TRUE(read) << read.error().message;
  const ordered_json out = resource_source::to_json(*read);
  // The input is plain json, which dumps its keys in alphabetical order, so the order expected
  // here can only come from to_json. Missing optional values such as summary, originTaskId and
  // height come out as null, and "extra" is dropped.
  EXPECT_EQ(out.dump(),
            R"({"resourceId":"r1","projectId":"p1","sha256":")" + kSha +
                R"(","byteSize":9,"referenceKey":"home","title":"Home","revisionLabel":"v2",)"
                R"("revisionNumber":2,"summary":null,"originTaskId":null,"originThreadId":"t1",)"
                R"("registeredAt":"2024-01-01T00:00:00Z",)"
                R"("screens":[{"id":"s1","label":"Start","description":null}],)"
                R"("scenarios":[{"id":"c1","label":"Empty","screenId":"s1","description":null}],)"
                R"("viewports":[{"id":"v1","label":"Phone","width":390,"height":null}],)"
                R"("simulatedBehavior":["tap"],"fixedDecisions":[],"flexibleDecisions":[],)"
                R"("requiredStates":["empty"],"targetStack":null,"availability":"somewhere-new",)"
                R"("approval":{"state":"review_pending","decidedAt":null},)"
                R"("latestRevision":{"resourceId":"r1","revisionLabel":"v2","revisionNumber":2}})");
  // A missing thread is left out, not written as null.
  json without_thread = view();
  without_thread.erase("originThreadId");
  auto plain = resource_source::read_design_reference(without_thread.dump());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(resource_source::to_json(*plain).contains("originThreadId"));
}

TEST(DesignReferenceRecords, MalformedViewsAreRefusedWhole) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. The null entries remove
  // their keys, and the viewport entry has no width. One such fault refuses the whole record
  // instead of yielding a partial one.
  const json bad[] = {
      view({{"revisionNumber", -1}}),
      view({{"revisionNumber", 1.5}}),
      view({{"revisionNumber", 4294967296}}),
      view({{"latestRevision", nullptr}}),
      view({{"title", nullptr}}),
      view({{"viewports", {{{"id", "v"}, {"label", "l"}}}}}),
      view({{"byteSize", "9"}}),
  };
  for (const auto& v : bad)
    EXPECT_FALSE(resource_source::read_design_reference(v.dump())) << v.dump();
  // A complete record followed by other text is refused too, so the reader must check that the
  // input ends where the record does.
  EXPECT_FALSE(resource_source::read_design_reference(view().dump() + " x"));
  // Inserts a second "title" just after the opening brace. A plain json parse would silently keep
  // the last of the two, so the reader has to look for repeated keys itself.
  const std::string twice = view().dump().replace(1, 0, R"("title":"Other",)");
  EXPECT_FALSE(resource_source::read_design_reference(twice));
}

// Runs the commands against a real agent service process whose answers each test sets with
// routes().
class ResourcePreviews : public caldermoss::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    start_sidecar();
    // The service is started first, and its supervisor is handed to the builder before the
    // application is built, so the commands can find it as managed state.
    app.emplace([this](platform::Builder& builder) { builder.manage(supervisor); });
  }
  void TearDown() override {
    // The application goes before the fixture it depends on, so its loop has ended by the time the
    // service is taken down.
    app.reset();
    SidecarFixture::TearDown();
  }

  // The exact request the commands are expected to send. Tests use it both to set up the answer
  // and to check what was asked, so the order of the query parameters matters.
  static std::string snapshot_path(const std::string& project, const std::string& resource,
                                   const std::string& sha) {
    return "/resources/files/" + resource + "/html-snapshot?projectId=" + project +
           "&expectedSha256=" + sha;
  }
  // A route that serves `body` under the given headers. It is always registered at the path for
  // p1, r1 and kSha, so changed headers make the service answer the right question with the wrong
  // identity.
  static json snapshot(std::string body, Headers headers = good_headers()) {
    json h = json::object();
    for (auto& [k, v] : headers) {
      // The declared length is left to the service, so what the reader checks is the length that
      // came with the real transfer.
      if (k != "content-length")
        h[k] = v;
    }
    return {{"method", "GET"},
            {"path", snapshot_path("p1", "r1", kSha)},
            {"status", 200},
            {"raw", std::move(body)},
            {"contentType", "text/html"},
            {"headers", h}};
  }
  static json failure(const std::string& path, int status, json body) {
    return route("GET", path, status, std::move(body));
  }
  static ordered_json file_args(std::string project = "p1", std::string resource = "r1",
                                std::string sha = kSha) {
    return {{"projectId", project}, {"resourceId", resource}, {"sha256", sha}};
  }

  // Optional, so that SetUp can build it after the service has started and TearDown can destroy it
  // before the service stops.
  std::optional<testing::PreviewApp> app;
};

TEST_F(ResourcePreviews, TheAttachedRevisionIsReadOrOpened) {
  routes(json::array({snapshot(kBody)}));
  auto read = app->call("read_resource_html_preview", file_args());
  ASSERT_TRUE(read) << read.error().dump();
  EXPECT_EQ(*read, kBody);
  // One request, carrying the digest, so the service is asked for this revision and not for
  // whatever the file holds now.
  EXPECT_EQ(requested_paths(), std::vector<std::string>{snapshot_path("p1", "r1", kSha)});

  ordered_json open = file_args();
  // The spaces round the title are trimmed before it reaches the window, as the expected title
  // below shows.
  open["title"] = " Review ";
  open["viewport"] = viewport(800, 600);
  open["scenarioId"] = "s1";
  auto opened = app->call("open_resource_html_preview", open);
  ASSERT_TRUE(opened) << opened.error().dump();
  const std::string label = "html-preview-" + (*opened)["previewId"].get<std::string>();
  EXPECT_EQ(*app->window(label)->title(), "Review (Interactive preview)");
  const std::string shell = app->window(label)->url();
  EXPECT_EQ(testing::PreviewApp::body(app->load(label, shell + "/document")), kBody);
  // The closing quote is part of the search, so the match shows that the fragment is exactly "s1"
  // and not just a longer one that begins that way.
  EXPECT_NE(testing::PreviewApp::body(app->load(label, shell)).find("/document#s1\""),
            std::string::npos);
}

TEST_F(ResourcePreviews, AgentServiceRefusalsAreTextsOfTheirCodeAlone) {
  // Codes that aren't known, and a reply with no code at all, fall back to the text for
  // unavailable services.
  const std::pair<std::optional<std::string>, std::string> codes[] = {
      {"resource_not_found", kGone},
      {"html_snapshot_not_found", kGone},
      {"html_snapshot_changed", kChanged},
      {"html_snapshot_not_html", "This file is not an HTML document."},
      {"html_snapshot_too_large",
       "This document is too large to open as text. Open the original file in another app."},
      {"something_else", kUnavailable},
      {std::nullopt, kUnavailable},
  };
  for (const auto& [code, text] : codes) {
    json body = {{"message", "the service's own words"}};
    if (code)
      body["error"] = *code;
    // The status is 409 in each case, so the texts can't have been chosen by status. The service's
    // message is there to show that it isn't passed on.
    routes(json::array({failure(snapshot_path("p1", "r1", kSha), 409, body)}));
    auto reply = app->call("read_resource_html_preview", file_args());
    ASSERT_FALSE(reply) << code.value_or("none");
    EXPECT_EQ(reply.error(), text) << code.value_or("none");
  }
}

// Repeats the header and body checks over a real connection, where the length and a broken
// transfer come from the service and not from a fake.
TEST_F(ResourcePreviews, RepliesThatDoNotProveTheRevisionAreRefused) {
  struct Case {
    const char* what;
    json route;
    std::string error;
  };
  json chunked = snapshot(kBody);
  chunked["repeat"] = 2;  // streamed without a declared length
  json broken = snapshot(kBody);
  broken["truncate"] = true;
  // "<p>no</p>" is as long as kBody and is sent with the header digest of kBody. Only hashing the
  // received bytes reveals the difference.
  const Case cases[] = {
      {"another project", snapshot(kBody, with(good_headers(), "x-project-id", "p2")), kGone},
      {"no digest header", snapshot(kBody, with(good_headers(), "x-content-sha256", std::nullopt)),
       kChanged},
      {"other bytes", snapshot("<p>no</p>"), kChanged},
      {"no declared length", chunked, kChanged},
      {"a body that breaks off", broken, kUnavailable},
  };
  for (const auto& c : cases) {
    routes(json::array({c.route}));
    auto reply = app->call("read_resource_html_preview", file_args());
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
  }
  // Reading gives text to the main page and never opens a window, whether it fails or not.
  EXPECT_EQ(app->previews().window_count(), 0u);
}

TEST_F(ResourcePreviews, OnlyTheReadNeedsUtf8) {
  // The byte e9 followed by "<" isn't valid UTF-8, which makes the file unreadable as text though
  // its digest is right.
  const std::string latin1 = "<p>caf\xe9</p>";
  const std::string sha = *digest::sha256_hex(latin1);
  // The body is given in base64 because a json string can't carry bytes that aren't UTF-8.
  routes(json::array(
      {{{"method", "GET"},
        {"path", snapshot_path("p1", "r1", sha)},
        {"status", 200},
        {"rawBase64", "PHA+Y2Fm6TwvcD4="},  // the bytes of `latin1`
        {"headers",
         {{"x-project-id", "p1"}, {"x-resource-id", "r1"}, {"x-content-sha256", sha}}}}}));
  auto read = app->call("read_resource_html_preview", file_args("p1", "r1", sha));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "This HTML file must use UTF-8 encoding.");
  ordered_json open = file_args("p1", "r1", sha);
  open["title"] = "t";
  open["viewport"] = viewport(800, 600);
  // Opening works where reading failed: the document goes to the web view as bytes, unchanged,
  // while a read has to return it as a string in the reply.
  auto opened = app->call("open_resource_html_preview", open);
  ASSERT_TRUE(opened) << opened.error().dump();
  const std::string label = "html-preview-" + (*opened)["previewId"].get<std::string>();
  EXPECT_EQ(testing::PreviewApp::body(app->load(label, app->window(label)->url() + "/document")),
            latin1);
}

TEST_F(ResourcePreviews, RefusedCallsNeverReachTheAgentService) {
  // A real window with a label of the preview form, from which the first two cases call. Their
  // arguments are valid, so only the sender can be the reason for the refusal.
  ASSERT_TRUE(app->app().create_webview_window([] {
    platform::WindowConfig c;
    c.label = "html-preview-" + std::string(32, '0');
    return c;
  }()));
  std::string upper = kSha;
  // Still 64 characters, so the capital letter is the only thing wrong with this digest.
  upper[0] = 'A';
  ordered_json open = file_args();
  open["title"] = "t";
  // Below the smallest size in both directions, while the file details are valid. The size must
  // therefore be checked before the file is fetched.
  open["viewport"] = viewport(200, 200);
  ordered_json open_bad_scenario = file_args();
  open_bad_scenario["title"] = "t";
  open_bad_scenario["viewport"] = viewport(800, 600);
  open_bad_scenario["scenarioId"] = "Main";
  struct Case {
    const char* command;
    ordered_json args;
    std::string from;
    std::string error;
  };
  const std::string control = "Interactive previews are controlled from Caldermoss only.";
  const std::string invalid = "Choose a valid project HTML file.";
  // Each case has one fault: the sender, a capital in the digest, a digest of 63 characters, an
  // identifier of 129, a dot in the project, a size or a scenario. The text expected depends on
  // which argument is wrong.
  const Case cases[] = {
      {"read_resource_html_preview", file_args(), "html-preview-" + std::string(32, '0'), control},
      {"get_design_reference",
       {{"projectId", "p1"}, {"resourceId", "r1"}},
       "html-preview-" + std::string(32, '0'),
       control},
      {"read_resource_html_preview", file_args("p1", "r1", upper), "main", invalid},
      {"read_resource_html_preview", file_args("p1", "r1", kSha.substr(1)), "main", invalid},
      {"read_resource_html_preview", file_args("p1", std::string(129, 'r')), "main", invalid},
      {"read_resource_html_preview", file_args("p.1"), "main", invalid},
      {"open_resource_html_preview", open, "main",
       "Choose a preview size between 280\u00d7320 and 3840\u00d72400."},
      {"open_resource_html_preview", open_bad_scenario, "main",
       "Choose a listed screen or scenario."},
      {"get_design_reference",
       {{"projectId", "p1"}, {"resourceId", std::string(129, 'r')}},
       "main",
       "Choose a valid project design reference."},
  };
  for (const auto& c : cases) {
    auto reply = app->call(c.command, c.args, c.from);
    ASSERT_FALSE(reply) << c.command << " " << c.args.dump();
    EXPECT_EQ(reply.error(), c.error) << c.command << " " << c.args.dump();
  }
  // No routes are set in this test, so a stray request would not show up as a different answer.
  // The record of requested paths is what proves that none was made.
  EXPECT_TRUE(requested_paths().empty());
}

// The file is asked for by its id alone, so the command has to compare the projectId and
// resourceId in the answer with those it was given.
TEST_F(ResourcePreviews, DesignReferencesAreProvedToBeThisProjectsFile) {
  const std::string path = "/resources/files/r1/design-reference";
  struct Case {
    const char* what;
    json route;
    std::optional<std::string> error;  // none: a view or null
  };
  // A file without a design reference is a success with null, while a file that is gone is an
  // error, though both come as status 404. The "secret" message must not show in the reply. In the
  // malformed case the null removes "screens", leaving the ids correct.
  const Case cases[] = {
      {"a view", route("GET", path, 200, view()), std::nullopt},
      {"no reference", failure(path, 404, {{"error", "design_reference_not_found"}}), std::nullopt},
      {"file gone", failure(path, 404, {{"error", "resource_not_found"}}), kGone},
      {"other code", failure(path, 500, {{"error", "boom"}, {"message", "secret"}}), kUnavailable},
      {"another project's file", route("GET", path, 200, view({{"projectId", "p2"}})), kGone},
      {"another file", route("GET", path, 200, view({{"resourceId", "r2"}})), kGone},
      {"malformed", route("GET", path, 200, view({{"screens", nullptr}})), kDetails},
  };
  for (const auto& c : cases) {
    routes(json::array({c.route}));
    auto reply = app->call("get_design_reference", {{"projectId", "p1"}, {"resourceId", "r1"}});
    if (c.error) {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(reply) << c.what << ": " << reply.error().dump();
      // Null is right for that one case only. The name is wrapped in a string_view because
      // comparing two char pointers would compare addresses, not text.
      EXPECT_EQ(reply->is_null(), std::string_view(c.what) == "no reference") << c.what;
    }
  }
  // The project is never sent: the answer has to prove it.
  for (const auto& p : requested_paths())
    EXPECT_EQ(p, path);
}

}  // namespace
}  // namespace caldermoss::html_previews
