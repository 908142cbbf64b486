/*
 * Checks secret capture from the parsed request up to the stored key. The first tests call the
 * reader and the two validators directly, without a service. The later ones submit through the
 * bound commands: the request is fetched from the agent service, the values go into the vault, and
 * only the key names are posted back. They judge the outcome by the recorded POSTs and by the
 * vault revision, which rises with each save, so the order of calls inside a test decides which
 * revision the next submission must name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/requests/hitl/secret_capture/bindings.hpp"
#include "agents/requests/hitl/secret_capture/commands.hpp"
#include "agents/requests/hitl/secret_capture/request.hpp"
#include "requests_fixture.hpp"
#include "vault/project_secrets/commands/commands.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {
namespace {

using testing::json;
using testing::ordered_json;

// Searched for in the files on disk, so it has to be long and distinctive enough not to turn up
// there by chance.
const std::string kValue = "sk-live-4f9c2e7d1a";

// The last two fields differ only in letter case. Both are requested, so a submission that uses
// both gets past the "was not requested" check and reaches the one for names that clash when case
// is ignored.
ordered_json capture_request(std::string status = "pending") {
  return {{"requestId", "req-1"},
          {"projectId", "p1"},
          {"title", "Keys for the deploy"},
          {"status", std::move(status)},
          {"isActive", true},
          {"expiresAt", nullptr},
          {"resumeStatus", "pending"},
          {"fields",
           {{{"key", "OPENAI_API_KEY"}, {"label", "OpenAI"}},
            {{"key", "SENTRY_DSN"}, {"required", false}},
            {{"key", "sentry_dsn"}, {"required", false}}}},
          {"submittedKeys", ordered_json::array()}};
}

// A helper that returns a value cannot use ASSERT, so a failed read is recorded and an empty view
// returned, which lets the caller go on without dereferencing an error.
SecretCaptureRequestView view_of(const ordered_json& request) {
  auto view = read_secret_capture_request(request.dump());
  EXPECT_TRUE(view.has_value());
  return view ? *view : SecretCaptureRequestView{};
}

// Keeps the order of the pairs and any repeated key, which the "blank then entered" case depends
// on.
std::vector<ProjectSecretInput> inputs(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::vector<ProjectSecretInput> out;
  for (const auto& [key, value] : pairs)
    out.push_back({key, secret::SecretString::copy_of(value)});
  return out;
}

TEST(SecretCaptureRequestView, ReadsFieldsWithTheirDefaultsAndKeepsTheRest) {
  auto request = capture_request();
  // A field may also be written as an array holding its members by position. ["A_KEY"] gives only
  // the key, so `required` falls back to true and `intent` to "ensure".
  request["fields"] = ordered_json::array(
      {ordered_json::array({"A_KEY"}), {{"key", "B_KEY"}, {"intent", "replace"}}});
  request.erase("submittedKeys");
  const auto view = view_of(request);
  ASSERT_EQ(view.fields.size(), 2u);
  EXPECT_EQ(view.fields[0].key, "A_KEY");
  EXPECT_TRUE(view.fields[0].required);
  EXPECT_EQ(view.fields[0].intent, "ensure");
  EXPECT_EQ(view.fields[1].intent, "replace");
  EXPECT_TRUE(view.submitted_keys.empty());
  // Writing the view back keeps members such as the title, and spells out the defaults that the
  // input left unsaid.
  const auto written = to_json(view);
  EXPECT_EQ(written["title"], "Keys for the deploy");
  EXPECT_EQ(written["fields"][0].dump(), R"({"key":"A_KEY","required":true,"intent":"ensure"})");

  // Refused in turn: a null `fields`, a field array without a key, a repeated `requestId`, and a
  // missing `isActive`.
  for (const char* broken : {R"({"requestId":"r","projectId":"p","status":"pending",)"
                             R"("isActive":true,"fields":null})",
                             R"({"requestId":"r","projectId":"p","status":"pending",)"
                             R"("isActive":true,"fields":[[]]})",
                             R"({"requestId":"r","requestId":"r","projectId":"p",)"
                             R"("status":"pending","isActive":true})",
                             R"({"requestId":"r","projectId":"p","status":"pending"})"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(read_secret_capture_request(broken).has_value());
  }
}

TEST(SecretCaptureRequestView, SavingNeedsAPendingRequestBeforeItsExpiry) {
  using std::chrono::system_clock;
  // A fixed instant in place of the clock, so the rows below can sit exactly on the expiry or just
  // past it.
  const auto now = *parse_rfc3339("2026-05-01T12:00:00Z");
  struct Case {
    std::string status;
    bool active;
    std::optional<std::string> expires_at;
    // Empty when the state must be accepted.
    std::optional<std::string> failure;
  };
  // The expiry instant itself is still in time: 14:00:00+02:00 is 12:00:00Z, equal to `now`, while
  // 13:59:59.5+02:00 is 11:59:59.5Z, half a second too late. A blank expiry counts as none, and
  // padding around a timestamp is ignored. 30 February has the right shape but is not a date, so
  // it is invalid rather than expired. The status must match "pending" in case, and the request
  // must be active as well.
  const std::vector<Case> cases = {
      {"pending", true, std::nullopt, std::nullopt},
      {"pending", true, "   ", std::nullopt},
      {"pending", true, "2026-05-01T12:00:00Z", std::nullopt},
      {"pending", true, " 2026-05-01T14:00:00+02:00 ", std::nullopt},
      {"pending", true, "2026-05-01T11:59:59Z", "Secret capture request has expired."},
      {"pending", true, "2026-05-01T13:59:59.5+02:00", "Secret capture request has expired."},
      {"pending", true, "2026-05-01 12:00",
       "Secret capture request has an invalid expiry timestamp."},
      {"pending", true, "2026-02-30T00:00:00Z",
       "Secret capture request has an invalid expiry timestamp."},
      {"pending", true, "tomorrow", "Secret capture request has an invalid expiry timestamp."},
      {"Pending", true, std::nullopt, "Secret capture request is no longer pending."},
      {"pending", false, std::nullopt, "Secret capture request is no longer pending."},
      {"submitted", true, std::nullopt, "Secret capture request is no longer pending."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.expires_at.value_or("-"));
    SecretCaptureRequestView view;
    view.status = c.status;
    view.is_active = c.active;
    view.expires_at = c.expires_at;
    const auto result = validate_secret_capture_request_materialization_state(view, now);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure));
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

TEST(SecretCaptureRequestView, EachFieldGetsWhatItsIntentAsks) {
  struct Case {
    std::string name;
    std::vector<SecretCaptureFieldView> fields;
    std::vector<ProjectSecretInput> secrets;
    // Keys the user chose to keep from the vault instead of entering a value.
    std::vector<std::string> reused;
    std::optional<std::string> failure;
  };
  std::vector<Case> cases;
  cases.push_back({"ensure reused", {{"A", true, "ensure"}}, {}, {"A"}, std::nullopt});
  // "replace" demands a fresh value, so naming the key as reused does not satisfy it; the next
  // case shows that being optional does not excuse it either.
  cases.push_back(
      {"replace reused", {{"A", true, "replace"}}, {}, {"A"}, "Enter a new value for A."});
  cases.push_back(
      {"replace optional", {{"A", false, "replace"}}, {}, {}, "Enter a new value for A."});
  cases.push_back(
      {"blank value", {{"A", true, "ensure"}}, inputs({{"A", "  "}}), {}, "A is required."});
  // A blank entry does not settle the field: a later entry for the same key with a real value
  // still satisfies it.
  cases.push_back({"blank then entered",
                   {{"A", true, "ensure"}},
                   inputs({{"A", " "}, {"A", "v"}}),
                   {},
                   std::nullopt});
  cases.push_back({"optional left out", {{"A", false, "ensure"}}, {}, {}, std::nullopt});
  // Keys are matched exactly here, so a value for "a" leaves "A" missing.
  cases.push_back(
      {"key case differs", {{"A", true, "ensure"}}, inputs({{"a", "v"}}), {}, "A is required."});
  // Intents are matched exactly as well, and an unknown one fails even though a value was entered.
  cases.push_back({"intent case",
                   {{"A", true, "Replace"}},
                   inputs({{"A", "v"}}),
                   {},
                   "Unknown secret field intent."});
  // Fields are judged in order and the first failure is returned, so the missing value of A hides
  // the unknown intent of B.
  cases.push_back({"earlier failure first",
                   {{"A", true, "ensure"}, {"B", true, "bogus"}},
                   {},
                   {},
                   "A is required."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretCaptureRequestView view;
    view.fields = c.fields;
    const auto result = validate_capture_values(view, c.secrets, c.reused);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure));
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
}

class SecretCapture : public testing::RequestsFixture {
 protected:
  // Only the submit route follows `submit_status`: 200 answers with a started resume, anything
  // else with an error body. The cancel route has an encoded slash in its path, so it answers only
  // if the identifier was sent as one segment.
  void start_with(const ordered_json& request, int submit_status = 200) {
    routes(json::array({
        route("GET", "/hitl/secret-requests/req-1", 200, request),
        route("POST", "/hitl/secret-requests/req-1/submit", submit_status,
              submit_status == 200 ? json{{"resume", {{"status", "started"}}}}
                                   : json{{"error", "unavailable"}, {"message", "Not now."}}),
        route("POST", "/hitl/secret-requests/req-1/retry", 200, {{"status", "started"}}),
        route("POST", "/hitl/secret-requests/a%2Fb/cancel", 200, {{"status", "cancelled"}}),
    }));
    start();
  }
  command_binding::Reply call(std::string_view command, const ordered_json& args) {
    return RequestsFixture::call(bindings(), command, args);
  }
  // The project is padded on purpose, so each submission also relies on trimming. `revision` is
  // the vault revision the form was opened at; the default 0 fits a project with nothing saved
  // yet.
  command_binding::Reply submit(ordered_json secrets, std::int64_t revision = 0,
                                ordered_json reuse = nullptr) {
    return call("submit_secret_capture_request", {{"projectId", " p1 "},
                                                  {"requestId", "req-1"},
                                                  {"secrets", std::move(secrets)},
                                                  {"reuseKeys", std::move(reuse)},
                                                  {"expectedRevision", revision}});
  }
  // Leaves out the GETs that fetch the request, so a test can count submissions and retries alone.
  std::vector<std::string> posted_paths() {
    std::vector<std::string> out;
    for (auto& request : received()) {
      if (request["method"] == "POST")
        out.push_back(request["path"]);
    }
    return out;
  }
  // Each POST overwrites the one before, which leaves the latest; with no POST at all the result
  // is JSON null.
  json last_post_body() {
    json body;
    for (auto& request : received()) {
      if (request["method"] == "POST")
        body = json::parse(request["body"].get<std::string>());
    }
    return body;
  }
  // Asks the service directly rather than through a bound command. A failed listing gives an empty
  // vector, the same as a project without keys.
  std::vector<std::string> stored_keys() {
    auto listed = project_secrets::commands::list_project_secrets(*service, "p1");
    std::vector<std::string> keys;
    if (listed) {
      for (const auto& record : (*listed)["secrets"])
        keys.push_back(record["key"]);
    }
    return keys;
  }
  // Whether `needle` occurs in any file under `root`.
  static bool anywhere_in(const std::filesystem::path& root, const std::string& needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file())
        continue;
      // Binary mode keeps the bytes as stored, since vault files need not be text.
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(needle) != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST_F(SecretCapture, TheValueGoesOnlyIntoTheVault) {
  start_with(capture_request());
  auto shown = call("get_secret_capture_request", {{"requestId", " req-1 "}});
  ASSERT_TRUE(shown) << error_text(shown);
  EXPECT_EQ((*shown)["vaultRevision"], 0);
  EXPECT_EQ((*shown)["captureSaved"], false);
  EXPECT_EQ((*shown)["title"], "Keys for the deploy");

  const auto reply = submit(ordered_json::array({{{"key", "OPENAI_API_KEY"}, {"value", kValue}}}));
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(*reply, ordered_json({{"resume", {{"status", "started"}}}}));
  EXPECT_EQ(posted_paths(), std::vector<std::string>{"/hitl/secret-requests/req-1/submit"});
  // The submission is the last request received, and its body carries the key's name but not its
  // value.
  EXPECT_EQ(received().back()["body"],
            R"({"submittedKeys":["OPENAI_API_KEY"],)"
            R"("metadata":{"secretStore":"local_vault","source":"desktop"}})");
  EXPECT_FALSE(anywhere_in(dir.path(), kValue)) << "the value was written in the clear";

  EXPECT_EQ(stored_keys(), std::vector<std::string>{"OPENAI_API_KEY"});
  shown = call("get_secret_capture_request", {{"requestId", "req-1"}});
  ASSERT_TRUE(shown);
  // The first save moved the revision from 0 to 1, and the capture counts as saved while the
  // revision stays there.
  EXPECT_EQ((*shown)["vaultRevision"], 1);
  EXPECT_EQ((*shown)["captureSaved"], true);

  // Any later change of the project's secrets makes the saved capture stale.
  ASSERT_TRUE(service->save_project_secret("p1", "OTHER", secret::SecretString::copy_of("x"), {}));
  shown = call("get_secret_capture_request", {{"requestId", "req-1"}});
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["vaultRevision"], 2);
  EXPECT_EQ((*shown)["captureSaved"], false);
}

TEST_F(SecretCapture, ARefusedSubmissionIsResumableFromTheReceipt) {
  auto request = capture_request();
  request["resumeStatus"] = "pending";
  start_with(request, 503);
  // One secret is given as a [key, value] array and the other as an object; both forms are
  // accepted in the same list.
  const auto reply = submit(ordered_json::array({ordered_json::array({"OPENAI_API_KEY", kValue}),
                                                 {{"key", "SENTRY_DSN"}, {"value", "dsn"}}}));
  ASSERT_TRUE(reply) << error_text(reply);
  // The command succeeds although the service answered 503, because the keys are already in the
  // vault. The failure is reported inside `resume`, so the page can offer to continue without
  // asking for the values again.
  EXPECT_EQ((*reply)["resume"].dump(),
            R"({"status":"failed","run":null,"pendingAction":null,"error":"Your keys were saved, )"
            R"(but task continuation could not be confirmed. Retry continuation."})");
  EXPECT_EQ((*reply)["request"]["captureSaved"], true);
  // Two keys were stored but the revision rose by one, so a submission is saved as a single
  // change.
  EXPECT_EQ((*reply)["request"]["vaultRevision"], 1);
  EXPECT_EQ((*reply)["request"]["title"], "Keys for the deploy");
  EXPECT_EQ(last_post_body()["submittedKeys"], json({"OPENAI_API_KEY", "SENTRY_DSN"}));

  // Nothing entered: the receipt's keys are sent again, and the values stay as they were.
  const auto resent = submit(ordered_json::array(), 99, ordered_json::array());
  ASSERT_TRUE(resent) << error_text(resent);
  // One POST per submission, so the 503 did not set off a repeat on its own.
  EXPECT_EQ(posted_paths().size(), 2u);
  EXPECT_EQ(last_post_body()["submittedKeys"], json({"OPENAI_API_KEY", "SENTRY_DSN"}));
  EXPECT_EQ((*resent)["request"]["vaultRevision"], 1);
}

TEST_F(SecretCapture, ASubmittedRequestIsOnlyRetried) {
  start_with(capture_request("submitted"));
  const auto reply = submit(ordered_json::array());
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(posted_paths(), std::vector<std::string>{"/hitl/secret-requests/req-1/retry"});
  // An empty object here, whereas `retry_hitl_resume` sends key names and metadata to the same
  // path for a secret capture.
  EXPECT_EQ(last_post_body(), json::object());
  EXPECT_EQ((*reply)["resume"], ordered_json({{"status", "started"}}));
  EXPECT_EQ((*reply)["request"]["status"], "submitted");

  // Once the request is submitted, an entered value would mean a new save, so it is refused
  // instead of being dropped silently.
  EXPECT_EQ(error_text(submit(ordered_json::array({{{"key", "OPENAI_API_KEY"}, {"value", "v"}}}))),
            "Secret capture request is no longer pending.");
}

TEST_F(SecretCapture, RefusedSavesStoreNothing) {
  start_with(capture_request());
  // Saved straight through the service, so the vault is at revision 1 but holds no receipt of a
  // submission for this request. In the rows below, 1 is therefore the current revision and 0 a
  // stale one.
  ASSERT_TRUE(service->save_project_secret("p1", "OPENAI_API_KEY",
                                           secret::SecretString::copy_of("old"), {}));
  struct Case {
    std::string name;
    ordered_json secrets;
    ordered_json reuse;
    std::int64_t revision;
    std::string text;
  };
  // A stored key is no substitute for a receipt, so the first row fails although OPENAI_API_KEY is
  // in the vault. An optional field may be left out but not sent blank. Names are compared without
  // regard to case, both between two entries and between an entry and a reused key. 1048577 is one
  // byte over the limit. The value with a NUL needs its length of 3 spelled out, or the string
  // would end after "a".
  const std::vector<Case> cases = {
      {"nothing saved yet", ordered_json::array(), nullptr, 1,
       "No saved submission is available. Reopen this request to enter the keys."},
      {"not requested",
       {{{"key", "OPENAI_API_KEY"}, {"value", "v"}}, {{"key", "EXTRA"}, {"value", "v"}}},
       nullptr,
       1,
       "EXTRA was not requested by this secret capture."},
      {"blank optional",
       {{{"key", "OPENAI_API_KEY"}, {"value", "v"}}, {{"key", "SENTRY_DSN"}, {"value", " "}}},
       nullptr,
       1,
       "SENTRY_DSN is required."},
      {"twice in other case",
       {{{"key", "OPENAI_API_KEY"}, {"value", "v"}}, {{"key", "openai_api_key"}, {"value", "v"}}},
       nullptr,
       1,
       "openai_api_key was submitted more than once."},
      {"stale revision",
       {{{"key", "OPENAI_API_KEY"}, {"value", "v"}}},
       nullptr,
       0,
       "Saved project keys changed while this form was open. Close and reopen the request to "
       "review them before saving."},
      {"entered and reused in other case",
       {{{"key", "SENTRY_DSN"}, {"value", "v"}}},
       {"OPENAI_API_KEY", "sentry_dsn"},
       1,
       "The secret storage request is invalid."},
      {"value over the limit",
       {{{"key", "OPENAI_API_KEY"}, {"value", std::string(1048577, 'x')}}},
       nullptr,
       1,
       "The secret storage request is invalid."},
      {"value with NUL",
       {{{"key", "OPENAI_API_KEY"}, {"value", std::string("a\0b", 3)}}},
       nullptr,
       1,
       "The secret storage request is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(submit(c.secrets, c.revision, c.reuse)), c.text);
  }
  // The refusals come before anything is posted, and the unchanged revision below shows that no
  // row was saved in part: several of them include a valid OPENAI_API_KEY beside the bad entry.
  EXPECT_TRUE(posted_paths().empty());
  auto shown = call("get_secret_capture_request", {{"requestId", "req-1"}});
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["vaultRevision"], 1);

  // The largest value the vault takes, and only a reused key: both stored.
  ASSERT_TRUE(submit({{{"key", "OPENAI_API_KEY"}, {"value", std::string(1048576, 'x')}}}, 1));
  // The save above moved the revision to 2, which this call must name. Reusing a stored key posts
  // its name without writing a value, so the revision is still 2 afterwards.
  ASSERT_TRUE(submit(ordered_json::array(), 2, {"OPENAI_API_KEY"}));
  EXPECT_EQ(last_post_body()["submittedKeys"], json({"OPENAI_API_KEY"}));
  shown = call("get_secret_capture_request", {{"requestId", "req-1"}});
  EXPECT_EQ((*shown)["vaultRevision"], 2);
}

TEST_F(SecretCapture, ArgumentAndRequestFailures) {
  // Every submission names p1, so a request that belongs to p2 must be turned away.
  auto other_project = capture_request();
  other_project["projectId"] = "p2";
  start_with(other_project);
  EXPECT_EQ(error_text(submit({{{"key", "OPENAI_API_KEY"}, {"value", "v"}}})),
            "Secret capture project scope does not match the request.");
  // The error gives the position and the type of the bad element. The exact comparison also proves
  // that the valid secret beside it is not repeated in the text.
  EXPECT_EQ(error_text(submit({{{"key", "OPENAI_API_KEY"}, {"value", kValue + "x"}}, 7})),
            "invalid args `secrets` for command `submit_secret_capture_request`: secrets[1]: "
            "expected a secret, found number");
  const auto typed = submit({{{"key", "OPENAI_API_KEY"}, {"value", 12}}});
  EXPECT_EQ(error_text(typed),
            "invalid args `secrets` for command `submit_secret_capture_request`: "
            "secrets[0].value: expected a string, found number");
  EXPECT_EQ(error_text(call("get_secret_capture_request", {{"requestId", "  "}})),
            "requestId is required.");
  ASSERT_TRUE(call("cancel_secret_capture_request", {{"requestId", "a/b"}}));
  // The intent was left out of the arguments and is sent as an explicit null.
  EXPECT_EQ(received().back()["body"], R"({"intent":null})");

  // Replaces the routes of the running service: the path for req-1 now answers with req-2, and
  // req-3 has a number where the project should be.
  routes(json::array({route("GET", "/hitl/secret-requests/req-1", 200,
                            {{"requestId", "req-2"},
                             {"projectId", "p1"},
                             {"status", "pending"},
                             {"isActive", true}}),
                      route("GET", "/hitl/secret-requests/req-3", 200, {{"projectId", 3}})}));
  EXPECT_EQ(error_text(submit(ordered_json::array())),
            "Secret capture request response did not match the requested ID.");
  // A project that is not a string is treated the same as an absent one.
  EXPECT_EQ(error_text(call("get_secret_capture_request", {{"requestId", "req-3"}})),
            "This request has no project.");
}

// A stalled agent service cannot keep the vault's operation, and with it a restart, waiting.
TEST_F(SecretCapture, AStalledAgentServiceReleasesTheVaultByTheDeadline) {
  // Three durations make this test work: the reply takes 3000 ms, the deadline is 200 ms, and the
  // call must return within 2500 ms. That bound lies below the delay, so passing it proves that
  // the call did not wait for the reply, and it leaves room for a slow machine.
  auto stalled = route("GET", "/hitl/secret-requests/req-1", 200, capture_request());
  stalled["delayMs"] = 3000;
  routes(json::array({stalled}));
  start();
  const auto began = std::chrono::steady_clock::now();
  // Called directly because the bound command has no argument for the deadline.
  const auto reply = submit_secret_capture_request_within(
      *supervisor, *service, "p1", "req-1", CaptureSecrets{}, {}, 0, async_runtime::steady_clock(),
      std::chrono::milliseconds(200));
  EXPECT_EQ(reply, std::unexpected(std::string("Caldermoss is reconnecting automatically.")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  // Checked as soon as the call returns: the vault operation has to end with it, not when the late
  // reply arrives.
  EXPECT_EQ(service->vault().active_operations(), 0u);
}

TEST_F(SecretCapture, AClosedGateRefusesBeforeAnyRequest) {
  start_with(capture_request());
  ASSERT_TRUE(service->vault().native_admission()->close());
  // The two commands report a closed gate differently: submitting names the restart, while reading
  // the request gives the general storage error.
  EXPECT_EQ(error_text(submit(ordered_json::array())), "Caldermoss is preparing to restart.");
  EXPECT_EQ(error_text(call("get_secret_capture_request", {{"requestId", "req-1"}})),
            "The local vault could not complete the storage operation.");
  EXPECT_EQ(posted_paths().size(), 0u);
  service->vault().native_admission()->reopen();
}

}  // namespace
}  // namespace caldermoss::agent_requests::hitl::secret_capture
