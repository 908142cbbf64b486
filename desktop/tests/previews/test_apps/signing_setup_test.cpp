/*
 * Checks the signing set-up terminal in both directions: which commands reach the agent service,
 * and which of its replies reach the page. Commands go through the fixture's `update`, which calls
 * the bound command on an app built at first use, while scripted routes answer and requests are
 * recorded. The session id is judged before the terminal size, and a command refused for either
 * sends nothing. Replies must fit a closed view in which the status decides what else is kept, and
 * one that does not fit is reported as a single general text.
 */
#include "previews/test_apps/signing_setup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "previews/test_apps/bindings.hpp"

namespace caldermoss::previews::test_apps {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// The session id is fixed, whatever path the reply is served on. Only the state varies between
// tests.
json view(json state) {
  return {
      {"output", "$ eas device:create\r\n"}, {"state", state}, {"sessionId", "signing-setup-1"}};
}

class SigningSetup : public caldermoss::testing::SidecarFixture {
 protected:
  // The base fixture has to be set up before its agent service can be started.
  void SetUp() override {
    SidecarFixture::SetUp();
    start_sidecar();
  }
  // Builds the app on the first call and keeps it for the rest of the test, so several updates
  // share one app. The supervisor is handed to the builder because the command finds the agent
  // service through the app's managed state.
  command_binding::Reply update(std::string session, const ordered_json& action) {
    if (!app) {
      auto context = generated_context::create_context();
      EXPECT_TRUE(context.has_value());
      platform::Builder builder;
      builder.manage(supervisor);
      auto built = builder.build(std::move(*context));
      EXPECT_TRUE(built.has_value());
      app.emplace(std::move(*built));
    }
    return test_support::call_bound(*app, bindings(), "update_phone_signing_setup",
                                    {{"sessionId", session}, {"action", action}});
  }
  std::optional<platform::App> app;
};

TEST_F(SigningSetup, SessionIdAndTerminalSizeAreCheckedBeforeAnythingIsSent) {
  const ordered_json read = {{"kind", "read"}};
  // The ids break one rule each: a missing suffix, 51 characters where 50 are accepted below, and
  // characters other than ASCII letters, digits or hyphens. The two escaped bytes are one accented
  // letter in UTF-8. The last id has the words of the prefix swapped.
  for (const std::string& closed : {
           std::string("signing-setup"),
           "signing-setup-" + std::string(51, 'a'),
           std::string("signing-setup-a/b"),
           std::string("signing-setup-a_b"),
           std::string("signing-setup-a@b"),
           std::string("signing-setup-a b"),
           std::string("signing-setup-\xc3\xa9"),
           std::string("setup-signing-abc"),
       }) {
    auto reply = update(closed, read);
    ASSERT_FALSE(reply) << closed;
    EXPECT_EQ(reply.error(), "The iPhone test app setup has closed. Start setup again.") << closed;
  }
  // The session is judged before the size.
  EXPECT_EQ(update("bad", {{"kind", "resize"}, {"cols", 9}, {"rows", 4}}).error(),
            "The iPhone test app setup has closed. Start setup again.");
  // Each pair is one step outside a limit: columns run from 10 to 500 and rows from 4 to 200. The
  // next test sends both extremes and has them accepted.
  for (const auto& [cols, rows] : {std::pair{9, 4}, {501, 4}, {10, 3}, {10, 201}}) {
    auto reply = update("signing-setup-1", {{"kind", "resize"}, {"cols", cols}, {"rows", rows}});
    ASSERT_FALSE(reply) << cols << "x" << rows;
    EXPECT_EQ(reply.error(), "The terminal size is invalid.");
  }
  // These do not even form an action, so the answer is an argument error and not the size text. 9
  // columns is a readable number out of range, but 70000 and -1 do not fit the field at all. An
  // extra member in `input` is refused too.
  for (const ordered_json& bad : {
           ordered_json{{"kind", "resize"}, {"cols", 70000}, {"rows", 4}},
           ordered_json{{"kind", "resize"}, {"cols", -1}, {"rows", 4}},
           ordered_json{{"kind", "resize"}, {"cols", 80}},
           ordered_json{{"kind", "input"}, {"data", "x"}, {"echo", true}},
           ordered_json{{"kind", "type"}},
       }) {
    auto reply = update("signing-setup-1", bad);
    ASSERT_FALSE(reply) << bad.dump();
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(
        "invalid args `action` for command `update_phone_signing_setup`"))
        << reply.error().dump();
  }
  // Covers all the calls above at once: not one of them led to a request.
  EXPECT_TRUE(requested_paths().empty());
}

