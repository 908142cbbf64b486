/*
 * Checks the JSON records of an owned import copy and of a copy plan: reading them, writing one
 * back, and judging their values. Two builders return a correct value of each kind, and the
 * validity tables edit a fresh one for each row. Refusal has two stages that must not be confused:
 * from_json refuses a wrong shape, such as a missing member, while valid judges a record that was
 * read. A validity row must therefore still parse after its edit.
 */
#include "imports/source/copy/types/source_copy_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::imports::source_copy_types {
namespace {

const std::string kImport = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kOperation = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
const std::string kReceipt = "9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d";
// 40 and 64 hex digits are the lengths of SHA-1 and SHA-256 ids; the validity rows swap one for
// the other to mix object formats.
const std::string kSha40(40, 'a');
const std::string kSha64(64, 'b');

// A local_git copy with a selected commit and a local_only publishing policy. Its operation id,
// revision 3 and workspace path agree with plan_json, which lets it be set as that plan's source
// without further edits.
json::Value copy_json() {
  return json::Value::parse(R"({
    "kind": "owned_import_copy", "importRef": ")" +
                            kImport + R"(",
    "copyOperationId": ")" + kOperation +
                            R"(", "sourceRevision": 3,
    "sourceReceiptRef": ")" +
                            kReceipt + R"(", "sourceKind": "local_git",
    "selectedSha": ")" + kSha40 +
                            R"(", "selectedRef": "refs/heads/main",
    "baselineSha": ")" + kSha40 +
                            R"(", "expectedTreeSha": ")" + std::string(40, 'c') + R"(",
    "managedBranch": "main", "contentDigest": ")" +
                            kSha64 + R"(",
    "markerDigest": ")" + std::string(64, 'd') +
                            R"(",
    "gitDirectoryIdentity": {"deviceId": "1", "fileId": "2"},
    "workspace": {"path": "/projects/demo", "identity": {"deviceId": "1", "fileId": "3"}},
    "publishing": {"mode": "local_only", "integration": "review_before_merge"}})");
}

// The operation directory sits beside the project and carries the operation id in its name, with
// staging in its tree subdirectory. Rows that break this layout change one path and leave the
// others as they are here. The source member is present but null, since leaving it out is refused
// on reading.
json::Value plan_json() {
  json::Value plan = json::Value::parse(R"({
    "kind": "import_copy", "operationId": ")" +
                                        kOperation + R"(", "importRef": ")" + kImport +
                                        R"(",
    "projectId": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "workspaceGrantId": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "workspaceRootId": "e02fd0e4-00fd-490e-9ab1-45fbfa2a7bd5",
    "projectName": "Demo project", "projectPath": "/projects/demo",
    "operationPath": "/projects/.caldermoss-copy-)" +
                                        kOperation + R"(.pending",
    "stagingPath": "/projects/.caldermoss-copy-)" +
                                        kOperation + R"(.pending/tree",
    "sourceRevision": 3, "markerNonce": "550e8400-e29b-41d4-a716-446655440000",
    "phase": "copying", "source": null, "createdAt": ""})");
  return plan;
}

bool copy_valid(const json::Value& value) {
  auto copy = OwnedImportCopy::from_json(value);
  // A value that cannot be read fails the test here, so a row that expects false cannot pass
  // merely because parsing refused it.
  EXPECT_TRUE(copy) << copy.error().message << " at " << copy.error().path;
  return copy && copy->valid();
}

bool plan_valid(const json::Value& value) {
  auto plan = CopyPlan::from_json(value);
  EXPECT_TRUE(plan) << plan.error().message << " at " << plan.error().path;
  return plan && plan->valid();
}

TEST(OwnedImportCopyTest, WritesBackInTableOrderWithNullsAndSortedPublishing) {
  json::Value value = copy_json();
  // A null ref beside a set commit id is still valid, and it must be written as null rather than
  // left out.
  value["selectedRef"] = nullptr;
  value["sourceKind"] = "github";
  value["publishing"] = json::Value::parse(
      R"({"mode":"existing_source_pr","repositoryId":"42","owner":"octo","name":"demo.repo",
          "baseBranch":"main","observedBaseSha":")" +
      kSha40 + R"(","access":"write","integration":"review_before_merge"})");
  auto copy = OwnedImportCopy::from_json(value);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_FALSE(copy->selectedRef);
  EXPECT_TRUE(copy->valid());
  auto text = copy->write();
  ASSERT_TRUE(text);
  // The text is compared byte for byte, so the order of members is part of the check. The outer
  // members keep a fixed order that starts with kind, while publishing, given above from mode to
  // integration, comes out alphabetically from access to repositoryId.
  EXPECT_EQ(*text,
            R"({"kind":"owned_import_copy","importRef":")" + kImport + R"(","copyOperationId":")" +
                kOperation + R"(","sourceRevision":3,"sourceReceiptRef":")" + kReceipt +
                R"(","sourceKind":"github","selectedSha":")" + kSha40 +
                R"(","selectedRef":null,"baselineSha":")" + kSha40 + R"(","expectedTreeSha":")" +
                std::string(40, 'c') + R"(","managedBranch":"main","contentDigest":")" + kSha64 +
                R"(","markerDigest":")" + std::string(64, 'd') +
                R"(","gitDirectoryIdentity":{"deviceId":"1","fileId":"2"},)"
                R"("workspace":{"path":"/projects/demo","identity":{"deviceId":"1","fileId":"3"}},)"
                R"("publishing":{"access":"write","baseBranch":"main","integration":)"
                R"("review_before_merge","mode":"existing_source_pr","name":"demo.repo",)"
                R"("observedBaseSha":")" +
                kSha40 + R"(","owner":"octo","repositoryId":"42"}})");
  // Reading the written text must give an equal record, which shows that writing loses nothing
  // that equality looks at.
  auto again = OwnedImportCopy::read(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *copy);
}

