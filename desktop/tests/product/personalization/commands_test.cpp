/*
 * Calls the personalization commands with a scripted agent service behind them and compares both
 * the reply text and the requests that went out. A test calls start, sets routes that answer by
 * method and path, issues commands through call and then reads sent. Calls made before start show
 * which checks come ahead of the connection. Replies are compared as text, because member order
 * and left-out members are part of the result. Choosing a file is tested on the function itself,
 * with scripted dialog answers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "activity_service.hpp"
#include "product/personalization/commands/bindings.hpp"
#include "product/personalization/import/bindings.hpp"
#include "product/personalization/import/import.hpp"
#include "sent_requests.hpp"

namespace caldermoss::personalization {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Expected when a reply can't be read into its type: an unknown member, a second value after the
// first, or an empty body.
const std::string kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
// Expected when a view can be read but its values don't fit together.
const std::string kUnexpected =
    "error: Caldermoss received an unexpected personalization response. Try again.";

// The view exactly as the page should get it: declared order, no absent members.
const std::string kViewText =
    R"({"status":"ready","profile":{"preferredName":"Ada","about":null,)"
    R"("preferredLanguage":null,"technicalComfort":null,"updatedAt":null},)"
    R"("useSavedPersonalization":true,"learnNewMemories":true,"decisionAt":"d","revision":9,)"
    R"("epoch":1,"memories":[],"impact":{"activeVoiceCount":0,"personalizedTaskCount":2}})";

// Joins the commands of both parts once, on the first call. The vector has to be static because
// the returned span only points into it.
std::span<const command_binding::Binding> all() {
  static const auto bound = [] {
    std::vector<command_binding::Binding> out;
    for (auto part : {commands::bindings(), import::bindings()})
      out.insert(out.end(), part.begin(), part.end());
    return out;
  }();
  return bound;
}

// The body is given as text, so a route can answer with something that is no JSON value at all,
// such as "[][]" or nothing.
json raw_route(const char* method, const std::string& path, std::string raw, int status = 200) {
  return {{"method", method}, {"path", path}, {"status", status}, {"raw", std::move(raw)}};
}

class Personalization : public agent_activity::testing::ActivityService {
 protected:
  Personalization() : ActivityService(all()) {}

  // One string for each request, in the order sent: method, path and body with a space between
  // them. A request without a body ends in that space.
  std::vector<std::string> sent() const { return onboarding::testing::sent_requests(service); }
};

TEST_F(Personalization, TheViewPassesThroughByteForByteAndIsRefusedWhenItChangesShape) {
  EXPECT_EQ(call("get_personalization", json::object()), "error: Sidecar connection is not ready.");
  start();
  routes(json::array({raw_route("GET", "/personalization", kViewText)}));
  EXPECT_EQ(call("get_personalization", json::object()), kViewText);

  std::string extra = kViewText;
  // Inserted just before the closing brace, so the text is still valid JSON and only the unknown
  // member can be the reason for the refusal.
  extra.insert(extra.size() - 1, R"(,"newer":true)");
  routes(json::array({raw_route("GET", "/personalization", extra)}));
  EXPECT_EQ(call("get_personalization", json::object()), kUnreadable);

  std::string unreadable = kViewText;
  // The first "ready" in the text is the status value. The edited view still has saved
  // personalization switched on, which doesn't go with the status "unreadable", so it reads but
  // fails the check.
  unreadable.replace(unreadable.find("ready"), 5, "unreadable");
  routes(json::array({raw_route("GET", "/personalization", unreadable)}));
  EXPECT_EQ(call("get_personalization", json::object()), kUnexpected);
}

TEST_F(Personalization, SaveUndoAndConfirmationsSendTheirBodies) {
  start();
  routes(json::array({raw_route("PUT", "/personalization", kViewText),
                      raw_route("POST", "/personalization/undo", kViewText),
                      raw_route("POST", "/personalization/voice-proposal/confirm", kViewText),
                      raw_route("POST", "/personalization/voice-proposal/remove", kViewText)}));
  // Keeps its members in the order written here, which lets the body be compared as text below.
  const ordered_json input = {{"expectedRevision", 9},
                              {"useSavedPersonalization", true},
                              {"learnNewMemories", true},
                              {"memories", {{{"text", "tea"}}}},
                              {"replaceUnreadable", false}};
  EXPECT_EQ(call("save_personalization", {{"input", input}}), kViewText);
  // The empty memory id is passed on as it is.
  EXPECT_EQ(call("undo_learned_preference", {{"memoryId", ""}, {"expectedRevision", 9}}),
            kViewText);
  // 200 characters are accepted here and 201 are refused in the next test. The spaces around the
  // text reach the service untrimmed.
  EXPECT_EQ(call("save_voice_memory_proposal",
                 {{"proposalId", std::string(200, 'p')}, {"text", "  likes tea "}}),
            kViewText);
  // An underscore is allowed in the id when removing a proposal, but not when saving one.
  EXPECT_EQ(call("remove_voice_memory_proposal", {{"proposalId", "p_1"}}), kViewText);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{
                R"(PUT /personalization {"expectedRevision":9,"useSavedPersonalization":true,)"
                R"("learnNewMemories":true,"memories":[{"text":"tea"}],)"
                R"("replaceUnreadable":false})",
                R"(POST /personalization/undo {"memoryId":"","expectedRevision":9})",
                R"(POST /personalization/voice-proposal/confirm {"proposalId":")" +
                    std::string(200, 'p') + R"(","text":"  likes tea "})",
                R"(POST /personalization/voice-proposal/remove {"proposalId":"p_1"})",
            }));
}

TEST_F(Personalization, BadArgumentsAndLocalChecksSendNothing) {
  // Not started: the local checks come before the connection.
  const std::vector<std::pair<ordered_json, std::string>> proposals = {
      {{{"proposalId", std::string(201, 'p')}, {"text", "t"}}, "save_voice_memory_proposal"},
      {{{"proposalId", "p_1"}, {"text", "t"}}, "save_voice_memory_proposal"},
      {{{"proposalId", "p\xc3\xa9"}, {"text", "t"}}, "save_voice_memory_proposal"},
      {{{"proposalId", "p1"}, {"text", " \n\t"}}, "save_voice_memory_proposal"},
      {{{"proposalId", std::string(129, 'p')}}, "remove_voice_memory_proposal"},
      {{{"proposalId", "p\xc3\xa9"}}, "remove_voice_memory_proposal"},
  };
  // The service isn't running yet, so getting these messages and not the one about the connection
  // proves which check comes first.
  for (const auto& [args, command] : proposals) {
    EXPECT_EQ(call(command, args), command == "save_voice_memory_proposal"
                                       ? "error: Review one suggested memory with readable text."
                                       : "error: Review one pending memory removal before "
                                         "confirming it.")
        << args.dump();
  }
  start();
  // With the service running, the refusals can only come from the arguments: missing members, a
  // null profile, a negative or fractional revision and a provider that isn't known.
  const std::vector<std::pair<std::string, ordered_json>> refused = {
      {"save_personalization", {{"input", {{"expectedRevision", 1}}}}},
      {"save_personalization",
       {{"input",
         {{"expectedRevision", 1},
          {"useSavedPersonalization", true},
          {"learnNewMemories", true},
          {"memories", json::array()},
          {"profile", nullptr}}}}},
      {"undo_learned_preference", {{"memoryId", "m"}, {"expectedRevision", -1}}},
      {"undo_learned_preference", {{"memoryId", "m"}, {"expectedRevision", 1.5}}},
      {"select_preference_file", {{"provider", "gemini"}}},
  };
  for (const auto& [command, args] : refused) {
    const std::string reply = call(command, args);
    // Only the opening is compared, so the rest of the message may change freely.
    EXPECT_TRUE(reply.starts_with("error: invalid args `")) << command << args.dump() << reply;
  }
  // Too long by one, empty, a dot, a space and a letter outside ASCII. The next test sends an id
  // of 128 characters, the longest that passes.
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("a.b"),
                                std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_EQ(call("discover_preference_sources", {{"projectId", id}}),
              "error: Choose a valid project to review its saved preferences.")
        << id;
  }
  // Covers the whole test: not one of the refused calls reached the service.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Personalization, SourcesAndPreviewsAreCheckedWhole) {
  start();
  const std::string source =
      R"({"sourceId":"s1","provider":"codex_cli","label":"AGENTS.md","kind":"instructions",)"
      R"("status":"available"})";
  const std::string project(128, 'q');
  // Writes n equal candidates as a JSON array, with a comma before each one but the first.
  auto candidates = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + R"({"candidateId":"c","text":"t","sourceLabel":"l"})";
    return out + "]";
  };
  auto preview = [&](int n) {
    return R"({"previewId":"pv1","provider":"codex_cli","candidates":)" + candidates(n) +
           R"(,"limited":true})";
  };
  // Both preview routes have the same method and path. The first is good for one call, so the
  // first preview gets 100 candidates and the second gets 101. The sources reply with white space
  // after the list is accepted, while a second list after the first is not.
  routes(json::array({
      raw_route("GET", "/personalization/import/sources", "[" + source + "]\r\n  "),
      raw_route("GET", "/personalization/import/sources?projectId=" + project, "[][]"),
      {{"method", "POST"},
       {"path", "/personalization/import/preview"},
       {"status", 200},
       {"times", 1},
       {"raw", preview(100)}},
      {{"method", "POST"},
       {"path", "/personalization/import/preview"},
       {"status", 200},
       {"raw", preview(101)}},
      raw_route("POST", "/personalization/import/close", "{}"),
  }));
  // A null project id counts as none, so the request goes to the path without a query. The white
  // space at the end of the reply doesn't reach the page.
  EXPECT_EQ(call("discover_preference_sources", {{"projectId", nullptr}}), "[" + source + "]");
  EXPECT_EQ(call("discover_preference_sources", {{"projectId", project}}), kUnreadable);
  // 100 candidates are the most a preview may hold; the 101 of the next call read well but fail
  // the check.
  EXPECT_EQ(call("preview_preference_source", {{"sourceId", ""}}), preview(100));
  EXPECT_EQ(call("preview_preference_source", {{"sourceId", "s1"}}),
            "error: Caldermoss received an unexpected preference preview. Try again.");
  EXPECT_EQ(call("close_preference_preview", {{"previewId", "pv1"}}), "{}");
  // New answers for the same paths. The source loses its closing brace so that an unknown member
  // can be added inside the object.
  routes(json::array({
      raw_route("GET", "/personalization/import/sources",
                "[" + source.substr(0, source.size() - 1) + R"(,"size":1}])"),
      raw_route("POST", "/personalization/import/close", ""),
  }));
  EXPECT_EQ(call("discover_preference_sources", json::object()), kUnreadable);
  // An empty body is refused even with status 200, while the empty object above was accepted.
  EXPECT_EQ(call("close_preference_preview", {{"previewId", "pv1"}}), kUnreadable);
  // Index 1 is the second discovery. Its reply was refused, but the request had gone out with the
  // full id.
  EXPECT_EQ(sent()[1], "GET /personalization/import/sources?projectId=" + project + " ");
}

TEST_F(Personalization, APickedFileIsRegisteredOnlyAfterTheUserChoseALocalOne) {
  platform::Dialogs dialogs;
  const auto claude = contracts::PreferenceProvider::claude_code_cli;
  // Scripts one dialog answer and gives the result in the form that call uses: the JSON text, or
  // the message after "error: ".
  auto pick = [&](platform::DialogAnswer answer) {
    dialogs.script(std::move(answer));
    auto result = import::select_preference_file(*service.supervisor(), dialogs, claude);
    return result ? result->dump() : "error: " + result.error();
  };
  // Cancelled: nothing is asked of the agent service, which is not even running.
  EXPECT_EQ(pick(platform::DialogAnswer::cancel()), "null");
  // The dialog is shown before the connection is looked at, so a picked file gets as far as the
  // connection error while a cancelled pick ends quietly.
  EXPECT_EQ(pick(platform::DialogAnswer::picked({"/home/u/prefs.md"})),
            "error: Sidecar connection is not ready.");
  ASSERT_EQ(dialogs.shown().size(), 2u);
  EXPECT_EQ(dialogs.shown()[0].kind, platform::DialogRequest::Kind::pick_file);
  ASSERT_EQ(dialogs.shown()[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].filters[0].name, "Markdown preferences");
  EXPECT_EQ(dialogs.shown()[0].filters[0].extensions, std::vector<std::string>{"md"});

  start();
  const std::string source = R"({"sourceId":"f1","provider":"claude_code_cli","label":"prefs.md",)"
                             R"("kind":"selected_file","status":"available"})";
  // Set before the refused picks, so the empty list of requests below can't be put down to a
  // missing route.
  routes(json::array({raw_route("POST", "/personalization/import/selected-file", source)}));
  // A web address, a file URL naming another host, a relative path and a file URL with a fragment:
  // none of them names a local file by its full path.
  for (const char* item : {"https://example.test/prefs.md", "file://example.test/tmp/x.md",
                           "prefs.md", "file:///tmp/x.md#top"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(pick(platform::DialogAnswer::picked({item})),
              "error: Choose a local Markdown preferences file.");
  }
  // The byte FF can't occur in UTF-8, and JSON text has to be UTF-8, so such a path can't be
  // passed on. The next pick hides the same byte behind percent-encoding, where it appears only
  // after decoding.
  EXPECT_EQ(pick(platform::DialogAnswer::picked({"/home/u/\xff.md"})),
            "error: This preferences file can't be opened.");
  EXPECT_EQ(pick(platform::DialogAnswer::picked({"file:///tmp/%FF.md"})),
            "error: This preferences file can't be opened.");
  EXPECT_TRUE(sent().empty());

  // A file: URL is sent as the path it names.
  const std::vector<std::pair<std::string, std::string>> picks = {
      {"/home/u/notes.txt", "/home/u/notes.txt"},
      {"file:///tmp/a%20b.md", "/tmp/a b.md"},
      {"file://localhost/tmp/x.md", "/tmp/x.md"},
  };
  // The .txt file shows that the md filter narrows the dialog's choice but isn't applied to the
  // answer. In a file URL, %20 becomes a space and the host localhost is dropped.
  std::vector<std::string> expected;
  for (const auto& [item, path] : picks) {
    EXPECT_EQ(pick(platform::DialogAnswer::picked({item})), source);
    expected.push_back(
        R"(POST /personalization/import/selected-file {"provider":"claude_code_cli",)"
        R"("filePath":")" +
        path + R"("})");
  }
  // Compared after all picks, so the number and order of the requests count too.
  EXPECT_EQ(sent(), expected);
}

}  // namespace
}  // namespace caldermoss::personalization