TEST_F(SigningSetup, EachActionIsOneRequestOnTheSessionPath) {
  // The longest accepted suffix, 50 characters.
  const std::string id = "signing-setup-" + std::string(50, 'Z');
  const std::string path = "/phone-signing-setup/" + id;
  const json running = view({{"step", "register_device"}, {"status", "running"}});
  routes(
      json::array({route("GET", path, 200, running), route("POST", path + "/input", 200, running),
                   route("POST", path + "/resize", 200, running),
                   route("DELETE", path, 200, view({{"status", "stopped"}, {"reason", "user"}})),
                   route("GET", "/phone-signing-setup/signing-setup-", 404, json::object())}));
  // An extra member is let through with `read`, though `input` refuses one.
  ASSERT_TRUE(update(id, {{"kind", "read"}, {"extra", 1}}));
  ASSERT_TRUE(update(id, {{"kind", "input"}, {"data", "  pass word\n"}}));
  ASSERT_TRUE(update(id, {{"kind", "resize"}, {"cols", 10}, {"rows", 4}}));
  ASSERT_TRUE(update(id, {{"kind", "resize"}, {"cols", 500}, {"rows", 200}}));
  auto stopped = update(id, {{"kind", "stop"}});
  ASSERT_TRUE(stopped);
  // The id is the one from the reply, not the one that was asked for, and the members come in the
  // page's order.
  EXPECT_EQ(stopped->dump(),
            R"({"sessionId":"signing-setup-1","state":{"status":"stopped","reason":"user"},)"
            R"("output":"$ eas device:create\r\n"})");
  // An empty suffix passes the app's own check, so the request is sent and the service's 404
  // becomes the error.
  EXPECT_EQ(update("signing-setup-", {{"kind", "read"}}).error(),
            "sidecar request returned 404 Not Found");

  std::vector<std::string> sent;
  for (const auto& r : received())
    sent.push_back(r["method"].get<std::string>() + " " + r["body"].get<std::string>());
  // Six commands give six requests in the same order. GET and DELETE carry no body, which leaves
  // only the space behind the method.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "GET ",
                      // Typed text is logged by its length; 12 bytes, nothing trimmed.
                      R"(POST {"data":{"length":12}})",
                      R"(POST {"cols":10,"rows":4})",
                      R"(POST {"cols":500,"rows":200})",
                      "DELETE ",
                      "GET ",
                  }));
}

TEST_F(SigningSetup, TheViewIsClosedAndEachStateKeepsItsOwnMembers) {
  // Each pair is a state as received and as written. Missing optional members become null, as with
  // `reason` in the first, and members that do not belong to the status are dropped, such as
  // `step` once completed.
  const std::pair<json, const char*> accepted[] = {
      {{{"status", "failed"}}, R"({"status":"failed","reason":null})"},
      {{{"status", "setup_required"}, {"reason", "account_missing"}},
       R"({"status":"setup_required","reason":"account_missing","requirement":null})"},
      {{{"step", "configure_signing"}, {"status", "completed"}}, R"({"status":"completed"})"},
      {{{"exitCode", -1}, {"status", "step_failed"}, {"step", "configure_signing"}},
       R"({"status":"step_failed","step":"configure_signing","exitCode":-1})"},
      {{{"status", "cleanup_unconfirmed"}, {"x", {1}}}, R"({"status":"cleanup_unconfirmed"})"},
  };
  for (const auto& [state, written] : accepted) {
    auto read = read_signing_view(view(state));
    ASSERT_TRUE(read.has_value()) << state.dump();
    EXPECT_EQ(to_json(*read)["state"].dump(), written);
  }
  json extra_top = view({{"status", "preparing"}});
  // An unknown member beside the state refuses the view, whereas `x` inside the state above was
  // only dropped.
  extra_top["pid"] = 7;
  // Not each status drops extras: `running` is refused when it carries an exit code. The others
  // have an unknown step, reason or status, a fractional exit code, or no status at all.
  for (const json& refused : {
           view({{"status", "running"}, {"step", "register_device"}, {"exitCode", 0}}),
           view({{"status", "running"}, {"step", "sign"}}),
           view({{"status", "stopped"}, {"reason", "closed"}}),
           view({{"status", "step_failed"}, {"step", "register_device"}, {"exitCode", 1.5}}),
           view({{"status", "paused"}}),
           view({{"state", "preparing"}}),
           extra_top,
       }) {
    EXPECT_FALSE(read_signing_view(refused).has_value()) << refused.dump();
  }
  routes(json::array({route("GET", "/phone-signing-setup/signing-setup-1", 200, extra_top)}));
  // The same bad view, now as a 200 reply: the page gets the general text and no detail about what
  // did not fit.
  EXPECT_EQ(update("signing-setup-1", {{"kind", "read"}}).error(), kUnreadable);
}

}  // namespace
}  // namespace caldermoss::previews::test_apps