TEST(OwnedImportCopyTest, ReadingRefusesMissingExtraRepeatedAndMistypedMembers) {
  json::Value without_sha = copy_json();
  without_sha.erase("selectedSha");
  json::Value extra = copy_json();
  extra["note"] = "x";
  // 3.0 equals 3 as a number but is held as a floating-point value, and an integer member refuses
  // it.
  json::Value fraction = copy_json();
  fraction["sourceRevision"] = 3.0;
  json::Value number_ref = copy_json();
  number_ref["selectedRef"] = 7;
  for (const auto& value : {without_sha, extra, fraction, number_ref})
    EXPECT_FALSE(OwnedImportCopy::from_json(value)) << value.dump();
  // A parsed value cannot hold the same key twice, so the repeat has to be made in the text.
  // Inserting at index 1 puts a second kind member just after the opening brace, and the check
  // goes through read instead of from_json.
  std::string repeated = copy_json().dump();
  repeated.insert(1, R"("kind":"owned_import_copy",)");
  EXPECT_FALSE(OwnedImportCopy::read(repeated));

  // A null commit id has the right shape, so reading accepts it even for a local_git copy. It is
  // valid that refuses it, as the row for a repository without a selected commit shows.
  json::Value null_sha = copy_json();
  null_sha["selectedSha"] = nullptr;
  auto read = OwnedImportCopy::from_json(null_sha);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->selectedSha);
}

