// The link's records as read from the agent service and written for the page, and the rule that
// turns ids into route paths.

#include "projects/github/records/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "projects/github/sign_in/sign_in.hpp"
#include "projects/github/task_publications/task_publications.hpp"

namespace caldermoss::github_link {
namespace {

using json::Value;

// Takes text through a reader and back out through to_json, so one comparison covers both
// directions: which members are read, which are dropped, and the order they are written in. A
// failed read comes back as text too, and its message then appears in the failed comparison.
template <class F>
std::string written(F read, const std::string& text) {
  auto record = read(Value::parse(text));
  if (!record)
    return "unreadable: " + record.error().message;
  return to_json(*record).dump();
}

// The four members a status can't do without; taking syncState out makes it unreadable in the next
// test.
constexpr const char* kMinimalStatus =
    R"({"projectId":"p1","projectName":"P","mode":"local","syncState":"idle"})";

TEST(GithubProjectStatusRecord, OptionalMembersAreNullExceptTheLastTwoWhichAreLeftOut) {
  // Members missing from the input are written as null in a fixed order. bootstrapState and
  // importedPublishing are the exception and don't appear at all.
  EXPECT_EQ(written(github::read_project_status, kMinimalStatus),
            R"({"projectId":"p1","projectName":"P","mode":"local","owner":null,)"
            R"("repository":null,"url":null,"visibility":null,"localHead":null,)"
            R"("pushedHead":null,"syncState":"idle","lastAttemptAt":null,)"
            R"("repairMessage":null,"operationId":null,"operationState":null})");
  // An explicit null for the last two members counts the same as leaving them out. The input is
  // also shuffled and carries an unknown member: the order written doesn't follow the input, and
  // extra is dropped without an error.
  EXPECT_EQ(written(github::read_project_status,
                    R"({"bootstrapState":null,"importedPublishing":null,"extra":[1],)"
                    R"("syncState":"synced","mode":"connected","projectName":"P",)"
                    R"("projectId":"p1","operationState":"connected","visibility":"public"})"),
            R"({"projectId":"p1","projectName":"P","mode":"connected","owner":null,)"
            R"("repository":null,"url":null,"visibility":"public","localHead":null,)"
            R"("pushedHead":null,"syncState":"synced","lastAttemptAt":null,)"
            R"("repairMessage":null,"operationId":null,"operationState":"connected"})");
  // When present, the last two members are written at the end. The nested record follows the same
  // habits as the outer one: x is dropped, the missing baseBranch becomes null, and state moves to
  // the front.
  EXPECT_EQ(written(github::read_project_status,
                    R"({"projectId":"p1","projectName":"P","mode":"imported","syncState":"idle",)"
                    R"("bootstrapState":"ready","importedPublishing":{"canAuthorize":true,)"
                    R"("importRef":"r","state":"read_only","x":0}})"),
            R"({"projectId":"p1","projectName":"P","mode":"imported","owner":null,)"
            R"("repository":null,"url":null,"visibility":null,"localHead":null,)"
            R"("pushedHead":null,"syncState":"idle","lastAttemptAt":null,)"
            R"("repairMessage":null,"operationId":null,"operationState":null,)"
            R"("bootstrapState":"ready","importedPublishing":{"state":"read_only",)"
            R"("importRef":"r","baseBranch":null,"canAuthorize":true}})");
}

TEST(GithubProjectStatusRecord, AnyFaultMakesTheWholeStatusUnreadable) {
  // The rows cover a mode in the wrong case, a required member missing, a required member null, an
  // optional member of the wrong type, two unknown enum words, a nested record that can't be read,
  // and an array in place of an object. A fault in an optional member is not softened to null; it
  // costs the whole status.
  const std::vector<std::string> unreadable = {
      R"({"projectId":"p1","projectName":"P","mode":"Connected","syncState":"idle"})",
      R"({"projectId":"p1","projectName":"P","mode":"local"})",
      R"({"projectId":"p1","projectName":null,"mode":"local","syncState":"idle"})",
      R"({"projectId":"p1","projectName":"P","mode":"local","syncState":"idle","owner":7})",
      R"({"projectId":"p1","projectName":"P","mode":"local","syncState":"idle",)"
      R"("visibility":"Private"})",
      R"({"projectId":"p1","projectName":"P","mode":"local","syncState":"idle",)"
      R"("operationState":"done"})",
      R"({"projectId":"p1","projectName":"P","mode":"local","syncState":"idle",)"
      R"("importedPublishing":{"state":"local","importRef":"r"}})",
      R"(["p1","P","local","idle"])",
  };
  for (const auto& text : unreadable)
    EXPECT_FALSE(github::read_project_status(Value::parse(text)).has_value()) << text;
}

TEST(GithubLinkRecords, OperationAndPendingListReadAsAWhole) {
  const std::string status = kMinimalStatus;
  // The expected text is built by reading and writing the inner status, because it comes out with
  // its null members filled in and so no longer equals the short input.
  EXPECT_EQ(written(github::read_repository_operation,
                    R"({"status":)" + status + R"(,"state":"uncertain","operationId":"o1"})"),
            R"({"operationId":"o1","state":"uncertain","status":)" +
                to_json(*github::read_project_status(Value::parse(status))).dump() + "}");
  // An operation needs its status, and its state must be a known word: "creating" without a status
  // fails here, and "queued" fails below although the status is good.
  EXPECT_FALSE(
      github::read_repository_operation(Value::parse(R"({"operationId":"o1","state":"creating"})"))
          .has_value());
  EXPECT_FALSE(github::read_repository_operation(
                   Value::parse(R"({"operationId":"o1","state":"queued","status":)" + status + "}"))
                   .has_value());

  // An empty list is a valid answer, but a missing projects member is not taken to mean an empty
  // list.
  EXPECT_EQ(written(github::read_pending_projects, R"({"projects":[]})"), R"({"projects":[]})");
  EXPECT_FALSE(github::read_pending_projects(Value::parse("{}")).has_value());
  // The first entry is good and the second is incomplete. The whole list is refused instead of
  // being cut down to the readable entry.
  EXPECT_FALSE(github::read_pending_projects(
                   Value::parse(R"({"projects":[)" + status + R"(,{"projectId":"p2"}]})"))
                   .has_value());
}

TEST(GithubLinkRecords, RepositoryRequestKeepsWhatThePageTypedButNotABadVisibility) {
  // The spaces around "site" and the empty owner must survive, since this step checks shape and
  // not the names themselves. Only the order of the members changes.
  auto request = github::GithubRepositoryRequest::from_json_arg(
      Value::parse(R"({"visibility":"private","repository":" site ","owner":""})"));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(to_json(*request).dump(),
            R"({"owner":"","repository":" site ","visibility":"private"})");
  // Visibility is matched with its case and has no default, so neither "Private" nor a missing
  // member becomes a visibility.
  EXPECT_FALSE(github::GithubRepositoryRequest::from_json_arg(
                   Value::parse(R"({"owner":"o","repository":"r","visibility":"Private"})"))
                   .has_value());
  EXPECT_FALSE(github::GithubRepositoryRequest::from_json_arg(
                   Value::parse(R"({"owner":"o","repository":"r"})"))
                   .has_value());
}

TEST(GithubLinkRecords, SignInStatusAndTaskPublicationWriteEveryMember) {
  EXPECT_EQ(written(sign_in::read_auth_status, R"({"state":"signed_out","extra":1})"),
            R"({"state":"signed_out","account":null,"sessionId":null,"verificationUrl":null,)"
            R"("oneTimeCode":null,"message":null})");
  // The state is required and must be a known word in its exact case.
  EXPECT_FALSE(sign_in::read_auth_status(Value::parse(R"({"state":"Signed_in"})")).has_value());
  EXPECT_FALSE(sign_in::read_auth_status(Value::parse(R"({"account":"me"})")).has_value());

  // Unlike the sign-in state, a publication's state is passed through as text, so a word such as
  // "somewhere_new" reaches the page unchanged. The members left out of the input come back as
  // null.
  EXPECT_EQ(written(task_publications::read_task_publication,
                    R"({"projectId":"p","taskId":"t","branch":"b","commitSha":"c",)"
                    R"("state":"somewhere_new","qaAccepted":false,"prUrl":null})"),
            R"({"projectId":"p","taskId":"t","branch":"b","commitSha":"c",)"
            R"("state":"somewhere_new","prUrl":null,"repairMessage":null,"qaAccepted":false,)"
            R"("cleanupState":null,"cleanupMessage":null})");
  EXPECT_FALSE(task_publications::read_task_publication(
                   Value::parse(R"({"projectId":"p","taskId":"t","branch":"b",)"
                                R"("commitSha":"c","state":"draft"})"))
                   .has_value());
  // A JSON null is refused as a record; it does not turn into one with empty members.
  EXPECT_FALSE(task_publications::read_task_publication(Value(nullptr)).has_value());
}

struct PathCase {
  std::string id;
  bool accepted;
};

TEST(GithubRoutePaths, IdsOfLettersDigitsAndHyphensOnlyGoIntoAPath) {
  // The rule lets through only characters that mean nothing special in a path, so an accepted id
  // goes in unescaped. "a%2Fb" is refused for its percent sign, which keeps a ready-made escape
  // from turning into a slash further on. Length isn't limited here: 500 letters pass.
  const std::vector<PathCase> cases = {
      {"0b1c8a5e-6f2d-4c1a-9d7e-1a2b3c4d5e6f", true},
      {"-", true},
      {std::string(500, 'a'), true},
      {"", false},
      {"a_b", false},
      {".", false},
      {"..", false},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"a%2Fb", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [id, accepted] : cases) {
    // The same id goes through all three builders, which must agree on what they accept and differ
    // only in the route and in the name used in the refusal.
    auto project = github::project_path(id);
    auto session = sign_in::session_path(id);
    auto task = task_publications::task_publication_path("p", id);
    if (accepted) {
      // value_or("") turns an unexpected refusal into a plain mismatch against the route, without
      // reading a value that isn't there.
      EXPECT_EQ(project.value_or(""), "/projects/" + id + "/github");
      EXPECT_EQ(session.value_or(""), "/github/sessions/" + id);
      EXPECT_EQ(task.value_or(""), "/projects/p/github/tasks/" + id);
    } else {
      EXPECT_EQ(project.error(), "Invalid project id.") << id;
      EXPECT_EQ(session.error(), "Invalid GitHub sign-in session id.") << id;
      EXPECT_EQ(task.error(), "Invalid task id.") << id;
    }
  }
  // The project id is judged first.
  EXPECT_EQ(task_publications::task_publication_path("a/b", "c/d").error(), "Invalid project id.");
}

}  // namespace
}  // namespace caldermoss::github_link
