/*
 * Checks how a source inspection is read from JSON, judged and written back. Two levels are kept
 * apart: the reader refuses text of the wrong shape, while valid() judges a record that was read.
 * Small builders give an accepted object for a state, and a case changes a copy of one of them, so
 * a failure points at the change. Inspections travel through text, while the identity test reads
 * its Json value directly. The last test fills the C++ GitHub record with the values the builders
 * use and expects the same text, so the two must be edited together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "imports/source/review/types/source_review_types.hpp"

namespace caldermoss::imports::source_review_types {
namespace {

using Json = nlohmann::ordered_json;

// Forty lower-case hex digits. It serves as both the captured sha and the sha of the GitHub
// identity's one ref option, which is how the two come to agree.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

// Json keeps members in insertion order, and the write-back test compares whole strings. The order
// here, and the order in which the state builders append to it, must therefore match the order the
// writer uses.
Json common(const char* status, bool complete) {
  return Json{{"status", status},
              {"importRef", "5b0e8a4e-3c1f-4d2a-9e7b-1a2b3c4d5e6f"},
              {"revision", 3},
              {"inspectionRef", "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
              {"selectionRef", "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
              {"sourceRevision", 2},
              {"inspectedAt", "2026-03-10T08:15:30.25Z"},
              {"complete", complete}};
}

// The flag sets two members together: a confirmed boundary has a null proposal, an unconfirmed one
// carries a reference. boundary(false) is thus sound in itself, and when a ready inspection fails
// with it, the state is what objects.
Json boundary(bool confirmed) {
  return Json{{"kind", "repository_root"},
              {"selectedLabel", "app"},
              {"rootLabel", "project"},
              {"confirmed", confirmed},
              {"proposedBoundaryRef",
               confirmed ? Json(nullptr) : Json("7c6b5a49-3827-4165-9f8e-7d6c5b4a3928")}};
}

// The members a folder has no value for are still written as null, because the reader refuses an
// identity that lacks selectedRef.
Json folder_identity() {
  return Json{{"kind", "local_folder"}, {"refOptions", Json::array()}, {"refsTruncated", false},
              {"repository", nullptr},  {"access", nullptr},           {"selectedRef", nullptr},
              {"capturedSha", nullptr}};
}

// selectedRef names the single option and capturedSha repeats that option's sha. repositoryId is a
// string of digits; the same id given as a JSON number is refused by the reader.
Json github_identity() {
  return Json{{"kind", "github"},
              {"refOptions",
               Json::array({Json{{"kind", "branch"}, {"name", "refs/heads/main"}, {"sha", kSha}}})},
              {"refsTruncated", false},
              {"repository", Json{{"host", "github.com"},
                                  {"repositoryId", "1296269"},
                                  {"owner", "octo-cat"},
                                  {"name", "hello.world_x"},
                                  {"defaultBranch", "main"}}},
              {"access", Json{{"read", "allowed"}, {"push", "denied"}}},
              {"selectedRef", "refs/heads/main"},
              {"capturedSha", kSha}};
}

// Uses the confirmed boundary and complete set to true, since a ready inspection is invalid
// without either. The 100 bytes in the totals also matter to the copy limit case that sets only a
// limit of 50.
Json ready() {
  Json j = common("ready", true);
  j["boundary"] = boundary(true);
  j["identity"] = folder_identity();
  j["changes"] = Json{{"staged", 0}, {"unstaged", 0}, {"untracked", 0}};
  j["totals"] = Json{{"entries", 10}, {"bytes", 100}, {"historyBytes", 0}};
  j["inventory"] = Json{{"ref", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                        {"revision", 1},
                        {"digest", std::string(64, 'a')}};
  j["constraints"] = Json{{"sensitiveEntries", 0},
                          {"trackedSensitiveHistory", false},
                          {"unavailableLfs", 0},
                          {"unavailableSubmodules", 0}};
  // An empty list and a null are still members that have to be there: the reader refuses a ready
  // inspection whose blocker has been erased.
  j["blockers"] = Json::array();
  j["blocker"] = nullptr;
  return j;
}

Json github_version() {
  Json j = common("github_version", false);
  j["boundary"] = nullptr;
  j["identity"] = github_identity();
  // These members must be present as null, while constraints must be absent: the reader refuses it
  // in this state even when it is null.
  for (auto name : {"changes", "totals", "inventory", "blocker"})
    j[name] = nullptr;
  return j;
}

Json blocked() {
  Json j = common("blocked", false);
  j["boundary"] = nullptr;
  // A null identity is part of this state's shape, so the reader refuses an empty object in its
  // place. The boundary set above is looser: it must be present, but a confirmed one is accepted
  // too.
  for (auto name : {"identity", "changes", "totals", "inventory"})
    j[name] = nullptr;
  // The cases that fill a ready inspection with 100 or 101 blockers borrow this object.
  j["blocker"] = Json{{"code", "source_changed"},
                      {"message", "The source changed. Inspect and review it again."},
                      {"nextAction", "refresh_source"}};
  return j;
}

Json waiting() {
  Json j = common("boundary_confirmation", false);
  // Must be the unconfirmed boundary: the same inspection with a confirmed one reads but is
  // invalid.
  j["boundary"] = boundary(false);
  for (auto name : {"identity", "changes", "totals", "inventory", "blocker"})
    j[name] = nullptr;
  return j;
}

// Goes through text, so the parser and the form are both exercised, and returns the reader's error
// so that a test can print it.
std::expected<SourceInspection, json::ReadError> read(const Json& j) {
  return types::read_json<SourceInspectionForm>(j.dump());
}

// Read, then judged; nothing when the reader refused it.
std::optional<bool> judged(const Json& j) {
  auto inspection = read(j);
  if (!inspection)
    return std::nullopt;
  // The optional keeps a refusal apart from a verdict. An empty optional equals neither true nor
  // false, so a case that expects false fails if the reader refused its record before valid()
  // could judge it.
  return inspection->valid();
}

// Takes the object by value, so the change lands on a copy and the caller's base stays as it was.
Json with(Json j, const std::function<void(Json&)>& change) {
  change(j);
  return j;
}

TEST(SourceInspectionTest, EachStateWritesBackAsItWasRead) {
  Json with_optional = ready();
  with_optional["committedOnly"] = true;
  // committedOnly is invalid on a folder, so the identity becomes a local git one. It starts from
  // the GitHub identity to keep its refs and sha, then drops repository and access, which a local
  // git identity carries as null.
  with_optional["identity"] = github_identity();
  with_optional["identity"]["kind"] = "local_git";
  with_optional["identity"]["repository"] = nullptr;
  with_optional["identity"]["access"] = nullptr;
  // The counts agree with the one sample: it is in the captured commit, so tracked is 1, and it
  // does not keep its committed version, so retained is 0.
  with_optional["exclusions"] =
      Json{{"total", 1},
           {"tracked", 1},
           {"retained", 0},
           {"samples", Json::array({Json{{"path", ".env"},
                                         {"inCapturedCommit", true},
                                         {"retainsCommittedVersion", false},
                                         {"reason", "sensitive"}}})}};
  // Written in member order: the blockers and blocker come after the left-out members.
  Json ordered = with_optional;
  // Assigning to a key that exists leaves it in its old place, so both members are erased first
  // and then added again, which puts them behind committedOnly and exclusions.
  ordered.erase("blockers");
  ordered.erase("blocker");
  ordered["blockers"] = Json::array();
  ordered["blocker"] = nullptr;
  for (const Json& j : {ready(), ordered, github_version(), blocked(), waiting()}) {
    auto inspection = read(j);
    // Stops the test on a refusal, because the lines below dereference the result.
    ASSERT_TRUE(inspection) << inspection.error().message << "\n" << j.dump();
    EXPECT_TRUE(inspection->valid()) << j.dump();
    // Comparing text rather than values also catches a changed member order, a left-out member
    // written as null, or a time whose fraction was reformatted.
    EXPECT_EQ(types::write_json<SourceInspectionForm>(*inspection).value(), j.dump());
  }
  // The status may stand anywhere in the object.
  Json moved = blocked();
  // Erasing first moves status from the front to the very end, so the reader meets the other
  // members before it knows which state they belong to.
  moved.erase("status");
  moved["status"] = "blocked";
  EXPECT_TRUE(read(moved));
}

TEST(SourceInspectionTest, TheReaderRefusesWhatNoStateHolds) {
  // Each entry must fail in the reader, not in valid(). The line between them shows in the
  // revision: -1 and 1.5 are refused here, while 0 is read and then judged invalid.
  const Json refused[] = {
      with(ready(), [](Json& j) { j["status"] = "Ready"; }),
      with(ready(), [](Json& j) { j.erase("status"); }),
      with(ready(), [](Json& j) { j.erase("blocker"); }),
      with(ready(), [](Json& j) { j["extra"] = 1; }),
      with(ready(), [](Json& j) { j["revision"] = -1; }),
      with(ready(), [](Json& j) { j["revision"] = 1.5; }),
      with(ready(), [](Json& j) { j["identity"].erase("selectedRef"); }),
      with(ready(), [](Json& j) { j["identity"]["kind"] = "local-folder"; }),
      with(ready(), [](Json& j) { j["boundary"].erase("proposedBoundaryRef"); }),
      with(ready(), [](Json& j) { j["inventory"]["revision"] = "1"; }),
      with(blocked(), [](Json& j) { j.erase("boundary"); }),
      with(blocked(), [](Json& j) { j["identity"] = Json::object(); }),
      with(github_version(), [](Json& j) { j["constraints"] = nullptr; }),
      with(github_version(),
           [](Json& j) { j["identity"]["repository"]["repositoryId"] = 1296269; }),
      with(github_version(), [](Json& j) { j["identity"]["refOptions"][0]["kind"] = "Branch"; }),
  };
  for (const auto& j : refused)
    EXPECT_FALSE(read(j)) << j.dump();
  // A member given twice.
  std::string twice = ready().dump();
  // Inserted right after the opening brace. A Json object cannot hold a key twice, so the text is
  // edited by hand, and the added value equals the existing 3, which leaves the repetition as the
  // only fault.
  twice.insert(1, "\"revision\":3,");
  EXPECT_FALSE(types::read_json<SourceInspectionForm>(twice));
}

TEST(SourceInspectionTest, TheRulesOfEachState) {
  // A limit is valid when the bytes are above it and at most twice it: for a limit of 100, 200
  // passes while 100 and 201 fail. Both numbers are set together because the default 100 bytes
  // would break that range for the large limits.
  const auto limit = [](std::uint64_t l, std::uint64_t bytes) {
    return with(ready(), [=](Json& j) {
      j["folderCopyByteLimit"] = l;
      j["totals"]["bytes"] = bytes;
    });
  };
  // Turns a ready folder inspection into a repository one. With a limit of 50 and the default 100
  // bytes the range rule holds, so the row for a limit on a repository fails because of the
  // identity.
  const auto local_git = [](Json j) {
    j["identity"] = github_identity();
    j["identity"]["kind"] = "local_git";
    j["identity"]["repository"] = nullptr;
    j["identity"]["access"] = nullptr;
    return j;
  };
  // Boundary rows come in pairs, the last accepted value and the next one up. The byte total
  // depends on the limit: 2147483649 bytes are invalid without a copy limit but valid with a limit
  // of 2147483648. A null committedOnly is accepted, whereas false is not.
  struct Case {
    const char* what;
    Json j;
    bool valid;
  } cases[] = {
      {"committed only false", with(ready(), [](Json& j) { j["committedOnly"] = false; }), false},
      {"committed only null", with(ready(), [](Json& j) { j["committedOnly"] = nullptr; }), true},
      {"committed only on a folder", with(ready(), [](Json& j) { j["committedOnly"] = true; }),
       false},
      {"committed only with an untracked entry",
       with(local_git(ready()),
            [](Json& j) {
              // Built on the local git identity because committedOnly already fails on a folder;
              // here the untracked count is what makes the record invalid.
              j["committedOnly"] = true;
              j["changes"]["untracked"] = 1;
            }),
       false},
      {"limit equal to the bytes", limit(100, 100), false},
      {"bytes twice the limit", limit(100, 200), true},
      {"bytes past twice the limit", limit(100, 201), false},
      {"largest limit", limit(2147483648ULL, 2147483649ULL), true},
      {"limit too large", limit(2147483649ULL, 2147483650ULL), false},
      {"limit of zero", limit(0, 0), false},
      {"limit on a repository",
       with(local_git(ready()), [](Json& j) { j["folderCopyByteLimit"] = 50; }), false},
      {"largest total",
       with(ready(),
            [](Json& j) {
              // Both totals stand at their upper bounds in one accepted record; the two rows after
              // it go one past each bound.
              j["totals"]["bytes"] = 2147483648ULL;
              j["totals"]["entries"] = 100000;
            }),
       true},
      {"total too large", with(ready(), [](Json& j) { j["totals"]["bytes"] = 2147483649ULL; }),
       false},
      {"too many entries", with(ready(), [](Json& j) { j["totals"]["entries"] = 100001; }), false},
      {"largest history",
       with(ready(), [](Json& j) { j["totals"]["historyBytes"] = 4294967296ULL; }), true},
      {"history too large",
       with(ready(), [](Json& j) { j["totals"]["historyBytes"] = 4294967297ULL; }), false},
      {"revision 0", with(ready(), [](Json& j) { j["revision"] = 0; }), false},
      {"largest revision", with(ready(), [](Json& j) { j["revision"] = 9007199254740991ULL; }),
       true},
      {"revision too large", with(ready(), [](Json& j) { j["revision"] = 9007199254740992ULL; }),
       false},
      {"change count too large",
       with(ready(), [](Json& j) { j["changes"]["staged"] = 9007199254740992ULL; }), false},
      {"offset instead of Z",
       with(ready(), [](Json& j) { j["inspectedAt"] = "2026-03-10T08:15:30+00:00"; }), false},
      {"empty time", with(ready(), [](Json& j) { j["inspectedAt"] = ""; }), false},
      {"Z but no time", with(ready(), [](Json& j) { j["inspectedAt"] = "yesterdayZ"; }), false},
      {"impossible date", with(ready(), [](Json& j) { j["inspectedAt"] = "2026-02-30T00:00:00Z"; }),
       false},
      {"100 blockers",
       with(ready(),
            [](Json& j) {
              // A ready inspection may list blockers and stay valid, even the same one repeated,
              // as long as the single blocker member is null.
              j["blockers"] = Json::array();
              for (int i = 0; i < 100; ++i)
                j["blockers"].push_back(blocked()["blocker"]);
            }),
       true},
      {"101 blockers",
       with(ready(),
            [](Json& j) {
              // One entry more than the accepted 100. The reader still takes the list, so the
              // bound is kept by valid().
              j["blockers"] = Json::array();
              for (int i = 0; i < 101; ++i)
                j["blockers"].push_back(blocked()["blocker"]);
            }),
       false},
      {"blank blocker", with(blocked(), [](Json& j) { j["blocker"]["message"] = "   "; }), false},
      {"ready but not complete", with(ready(), [](Json& j) { j["complete"] = false; }), false},
      {"ready and unconfirmed", with(ready(), [](Json& j) { j["boundary"] = boundary(false); }),
       false},
      {"blocked and complete", with(blocked(), [](Json& j) { j["complete"] = true; }), false},
      {"blocked with a boundary", with(blocked(), [](Json& j) { j["boundary"] = boundary(true); }),
       true},
      {"waiting but confirmed", with(waiting(), [](Json& j) { j["boundary"] = boundary(true); }),
       false},
      {"github without access",
       with(github_version(), [](Json& j) { j["identity"]["access"] = nullptr; }), false},
      {"github read denied",
       with(github_version(), [](Json& j) { j["identity"]["access"]["read"] = "auth_required"; }),
       false},
      {"github without selection",
       with(github_version(), [](Json& j) { j["identity"]["selectedRef"] = nullptr; }), false},
      {"github sha of another option",
       with(github_version(),
            [](Json& j) {
              j["identity"]["refOptions"].push_back(
                  Json{{"kind", "tag"}, {"name", "refs/tags/v1"}, {"sha", std::string(40, 'b')}});
              // The sha belongs to a listed option, but selectedRef still names refs/heads/main,
              // whose option has another sha. In this state the captured sha must be that of the
              // selected option.
              j["identity"]["capturedSha"] = std::string(40, 'b');
            }),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judged(c.j), c.valid) << c.what;
}

// Judges an identity without the demands of a state. A captured sha of 64 digits passes here
// although the selected option holds a different one; matching the two is a rule of the GitHub
// version inspection.
TEST(SourceIdentityTest, TheRulesOfAnIdentity) {
  // value() needs a successful read, so a change given here must leave the identity readable and
  // break only what valid() checks.
  const auto id = [](const std::function<void(Json&)>& change) {
    Json j = github_identity();
    change(j);
    return SourceIdentityForm::read(j).value().valid();
  };
  // The default sha lets most rows vary just the kind and the name. For a commit the name has to
  // equal the sha, so passing kSha as the name gives a valid option.
  const auto option = [](const char* kind, std::string name, std::string sha = kSha) {
    return Json{{"kind", kind}, {"name", std::move(name)}, {"sha", std::move(sha)}};
  };
  // The unchanged identity must pass first, or the false rows below would prove nothing.
  EXPECT_TRUE(id([](Json&) {}));
  EXPECT_TRUE(SourceIdentityForm::read(folder_identity()).value().valid());
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool valid;
  } cases[] = {
      {"folder with truncation",
       [](Json& j) {
         // Replaces the whole GitHub identity through the reference, then departs from an accepted
         // folder in one member.
         j = folder_identity();
         j["refsTruncated"] = true;
       },
       false},
      {"folder with a ref",
       [](Json& j) {
         j = folder_identity();
         j["selectedRef"] = "main";
       },
       false},
      {"local git without a commit",
       [](Json& j) {
         j["kind"] = "local_git";
         j["repository"] = nullptr;
         j["access"] = nullptr;
         // With repository and access already null, the missing commit is the one thing wrong.
         j["capturedSha"] = nullptr;
       },
       false},
      {"local git without a selected ref",
       [](Json& j) {
         j["kind"] = "local_git";
         j["repository"] = nullptr;
         j["access"] = nullptr;
         // The captured sha alone is enough for local git: a selected ref may be missing, a commit
         // may not.
         j["selectedRef"] = nullptr;
       },
       true},
      {"local git with a repository",
       [](Json& j) {
         j["kind"] = "local_git";
         // Access is cleared but the repository is kept, which local git does not allow.
         j["access"] = nullptr;
       },
       false},
      {"sha of 39", [&](Json& j) { j["capturedSha"] = std::string(39, 'a'); }, false},
      {"sha of 64", [&](Json& j) { j["capturedSha"] = std::string(64, 'a'); }, true},
      {"upper-case sha", [&](Json& j) { j["capturedSha"] = std::string(39, 'a') + "A"; }, false},
      {"bare branch name", [&](Json& j) { j["refOptions"].push_back(option("branch", "topic")); },
       false},
      {"branch under tags",
       [&](Json& j) { j["refOptions"].push_back(option("branch", "refs/tags/v1")); }, false},
      {"tag", [&](Json& j) { j["refOptions"].push_back(option("tag", "refs/tags/v1.2")); }, true},
      {"commit named by itself",
       [&](Json& j) { j["refOptions"].push_back(option("commit", kSha)); }, true},
      {"commit named by another",
       [&](Json& j) {
         std::string other = kSha;
         // kSha ends in 7, so this is still a well-formed sha, just not the one the option
         // carries.
         other.back() = '8';
         j["refOptions"].push_back(option("commit", other));
       },
       false},
      {"201 options",
       [&](Json& j) {
         // The identity already has one option, so 200 more make 201. The names b0 to b199 differ,
         // which keeps repetition out of the result.
         for (int i = 0; i < 200; ++i)
           j["refOptions"].push_back(option("branch", "refs/heads/b" + std::to_string(i)));
       },
       false},
      {"upper-case host", [](Json& j) { j["repository"]["host"] = "Github.com"; }, false},
      {"host with a dot", [](Json& j) { j["repository"]["host"] = "github.com."; }, false},
      {"id 0", [](Json& j) { j["repository"]["repositoryId"] = "0"; }, false},
      {"id with a leading zero", [](Json& j) { j["repository"]["repositoryId"] = "012"; }, false},
      {"id of 30 digits", [](Json& j) { j["repository"]["repositoryId"] = std::string(30, '7'); },
       true},
      {"owner with an underscore", [](Json& j) { j["repository"]["owner"] = "octo_cat"; }, false},
      {"owner of 101", [](Json& j) { j["repository"]["owner"] = std::string(101, 'o'); }, false},
      {"name with a slash", [](Json& j) { j["repository"]["name"] = "a/b"; }, false},
      {"name like a token", [](Json& j) { j["repository"]["name"] = "ghp_abcdefgh12345678"; },
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(id(c.change), c.valid) << c.what;
}

}  // namespace
namespace {

// The unnamed namespace reopened above is the same one as before within this source file, so kSha
// and github_version() can be used here.
TEST(SourceInspectionTest, TheGithubCheckRecordBecomesATaggedVersionInspection) {
  source_review_input::GithubVersionInspection checked;
  checked.import_ref = "5b0e8a4e-3c1f-4d2a-9e7b-1a2b3c4d5e6f";
  checked.revision = 3;
  checked.inspection_ref = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  checked.selection_ref = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  checked.source_revision = 2;
  checked.inspected_at = "2026-03-10T08:15:30.25Z";
  checked.identity.access = {RepositoryAccess::Read::allowed, RepositoryAccess::Push::denied};
  checked.identity.ref_options = {{SourceRefOption::Kind::branch, "refs/heads/main", kSha}};
  checked.identity.repository = {"github.com", "1296269", "octo-cat", "hello.world_x", "main"};
  checked.identity.selected_ref = "refs/heads/main";
  checked.identity.captured_sha = kSha;
  // The record has no status, complete flag or null members set here; the conversion has to supply
  // what the expected text shows for them.
  const auto inspection = from_github_check(checked);
  EXPECT_TRUE(inspection.valid());
  EXPECT_EQ(types::write_json<SourceInspectionForm>(inspection).value(), github_version().dump());
}

}  // namespace
}  // namespace caldermoss::imports::source_review_types