TEST(OwnedImportCopyTest, Validity) {
  using Edit = std::function<void(json::Value&)>;
  // Revisions run from 1 to kMaxSourceRevision, and the rows step on both sides of each end: 0 is
  // refused, the maximum accepted, one more refused. Ids and digests must be lower case, but a
  // UUID may be upper case.
  const struct {
    const char* name;
    Edit edit;
    bool valid;
  } cases[] = {
      {"as given", [](json::Value&) {}, true},
      {"revision 0", [](json::Value& v) { v["sourceRevision"] = 0u; }, false},
      {"revision 2^53-1", [](json::Value& v) { v["sourceRevision"] = kMaxSourceRevision; }, true},
      {"revision 2^53", [](json::Value& v) { v["sourceRevision"] = kMaxSourceRevision + 1; },
       false},
      {"40 and 64 digit ids", [](json::Value& v) { v["expectedTreeSha"] = std::string(64, 'c'); },
       false},
      {"two 64 digit ids",
       [](json::Value& v) {
         // The baseline and the tree must have the same length. Here both have 64 digits and the
         // copy is valid, although selectedSha keeps its 40, so the selected commit is not held to
         // that length.
         v["baselineSha"] = kSha64;
         v["expectedTreeSha"] = kSha64;
       },
       true},
      {"upper-case baseline", [](json::Value& v) { v["baselineSha"] = std::string(40, 'A'); },
       false},
      {"upper-case content digest",
       [](json::Value& v) { v["contentDigest"] = std::string(64, 'B'); }, false},
      {"upper-case marker digest", [](json::Value& v) { v["markerDigest"] = std::string(64, 'D'); },
       false},
      {"upper-case uuid",
       [](json::Value& v) { v["importRef"] = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"; }, true},
      {"folder with a selected commit", [](json::Value& v) { v["sourceKind"] = "local_folder"; },
       false},
      {"folder without one",
       [](json::Value& v) {
         // A plain folder has no commit, so selectedSha must be null for local_folder, whereas
         // local_git and github require one. The ref from copy_json stays set here and does not
         // make the copy invalid.
         v["sourceKind"] = "local_folder";
         v["selectedSha"] = nullptr;
       },
       true},
      {"folder with local_only but an extra member",
       [](json::Value& v) {
         // An extra member inside publishing gets past reading and is refused by valid. An extra
         // member at the top level, such as note in the reading test, is already refused by
         // from_json.
         v["sourceKind"] = "local_folder";
         v["selectedSha"] = nullptr;
         v["publishing"]["owner"] = "octo";
       },
       false},
      {"repository without a selected commit", [](json::Value& v) { v["selectedSha"] = nullptr; },
       false},
      {"github without a selected commit",
       [](json::Value& v) {
         v["sourceKind"] = "github";
         v["selectedSha"] = nullptr;
       },
       false},
      {"unknown kind of source", [](json::Value& v) { v["sourceKind"] = "zip"; }, false},
      {"bad managed branch", [](json::Value& v) { v["managedBranch"] = "main..x"; }, false},
      {"relative workspace", [](json::Value& v) { v["workspace"]["path"] = "demo"; }, false},
      {"pr policy with leading zero id",
       [](json::Value& v) {
         v["publishing"] = json::Value::parse(
             R"({"mode":"existing_source_pr","repositoryId":"042","owner":"octo","name":"d",
                 "baseBranch":"main","observedBaseSha":")" +
             kSha40 + R"(","access":"read","integration":"review_before_merge"})");
       },
       false},
  };
  for (const auto& c : cases) {
    // Each row starts from a new value, so the edits of one row cannot reach the next.
    json::Value value = copy_json();
    c.edit(value);
    EXPECT_EQ(copy_valid(value), c.valid) << c.name;
  }
}

TEST(CopyPlanTest, Validity) {
  using Edit = std::function<void(json::Value&)>;
  // The same path that plan_json builds, kept apart so that rows can append to it.
  const std::string op_dir = "/projects/.caldermoss-copy-" + kOperation + ".pending";
  // Paths are compared by meaning and not by text: a trailing separator or a dot component still
  // names the same place and is accepted. Phase names are compared exactly, so neither a capital
  // letter nor a hyphen in place of the underscore will do.
  const struct {
    const char* name;
    Edit edit;
    bool valid;
  } cases[] = {
      {"as given", [](json::Value&) {}, true},
      {"revision 0", [](json::Value& v) { v["sourceRevision"] = 0u; }, false},
      {"revision 2^53", [](json::Value& v) { v["sourceRevision"] = kMaxSourceRevision + 1; },
       false},
      {"phase in upper case", [](json::Value& v) { v["phase"] = "Copying"; }, false},
      {"phase with a hyphen", [](json::Value& v) { v["phase"] = "cleanup-pending"; }, false},
      {"phase cleanup_pending", [](json::Value& v) { v["phase"] = "cleanup_pending"; }, true},
      {"operation path with trailing separator",
       [&](json::Value& v) { v["operationPath"] = op_dir + "/"; }, true},
      {"operation path with a dot inside",
       [&](json::Value& v) { v["stagingPath"] = op_dir + "/./tree"; }, true},
      {"another operation's directory",
       [](json::Value& v) {
         // The name has the right form, but the id in it is kImport and not the plan's
         // operationId.
         v["operationPath"] = "/projects/.caldermoss-copy-" + kImport + ".pending";
       },
       false},
      {"staging elsewhere", [&](json::Value& v) { v["stagingPath"] = op_dir + "/other"; }, false},
      {"relative project path", [](json::Value& v) { v["projectPath"] = "projects/demo"; }, false},
      {"project path ending in ..", [](json::Value& v) { v["projectPath"] = "/projects/.."; },
       false},
      {"unsafe project name", [](json::Value& v) { v["projectName"] = "see /etc/passwd"; }, false},
      {"kind", [](json::Value& v) { v["kind"] = "copy"; }, false},
      {"source of this operation", [](json::Value& v) { v["source"] = copy_json(); }, true},
      {"source of another operation",
       [](json::Value& v) {
         // A source set on the plan must belong to it. This one is a valid copy by itself, but its
         // operation id is no longer the plan's.
         v["source"] = copy_json();
         v["source"]["copyOperationId"] = kImport;
       },
       false},
      {"source of another revision",
       [](json::Value& v) {
         v["source"] = copy_json();
         // The plan stays at revision 3, so a source at revision 4 does not match, though 4 is
         // within range.
         v["source"]["sourceRevision"] = 4u;
       },
       false},
      {"source elsewhere",
       [](json::Value& v) {
         v["source"] = copy_json();
         // An absolute path that would do for a copy alone, but the workspace must be the plan's
         // projectPath, /projects/demo.
         v["source"]["workspace"]["path"] = "/projects/other";
       },
       false},
      {"invalid source",
       [](json::Value& v) {
         v["source"] = copy_json();
         // The member is still a string, so the plan reads. The plan is refused because the source
         // inside it must be valid too.
         v["source"]["baselineSha"] = "x";
       },
       false},
  };
  for (const auto& c : cases) {
    json::Value value = plan_json();
    c.edit(value);
    EXPECT_EQ(plan_valid(value), c.valid) << c.name;
  }

  // A missing source and a null one differ: the first is refused on reading, the second is read as
  // a plan that has no source yet.
  json::Value without_source = plan_json();
  without_source.erase("source");
  EXPECT_FALSE(CopyPlan::from_json(without_source));
  auto read = CopyPlan::read(plan_json().dump());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->source);
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_types
