/*
 * Runs the note commands against scripted agent-service replies and compares what was sent, what
 * the page gets back and which addresses were opened. The fixture scripts its routes and then
 * starts, so a test only calls run() and looks at last_body(), received() or opened_urls(). Where
 * a refusal must come before any traffic, the test compares the count of received requests before
 * and after the call. The last test does without the fixture, because safe_external_link is
 * checked directly on text.
 */
#include "projects/notes/notes.hpp"

#include <gtest/gtest.h>

#include "projects/notes/bindings.hpp"
#include "projects_fixture.hpp"

namespace caldermoss::projects::notes {
namespace {

using testing::json;
using testing::kUnreadable;
using testing::ordered_json;

// A note as the service sends it, with no decision member. Tests rely on that gap to see the reply
// filled in with a null decision.
json note(std::string id = "n1") {
  return {{"noteId", std::move(id)},     {"projectId", "p1"},        {"content", "c"},
          {"authorKind", "user"},        {"origin", "forvale_user"}, {"revision", 1},
          {"revisionCount", 0},          {"createdAt", "t"},         {"linkedTasks", json::array()},
          {"linkedFiles", json::array()}};
}

class Notes : public testing::ProjectsFixture {
 protected:
  // The base class is set up first, then the routes are scripted, and start() comes last, once the
  // replies are in place.
  void SetUp() override {
    ProjectsFixture::SetUp();
    // The same note with one member too many, used for the pinned route to show that an unknown
    // member makes a note unreadable.
    auto with_extra = note();
    with_extra["extra"] = true;
    routes(json::array({
        route("PATCH", "/projects/p1/notes/n1", 200, note()),
        route("POST", "/projects/p1/notes", 200, note("n2")),
        route("DELETE", "/projects/p1/notes/...", 200,
              {{"projectId", "p1"}, {"noteId", "..."}, {"deleted", false}}),
        route("PUT", "/projects/p1/notes/n1/pinned", 200, with_extra),
        route("GET", "/projects/p1/notes/n1/revisions", 200,
              {{"projectId", "p1"},
               {"noteId", "n1"},
               {"currentRevision", 2},
               {"revisions", json::array({{{"revision", 1},
                                           {"content", "old"},
                                           {"savedAt", "s"},
                                           {"replacedAt", "r"},
                                           {"replacedBy", "agent"}}})}}),
        route("POST", "/projects/p1/notes/web/external-link", 200,
              {{"url", "  HTTPS://Example.COM  "}}),
        route("POST", "/projects/p1/notes/mail/external-link", 200,
              {{"url", "MAILTO:a@example.com?attach=/etc/passwd&subject=x"}}),
        route("POST", "/projects/p1/notes/two/external-link", 200,
              {{"url", "https://example.com"}, {"more", 1}}),
        route("POST", "/projects/p1/notes/gone/external-link", 404,
              {{"message", "That link is not in this note."}}),
    }));
    start();
  }
  command_binding::Reply run(std::string_view command, const ordered_json& args) {
    return call(bindings(), command, args);
  }
};

// Within an update, a null decision and a missing one are different requests, so the null has to
// reach the service instead of being dropped. Members that weren't given, such as content, are not
// filled in either.
TEST_F(Notes, UpdateSendsTheUpdateAsReadWithItsNullDecision) {
  auto reply =
      run("update_project_note", {{"projectId", "p1"},
                                  {"noteId", "n1"},
                                  {"update", {{"expectedRevision", 1}, {"decision", nullptr}}}});
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(last_body(), R"({"expectedRevision":1,"decision":null})");
  EXPECT_EQ((*reply)["decision"], nullptr);

  // An unknown key in the update is refused while the arguments are read, so the number of
  // received requests must not move.
  const auto before = received().size();
  EXPECT_TRUE(error_text(run("update_project_note",
                             {{"projectId", "p1"},
                              {"noteId", "n1"},
                              {"update", {{"expectedRevision", 1}, {"title", "x"}}}}))
                  .starts_with("invalid args `update` for command `update_project_note`: "));
  EXPECT_EQ(received().size(), before);
}

// Adding works the other way round from updating: a missing decision is sent as null, and a
// decision that gives only its status is sent with its other members spelled out as null.
TEST_F(Notes, AddSendsANullDecisionWhenNoneIsGiven) {
  ASSERT_TRUE(run("add_user_project_note", {{"projectId", "p1"}, {"content", ""}}));
  EXPECT_EQ(last_body(), R"({"content":"","decision":null})");
  ASSERT_TRUE(run("add_user_project_note",
                  {{"projectId", "p1"}, {"content", "x"}, {"decision", {{"status", "current"}}}}));
  EXPECT_EQ(last_body(),
            R"({"content":"x","decision":{"status":"current","scope":null,"approver":null,)"
            R"("approvedAt":null,"evidence":null,"supersededByNoteId":null}})");
}

TEST_F(Notes, IdentifiersAreHeldToSafeCharacters) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // 200 characters is the longest id that passes and 201 fails. Dots are allowed, so "..." and
  // "a..b" pass, while "." and ".." alone are refused because they would be resolved as path
  // segments.
  const std::vector<Case> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a%2F", false},
      {"a b", false},
      {"é", false},
      {std::string(201, 'a'), false},
      {std::string(200, 'a'), true},
      {"...", true},
      {"A-1_b.c", true},
      {"a..b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The id is tried as a project id and then as a note id, since both positions follow the same
    // rule.
    EXPECT_EQ(notes_path(c.id).has_value(), c.accepted);
    EXPECT_EQ(note_path("p1", c.id).has_value(), c.accepted);
  }
  const auto before = received().size();
  EXPECT_EQ(error_text(run("delete_project_note",
                           {{"projectId", "p1"}, {"noteId", ".."}, {"expectedRevision", 1}})),
            kInvalidIdText);
  EXPECT_EQ(error_text(run("list_project_notes", {{"projectId", "p 1"}})), kInvalidIdText);
  EXPECT_EQ(received().size(), before);

