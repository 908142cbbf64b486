// The link commands against the development agent service and a recording opener: a link opens
// only when it passes the check and the agent service confirms the very text that was sent.

#include "resources/safe_links/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../library_fixture.hpp"

namespace caldermoss::safe_links {
namespace {

using resources::testing::json;
using resources::testing::kUnreadable;
using resources::testing::ordered_json;

// Runs the link commands' own bindings through the library fixture. A test sets its routes, calls
// start(), and then reads three traces: the reply, the requests the service received and the links
// handed to the opener.
class LinkCommands : public resources::testing::LibraryFixture {
 protected:
  // Hides the fixture's call of the same name and fixes its first argument to the link bindings,
  // hence the qualified name inside.
  command_binding::Reply call(std::string_view command, const ordered_json& args) {
    return LibraryFixture::call(commands::bindings(), command, args);
  }
  // Member order matters: the sent body is compared as text and carries these five members in this
  // order.
  static ordered_json request(std::string url) {
    return {{"projectId", "p1"},
            {"resourceId", "r1"},
            {"sha256", "abc"},
            {"byteLimit", 4096},
            {"url", std::move(url)}};
  }
};

TEST_F(LinkCommands, AConfirmedLinkOpensInItsNormalForm) {
  // The thread id "t/1 x" must travel as the single path segment t%2F1%20x; left unescaped, its
  // slash would split the path and miss the route. The extra savedAt in the reply does not prevent
  // confirmation.
  routes(json::array({
      route("POST", "/pm-chat/threads/t%2F1%20x/external-link", 200,
            {{"url", "  HTTPS://Example.COM  "}, {"savedAt", "t"}}),
      route("POST", "/resources/external-link", 200,
            {{"url", "mailto:a@b.test?subject=x&attach=/etc/passwd"}}),
  }));
  start();
  const auto chat =
      call("open_pm_chat_link",
           {{"threadId", "t/1 x"}, {"turnId", "u1"}, {"url", "  HTTPS://Example.COM  "}});
  EXPECT_EQ(result_text(chat), "null");
  EXPECT_EQ(last_body(), R"({"turnId":"u1","url":"  HTTPS://Example.COM  "})");

  const auto resource = call(
      "open_resource_link", {{"request", request("mailto:a@b.test?subject=x&attach=/etc/passwd")}});
  EXPECT_EQ(result_text(resource), "null");
  EXPECT_EQ(last_request(), "POST /resources/external-link");
  EXPECT_EQ(last_body(), R"({"projectId":"p1","resourceId":"r1","sha256":"abc","byteLimit":4096,)"
                         R"("url":"mailto:a@b.test?subject=x&attach=/etc/passwd"})");
  // The opener gets the normal form while the service gets the raw text: blanks and capitals are
  // gone from the first link and the attach parameter from the second, although both were sent and
  // confirmed in full.
  EXPECT_EQ(opened(),
            (std::vector<std::string>{"https://example.com/", "mailto:a@b.test?subject=x"}));
}

TEST_F(LinkCommands, NothingOpensUnlessTheAgentServiceConfirmsTheSameText) {
  routes(json::array({
      route("POST", "/pm-chat/threads/t1/external-link", 200, {{"url", "https://example.com/"}}),
      route("POST", "/pm-chat/threads/t2/external-link", 200, {{"link", "https://example.com"}}),
      route("POST", "/pm-chat/threads/t3/external-link", 403, {{"message", "Link not in turn."}}),
      route("POST", "/pm-chat/threads/t4/external-link", 200, {{"url", "HTTPS://EXAMPLE.COM"}}),
  }));
  start();
  const auto open = [&](const char* thread, const char* url) {
    return error_text(
        call("open_pm_chat_link", {{"threadId", thread}, {"turnId", "u1"}, {"url", url}}));
  };
  const std::string changed = "This link has changed. Reopen the document and try again.";
  // The normal form is not what the document showed.
  EXPECT_EQ(open("t1", "https://example.com"), changed);
  // A difference in capitals is enough to refuse, even though both texts have the same normal
  // form.
  EXPECT_EQ(open("t4", "https://example.com"), changed);
  // A success reply without a url member counts as unreadable, not as a changed link; the 403
  // below passes its own message through.
  EXPECT_EQ(open("t2", "https://example.com"), kUnreadable);
  EXPECT_EQ(open("t3", "https://example.com"), "Link not in turn.");
  EXPECT_EQ(received().size(), 4u);

  // Refused links never reach the agent service.
  EXPECT_EQ(open("t1", "javascript:alert(1)"), "Only web or mail links can be opened.");
  EXPECT_EQ(open("t1", "example.com"), "This link is invalid.");
  EXPECT_EQ(received().size(), 4u);
  EXPECT_TRUE(opened().empty());
}

TEST_F(LinkCommands, AHandlerThatCannotStartIsReportedInPlainWords) {
  routes(
      json::array({route("POST", "/resources/external-link", 200, {{"url", "https://x.test"}})}));
  start();
  opener_fails = true;
  EXPECT_EQ(error_text(call("open_resource_link", {{"request", request("https://x.test")}})),
            "Could not open this link. Check your default browser and try again.");
  // The opener records the link even when it fails, which shows that the error arose at the
  // opening step and not in an earlier check.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://x.test/"});
}

TEST_F(LinkCommands, TheResourceRequestIsExactlyItsFiveMembers) {
  // No routes are set: these calls must fail while their arguments are read, as the empty
  // received() at the end confirms.
  start();
  const auto refused = [&](ordered_json change) {
    ordered_json r = request("https://x.test");
    r.update(change);
    return error_text(call("open_resource_link", {{"request", r}}));
  };
  const std::string prefix = "invalid args `request` for command `open_resource_link`: ";
  // An unknown member is refused even when null, and byteLimit must be a whole number that is not
  // negative: "4096", -1 and 1.5 fail.
  for (const auto& change : {ordered_json{{"extra", nullptr}}, ordered_json{{"byteLimit", "4096"}},
                             ordered_json{{"byteLimit", -1}}, ordered_json{{"byteLimit", 1.5}},
                             ordered_json{{"sha256", nullptr}}}) {
    EXPECT_TRUE(refused(change).starts_with(prefix)) << change.dump() << ": " << refused(change);
  }
  ordered_json missing = request("https://x.test");
  missing.erase("resourceId");
  EXPECT_TRUE(error_text(call("open_resource_link", {{"request", missing}})).starts_with(prefix));
  // The url "x" would not pass the link check either, so this message shows that the thread id is
  // examined first.
  EXPECT_EQ(
      error_text(call("open_pm_chat_link", {{"threadId", ""}, {"turnId", "u"}, {"url", "x"}})),
      "invalid args `threadId` for command `open_pm_chat_link`: expected an id that is not "
      "empty, \".\" or \"..\"");
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace caldermoss::safe_links
