/*
 * Checks how the form commands turn their arguments into HTTP requests to the agent service and
 * hand back its replies or errors. The fixture scripts a few routes and starts the service, after
 * which each test sends commands through the bindings and inspects the requests received. Several
 * tests look only at the request and ignore the reply, so their paths need no route. Received
 * requests accumulate over a test, so the newest one is the one compared.
 */
#include "agents/requests/hitl/forms.hpp"

#include <gtest/gtest.h>

#include "agents/requests/hitl/bindings.hpp"
#include "requests_fixture.hpp"

namespace caldermoss::agent_requests::hitl {
namespace {

using testing::json;
using testing::ordered_json;

// The base SetUp has to run first, and the routes are scripted before start. The draft and pending
// paths are left unscripted because the tests using them check only what was sent.
class HitlForms : public testing::RequestsFixture {
 protected:
  void SetUp() override {
    RequestsFixture::SetUp();
    routes(json::array({
        route("GET", "/hitl/forms/form-1", 200, {{"formId", "form-1"}, {"status", "pending"}}),
        route("GET", "/hitl/forms/a%2Fb", 200, {{"formId", "a/b"}}),
        route("POST", "/hitl/forms/form-1/editor", 200, {{"lease", true}}),
        route("POST", "/hitl/forms/form-1/cancel", 200, {{"status", "cancelled"}}),
        route("POST", "/hitl/forms/form-1/submit", 200, {{"resume", {{"status", "started"}}}}),
        route("POST", "/hitl/forms/form-1/open-file", 200, {{"resourceId", ""}}),
        route("GET", "/hitl/forms/gone", 404, {{"error", "not_found"}, {"message", "Gone."}}),
    }));
    start();
  }
  // Hides the fixture's own call, which is why the base is named explicitly, and fixes the
  // bindings to those of the form commands.
  command_binding::Reply call(std::string_view command, const ordered_json& args) {
    return RequestsFixture::call(bindings(), command, args);
  }
  // Returns an empty string when nothing was received, so a missing request shows up as a failed
  // comparison instead of a call to back() on an empty list.
  std::string last_path() {
    auto all = received();
    return all.empty() ? std::string() : all.back()["path"].get<std::string>();
  }
};

// The presence of editorId, even an empty one, selects the POST to the editor path and wins over
// draftRefresh. Without it, draftRefresh selects the draft path, and otherwise the plain form is
// fetched. A releaseEditor without an editorId changes nothing.
TEST_F(HitlForms, GetChoosesTheLeaseTheDraftOrTheForm) {
  struct Case {
    std::string name;
    ordered_json args;
    std::string method;
    std::string path;
    json body;  // null when the request has none
  };
  // Both values hold a character that must be escaped in a query: "t 1" becomes t%201 and "v&2"
  // becomes v%262.
  const ordered_json refresh = {{"updatedAt", "t 1"}, {"reviewVersion", "v&2"}};
  // In array form draftRefresh is read by position as updatedAt, draftRevision and reviewVersion.
  // For "", "r1" and null the empty text is kept as "updatedAt=", while the null drops its
  // parameter altogether.
  const std::vector<Case> cases = {
      {"plain", {{"formId", "  form-1 "}}, "GET", "/hitl/forms/form-1", nullptr},
      {"slash encoded", {{"formId", "a/b"}}, "GET", "/hitl/forms/a%2Fb", nullptr},
      {"release without editor",
       {{"formId", "form-1"}, {"releaseEditor", true}},
       "GET",
       "/hitl/forms/form-1",
       nullptr},
      {"empty editor id",
       {{"formId", "form-1"}, {"editorId", ""}, {"draftRefresh", refresh}},
       "POST",
       "/hitl/forms/form-1/editor",
       {{"dirty", false}, {"editorId", ""}, {"release", false}}},
      {"release and dirty",
       {{"formId", "form-1"}, {"editorId", "e1"}, {"releaseEditor", true}, {"editorDirty", true}},
       "POST",
       "/hitl/forms/form-1/editor",
       {{"dirty", true}, {"editorId", "e1"}, {"release", true}}},
      {"draft with review version",
       {{"formId", "form-1"}, {"draftRefresh", refresh}},
       "GET",
       "/hitl/forms/form-1/draft?updatedAt=t%201&reviewVersion=v%262",
       nullptr},
      {"draft as array",
       {{"formId", "form-1"}, {"draftRefresh", ordered_json::array({"", "r1", nullptr})}},
       "GET",
       "/hitl/forms/form-1/draft?updatedAt=&draftRevision=r1",
       nullptr},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)call("get_human_input_form", c.args);
    auto all = received();
    // Each command must send exactly one request. The assertion stops the test here because back()
    // would otherwise return the request of an earlier case.
    ASSERT_EQ(all.size(), seen + 1);
    const auto& request = all.back();
    EXPECT_EQ(request["method"], c.method);
    EXPECT_EQ(request["path"], c.path);
    if (!c.body.is_null()) {
      // The body is compared as text, so the order dirty, editorId, release matters as well as the
      // values.
      EXPECT_EQ(request["body"].get<std::string>(), c.body.dump());
    }
    seen = all.size();
  }
  // The loop discarded its replies, so this call checks that the service's JSON comes back to the
  // caller.
  EXPECT_EQ(call("get_human_input_form", {{"formId", "form-1"}}),
            ordered_json({{"formId", "form-1"}, {"status", "pending"}}));
}

// Arguments are refused before any traffic, with a text that names the argument and the command
// when the shape is wrong. A draftRefresh array of two values is too short, since it needs a place
// for each of its three fields, and a blank formId counts as missing.
TEST_F(HitlForms, RefusalsSendNothing) {
  struct Case {
    std::string command;
    ordered_json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"get_human_input_form", {{"formId", " \t"}}, "formId is required."},
      {"get_human_input_form",
       {{"formId", "form-1"}, {"draftRefresh", {{"draftRevision", "r"}}}},
       "invalid args `draftRefresh` for command `get_human_input_form`: member \"updatedAt\" is "
       "missing"},
      {"get_human_input_form",
       {{"formId", "form-1"}, {"draftRefresh", ordered_json::array({"a", "b"})}},
       "invalid args `draftRefresh` for command `get_human_input_form`: expected an object or "
       "an array of its fields"},
      {"cancel_human_input_form",
       {{"formId", "form-1"}, {"intent", "set_aside"}},
       "invalid args `intent` for command `cancel_human_input_form`: unknown variant, expected "
       "`set_aside_saved`"},
      {"submit_human_input_form",
       {{"formId", "form-1"}, {"answers", {}}, {"uploadedFileIds", ordered_json::array({1})}},
       "invalid args `uploadedFileIds` for command `submit_human_input_form`: expected a list of "
       "strings"},
      {"open_form_review_file", {{"formId", "  "}, {"resourceId", "r"}}, "formId is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(error_text(call(c.command, c.args)), c.text);
  }
  // One check after the loop covers all the refusals. It has to stand before the "gone" call,
  // which does reach the service and returns the message of its 404 reply.
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(error_text(call("get_human_input_form", {{"formId", "gone"}})), "Gone.");
}

TEST_F(HitlForms, CancelAndSubmitBodies) {
  ASSERT_TRUE(call("cancel_human_input_form", {{"formId", "form-1"}}));
  // An intent that was not given is still sent, as an explicit null.
  EXPECT_EQ(only_body(), json({{"intent", nullptr}}));
  // The intent may also arrive as an object whose single key is the variant name and whose value
  // is null. It is sent on as the plain string.
  ASSERT_TRUE(call("cancel_human_input_form",
                   {{"formId", "form-1"}, {"intent", {{"set_aside_saved", nullptr}}}}));
  EXPECT_EQ(received().back()["body"], R"({"intent":"set_aside_saved"})");

  // The body is normalised: answers that are not an object become {}, and the file ids " f1",
  // "f1", "", "f2" are trimmed, emptied of blanks and freed of repeats, leaving f1 and f2. An
  // empty reviewVersion is kept.
  const auto submit = call("submit_human_input_form", {{"formId", "form-1"},
                                                       {"answers", ordered_json::array({1})},
                                                       {"uploadedFileIds", {" f1", "f1", "", "f2"}},
                                                       {"reviewVersion", ""}});
  ASSERT_TRUE(submit) << error_text(submit);
  EXPECT_EQ(*submit, ordered_json({{"resume", {{"status", "started"}}}}));
  EXPECT_EQ(received().back()["body"],
            R"({"reviewVersion":"","answers":{},"uploadedFileIds":["f1","f2"],)"
            R"("metadata":{"source":"desktop"}})");
  // Here a null list of file ids becomes [], and a reviewVersion that was not given is left out
  // rather than sent as null.
  ASSERT_TRUE(
      call("submit_human_input_form",
           {{"formId", "form-1"}, {"answers", {{"q", "a"}}}, {"uploadedFileIds", nullptr}}));
  EXPECT_EQ(received().back()["body"],
            R"({"answers":{"q":"a"},"uploadedFileIds":[],"metadata":{"source":"desktop"}})");
}

TEST_F(HitlForms, PendingFiltersAndReviewFile) {
  struct Case {
    ordered_json args;
    std::string path;
  };
  // Filters are trimmed first, and one that is then blank is dropped like a null one. The rest is
  // escaped, so " p&1 " becomes p%261 and " t=1 " becomes t%3D1.
  const std::vector<Case> cases = {
      {ordered_json::object(), "/hitl/pending"},
      {{{"projectId", "   "}, {"taskId", nullptr}}, "/hitl/pending"},
      {{{"taskId", "t1"}}, "/hitl/pending?taskId=t1"},
      {{{"projectId", " p&1 "}, {"taskId", " t=1 "}}, "/hitl/pending?projectId=p%261&taskId=t%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    (void)call("list_hitl_pending_actions", c.args);
    EXPECT_EQ(last_path(), c.path);
  }
  // Only the formId is trimmed and required here. An empty resourceId is accepted and travels
  // under the name "file".
  ASSERT_TRUE(call("open_form_review_file", {{"formId", " form-1 "}, {"resourceId", ""}}));
  EXPECT_EQ(last_path(), "/hitl/forms/form-1/open-file");
  EXPECT_EQ(received().back()["body"], R"({"file":""})");
}

}  // namespace
}  // namespace caldermoss::agent_requests::hitl