  // 4294967295 is the largest unsigned 32-bit number and must arrive intact; below, 4294967296 is
  // refused along with -1 and 1.5. The reply's deleted:false is handed on as it is and doesn't
  // count as a failure.
  auto deleted = run("delete_project_note",
                     {{"projectId", "p1"}, {"noteId", "..."}, {"expectedRevision", 4294967295u}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_EQ(last_body(), R"({"expectedRevision":4294967295})");
  EXPECT_EQ(deleted->dump(), R"({"projectId":"p1","noteId":"...","deleted":false})");
  for (const ordered_json& bad : {ordered_json(-1), ordered_json(1.5), ordered_json(4294967296u)}) {
    EXPECT_TRUE(error_text(run("delete_project_note",
                               {{"projectId", "p1"}, {"noteId", "n1"}, {"expectedRevision", bad}}))
                    .starts_with("invalid args `expectedRevision`"));
  }
}

TEST_F(Notes, PinAndRevisionsAreReadStrictly) {
  // The request does go out, with pinned renamed to value, and only the reply is refused, because
  // the scripted note carries an unknown member.
  EXPECT_EQ(error_text(run("set_project_note_pinned",
                           {{"projectId", "p1"}, {"noteId", "n1"}, {"pinned", false}})),
            kUnreadable);
  EXPECT_EQ(last_body(), R"({"value":false})");
  auto revisions = run("list_project_note_revisions", {{"projectId", "p1"}, {"noteId", "n1"}});
  ASSERT_TRUE(revisions) << error_text(revisions);
  // The scripted revision has no decision, and the page still gets the member as null.
  EXPECT_EQ((*revisions)["revisions"][0]["decision"], nullptr);
}

TEST_F(Notes, LinksAreOpenedInTheirNormalForm) {
  const auto open = [&](std::string note_id, std::string url) {
    return run("open_project_note_link",
               {{"projectId", "p1"}, {"noteId", std::move(note_id)}, {"url", std::move(url)}});
  };
  auto web = open("web", " https://example.com ");
  ASSERT_TRUE(web) << error_text(web);
  EXPECT_EQ(*web, nullptr);
  EXPECT_EQ(last_body(), R"({"url":" https://example.com "})");
  ASSERT_TRUE(open("mail", "mailto:a@example.com"));
  EXPECT_EQ(opened_urls(),
            (std::vector<std::string>{"https://example.com/", "mailto:a@example.com"}));

  // A reply with a member besides url is unreadable even though its url is good, while a 404 shows
  // the service's own message.
  EXPECT_EQ(error_text(open("two", "x")), kUnreadable);
  EXPECT_EQ(error_text(open("gone", "x")), "That link is not in this note.");

  const auto before = received().size();
  // Both the note id and the 4001-character link are bad here, and the link's refusal is the one
  // that shows. Nothing is sent, and the opened list still holds just the two addresses from
  // above.
  EXPECT_EQ(error_text(open("..", std::string(4001, 'a'))), kRefusedLinkText);
  EXPECT_EQ(received().size(), before);
  EXPECT_EQ(opened_urls().size(), 2u);
}

TEST(SafeExternalLink, AcceptsOnlyWebAndMailLinksWithoutCredentials) {
  struct Case {
    std::string link;
    std::optional<std::string> opened;
  };
  // The first row shows the tidying in full: the no-break space and newline are trimmed, the host
  // is lowered, the default port 443 goes, and /a/../b becomes /b. A web link keeps its query and
  // fragment; a mail link loses its query but keeps its fragment. User names, other schemes and
  // relative links are refused.
  const std::vector<Case> cases = {
      {"\u00a0https://Example.COM:443/a/../b\n", "https://example.com/b"},
      {"http://example.com?q=1#f", "http://example.com/?q=1#f"},
      {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
      {"MailTo:a@example.com#x", "mailto:a@example.com#x"},
      {"https://user@example.com/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"tel:+100", std::nullopt},
      {"/relative/link", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto link = safe_external_link(c.link);
    // The result is turned into an optional so that an accepted address and a refusal can be
    // compared with the table in one step.
    EXPECT_EQ(link ? std::optional<std::string>(*link) : std::nullopt, c.opened);
    if (!link) {
      EXPECT_EQ(link.error(), kRefusedLinkText);
    }
  }
}

}  // namespace
}  // namespace caldermoss::projects::notes
