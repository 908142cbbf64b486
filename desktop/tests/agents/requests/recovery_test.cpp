/*
 * Drives the `reopen_hitl_request` and `retry_hitl_resume` commands through their bindings against
 * an agent service with canned routes. Each test checks the reply or error text, and then what the
 * service recorded, because a refused call must send nothing. The two commands treat padding
 * differently: reopening takes its arguments exactly as given, while retrying trims them first.
 */
#include <gtest/gtest.h>

#include "agents/requests/hitl/recovery/bindings.hpp"
#include "requests_fixture.hpp"

namespace caldermoss::agent_requests::hitl_recovery {
namespace {

using testing::json;
using testing::ordered_json;

class Recovery : public testing::RequestsFixture {
 protected:
  void SetUp() override {
    RequestsFixture::SetUp();
    routes(json::array({
        route("POST", "/hitl/forms/Form-1-a/reopen", 200, {{"formId", "Form-1-a"}}),
        route("POST", "/hitl/forms/a%2Fb%20c/retry", 200, {{"status", "started"}}),
        route("GET", "/hitl/secret-requests/req-1", 200,
              {{"requestId", "req-1"},
               {"projectId", "p1"},
               {"status", "submitted"},
               {"isActive", false}}),
        route("POST", "/hitl/secret-requests/req-1/retry", 200, {{"status", "deferred"}}),
    }));
    start();
  }
  // Hides the fixture's `call`, which is why the base version is named in full; both commands take
  // the same two arguments.
  command_binding::Reply call(std::string_view command, std::string kind, std::string id) {
    return RequestsFixture::call(bindings(), command,
                                 {{"kind", std::move(kind)}, {"requestId", std::move(id)}});
  }
};

TEST_F(Recovery, ReopenSendsTheIdentifierAsItIs) {
  const auto reply = call("reopen_hitl_request", "human_input", "Form-1-a");
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(*reply, ordered_json({{"formId", "Form-1-a"}}));
  // Besides returning the parsed body, here JSON null, `only_body()` expects exactly one request
  // so far, so this check has to stay ahead of any second accepted call.
  EXPECT_EQ(only_body(), nullptr);
  EXPECT_EQ(received().back()["path"], "/hitl/forms/Form-1-a/reopen");

  struct Case {
    std::string kind;
    std::string id;
    std::string text;
  };
  // Padding, an underscore, 151 characters and an empty identifier are all refused, and the kind
  // must match in case. The last row has both arguments wrong and gets the kind's message, so the
  // kind is judged first.
  const std::vector<Case> cases = {
      {"human_input", "form_1", "Invalid input request identity."},
      {"human_input", " form-1", "Invalid input request identity."},
      {"secret_capture", "form-1 ", "Invalid input request identity."},
      {"human_input", std::string(151, 'a'), "Invalid input request identity."},
      {"human_input", "", "Invalid input request identity."},
      {"Human_input", "form-1", "Unknown input request type."},
      {" human_input", "bad id", "Unknown input request type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.id);
    EXPECT_EQ(error_text(call("reopen_hitl_request", c.kind, c.id)), c.text);
  }
  // The one request is the accepted reopen at the top.
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(Recovery, RetryOfAFormAndOfASecretCapture) {
  // The outer spaces are trimmed before the rest is percent-encoded as a single path segment: "
  // a/b c " becomes "a/b c" and then "a%2Fb%20c".
  ASSERT_TRUE(call("retry_hitl_resume", "human_input", " a/b c "));
  EXPECT_EQ(received().back()["path"], "/hitl/forms/a%2Fb%20c/retry");
  EXPECT_EQ(received().back()["body"], "{}");

  const auto reply = call("retry_hitl_resume", "  secret_capture ", "req-1");
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(*reply, ordered_json({{"status", "deferred"}}));
  EXPECT_EQ(received().back()["path"], "/hitl/secret-requests/req-1/retry");
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(received().back()["body"],
            R"({"submittedKeys":[],"metadata":{"secretStore":"local_vault","source":"desktop"}})");

  // Taken as a count rather than a literal, so the final check holds however many requests the two
  // retries made.
  const auto before = received().size();
  EXPECT_EQ(error_text(call("retry_hitl_resume", "form", "req-1")),
            "HITL resume kind must be human_input or secret_capture.");
  // A blank kind is reported as missing, not as unknown, and a lone tab counts as blank too.
  EXPECT_EQ(error_text(call("retry_hitl_resume", " ", "req-1")), "kind is required.");
  EXPECT_EQ(error_text(call("retry_hitl_resume", "human_input", "\t")), "requestId is required.");
  EXPECT_EQ(received().size(), before);
}

}  // namespace
}  // namespace caldermoss::agent_requests::hitl_recovery
