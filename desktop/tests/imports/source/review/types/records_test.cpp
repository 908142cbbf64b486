/*
 * Checks the records around a source review: boundaries, evidence, exclusion summaries, entries,
 * page and approval inputs, the review view and the publishing policy. Rules of valid() are mostly
 * tried on C++ values, while shape rules go through read(), which turns Json into text and parses
 * it with the named form. The two kinds of failure are asserted differently: a false read() means
 * the reader refused the text, and a false valid() means the record was read and then judged.
 * Tests start from an accepted record and change a little at a time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imports/source/review/exclusions/source_review_exclusions.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "imports/source/types/acquisition/source_acquisition_types.hpp"
#include "imports/source/types/entry/source_entry_types.hpp"

namespace caldermoss::imports {
namespace {

using Json = nlohmann::ordered_json;
using source_acquisition_types::PublishingPolicyForm;
using source_acquisition_types::SourceReviewViewForm;
using source_entry_types::ReviewEntryForm;
using source_inventory::Exclusion;
using source_inventory::ReviewEntry;
using source_review_input::ApproveInputForm;
using source_review_input::SourcePageInputForm;
using source_review_types::ReviewBoundary;
using source_review_types::SourceEvidence;
using source_review_types::SourceEvidenceForm;

constexpr const char* kImport = "5b0e8a4e-3c1f-4d2a-9e7b-1a2b3c4d5e6f";
constexpr const char* kInspection = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Used where a reference merely has to be well formed, and in the review view test as one that
// differs from kInspection.
constexpr const char* kOther = "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928";

// The caller names the form and gets back that form's value type or the reader's error.
template <class F>
std::expected<typename F::type, json::ReadError> read(const Json& j) {
  return types::read_json<F>(j.dump());
}

// Works on its own copy, so one const base can serve many cases without the changes piling up.
Json with(Json j, const std::function<void(Json&)>& change) {
  change(j);
  return j;
}

TEST(ReviewBoundaryTest, LabelsAndTheProposalReference) {
  // The label limit is 160 UTF-16 units. Each é is two bytes but one unit, so 159 of them plus "x"
  // make 160 and pass at 319 bytes. The emoji is one character but two units, giving 161, so it
  // fails.
  std::string label159;
  for (int i = 0; i < 159; ++i)
    label159 += "\xc3\xa9";  // é
  // A proposal must be present exactly when the boundary is unconfirmed. Its UUID may use either
  // letter case, but version 0 and variant c are refused; the nil UUID is accepted although its
  // version digit is 0 as well.
  struct Case {
    const char* what;
    ReviewBoundary boundary;
    bool valid;
  } cases[] = {
      {"confirmed", {{}, "app", "project", true, std::nullopt}, true},
      {"confirmed with a proposal", {{}, "app", "project", true, kOther}, false},
      {"unconfirmed without a proposal", {{}, "app", "project", false, std::nullopt}, false},
      {"upper-case proposal",
       {{}, "app", "project", false, "7C6B5A49-3827-4165-9F8E-7D6C5B4A3928"},
       true},
      {"nil proposal", {{}, "app", "project", false, "00000000-0000-0000-0000-000000000000"}, true},
      {"version 0", {{}, "app", "project", false, "7c6b5a49-3827-0165-9f8e-7d6c5b4a3928"}, false},
      {"variant c", {{}, "app", "project", false, "7c6b5a49-3827-4165-cf8e-7d6c5b4a3928"}, false},
      {"160 characters", {{}, label159 + "x", "project", true, std::nullopt}, true},
      {"161 characters", {{}, label159 + "xy", "project", true, std::nullopt}, false},
      {"160 characters, 161 units",
       {{}, label159 + "\xf0\x9f\x98\x80", "project", true, std::nullopt},
       false},
      {"blank root", {{}, "app", "  ", true, std::nullopt}, false},
      {"root with a line feed", {{}, "app", "a\nb", true, std::nullopt}, false},
      {"root like a path", {{}, "app", "/home", true, std::nullopt}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.boundary.valid(), c.valid) << c.what;
}

TEST(SourceEvidenceTest, RulesAndByteEquality) {
  const std::string digest(64, 'f');
  EXPECT_TRUE((SourceEvidence{kOther, 1, digest}.valid()));
  // The revision runs from 1 to 9007199254740991, which is 2^53 - 1; the next checks step just
  // outside at both ends.
  EXPECT_TRUE((SourceEvidence{kOther, 9007199254740991ULL, digest}.valid()));
  EXPECT_FALSE((SourceEvidence{kOther, 0, digest}.valid()));
  EXPECT_FALSE((SourceEvidence{kOther, 9007199254740992ULL, digest}.valid()));
  EXPECT_FALSE((SourceEvidence{kOther, 1, std::string(63, 'f')}.valid()));
  EXPECT_FALSE((SourceEvidence{kOther, 1, std::string(63, 'f') + "F"}.valid()));
  // The same UUID as kOther with some letters in upper case. It is valid, yet the two records are
  // unequal, because comparison goes by the bytes and does not fold case.
  const SourceEvidence upper{"7C6B5A49-3827-4165-9f8e-7d6c5b4a3928", 1, digest};
  EXPECT_TRUE(upper.valid());
  EXPECT_NE(upper, (SourceEvidence{kOther, 1, digest}));
  EXPECT_NE((SourceEvidence{kOther, 1, digest}), (SourceEvidence{kOther, 2, digest}));
  // A string, a negative number and a fraction are refused by the reader itself, unlike the
  // revision of 0 above, which can be held and is only invalid.
  for (const Json& revision : {Json("1"), Json(-1), Json(1.5)})
    EXPECT_FALSE(read<SourceEvidenceForm>(
        Json{{"ref", kOther}, {"revision", revision}, {"digest", digest}}));
}

TEST(TimestampTest, OnlyUtcWithAnUpperCaseZ) {
  // The fraction of a second is optional.
  for (const char* yes : {"2026-03-10T08:15:30Z", "2026-03-10T08:15:30.123456Z"})
    EXPECT_TRUE(source_review_types::timestamp(yes)) << yes;
  // A zero offset names the same instant as Z and is still refused, as are a lower-case z, a
  // trailing space and a month or hour out of range.
  for (const char* no : {"2026-03-10T08:15:30+00:00", "2026-03-10T08:15:30z", "2026-03-10", "",
                         "2026-03-10T08:15:30Z ", "2026-13-10T08:15:30Z", "2026-03-10T25:15:30Z"})
    EXPECT_FALSE(source_review_types::timestamp(no)) << no;
}

TEST(GitRefTest, NamesTheImportAccepts) {
  // Short names and full refs are both accepted.
  for (const char* yes : {"main", "feature/new-ui", "v1.2.3", "refs/heads/main"})
    EXPECT_TRUE(source_review_input::git_ref(yes)) << yes;
  // The rules hold for each part between slashes, as "a/.b" shows, and "a/b.LOCK" shows that the
  // lock suffix is refused in upper case too. A name shaped like an access token is refused as
  // well.
  for (const char* no : {"", "@", "-x", "a..b", "a/", "a//b", "a/.b", "a/b.LOCK", "a@{1}", "a b",
                         "a~1", "ghp_abcdefgh12345678"})
    EXPECT_FALSE(source_review_input::git_ref(no)) << no;
  // The limit is 512 UTF-16 units, not characters or bytes. 256 emoji take two units each, which
  // is exactly 512, and one more makes 514; plain letters show the same bound at 512 and 513.
  std::string astral;
  for (int i = 0; i < 256; ++i)
    astral += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(source_review_input::git_ref(astral));
  EXPECT_FALSE(source_review_input::git_ref(astral + "\xf0\x9f\x98\x80"));
  EXPECT_TRUE(source_review_input::git_ref(std::string(512, 'a')));
  EXPECT_FALSE(source_review_input::git_ref(std::string(513, 'a')));
}

// Leaves the entry's own sensitive flag at its default. The summary test marks a path as sensitive
// through the separate set it passes in.
ReviewEntry entry(std::string path, Exclusion reason, bool in_commit) {
  ReviewEntry e;
  e.entry_ref = kOther;
  e.path = std::move(path);
  e.exclusion = reason;
  e.in_captured_commit = in_commit;
  return e;
}

TEST(ExclusionSummaryTest, CountsEachPathOnceAndShowsCommittedOnesFirst) {
  std::vector<ReviewEntry> entries;
  // Makes ua to uk, eleven uncommitted paths. With Zebra and .env that is 13 entries, one more
  // than the 12 samples a summary shows.
  for (char c = 'a'; c < 'a' + 11; ++c)
    entries.push_back(entry(std::string("u") + c, Exclusion::ignored, false));
  entries.push_back(entry("Zebra", Exclusion::ignored, true));
  // Recorded as ignored and not in the commit, so that whatever the summary says beyond that must
  // come from the sensitive set.
  entries.push_back(entry(".env", Exclusion::ignored, false));
  const std::set<std::string> sensitive{".env"};

  const auto summary = source_review_exclusions::summarize(entries, &sensitive);
  EXPECT_EQ(summary.total, 13u);
  // Zebra counts through its own commit flag, .env because the sensitive set names it.
  EXPECT_EQ(summary.tracked, 2u);
  EXPECT_EQ(summary.retained, 1u);  // Zebra keeps its committed version, .env does not
  // Must stop the test on a mismatch, since the lines below index into the samples.
  ASSERT_EQ(summary.samples.size(), 12u);
  EXPECT_EQ(summary.samples[0].path, ".env");
  // The sensitive set overrides the reason stored in the entry, which was ignored.
  EXPECT_EQ(summary.samples[0].reason, Exclusion::sensitive);
  EXPECT_FALSE(summary.samples[0].retains_committed_version);
  EXPECT_EQ(summary.samples[1].path, "Zebra");
  EXPECT_TRUE(summary.samples[1].retains_committed_version);
  // Tracked paths come first, in byte order, so ".env" is ahead of "Zebra". The untracked ones
  // start after them.
  EXPECT_EQ(summary.samples[2].path, "ua");
  EXPECT_TRUE(summary.valid());

  // Without a sensitive set nothing is counted as retained, not even Zebra, which is in the
  // captured commit.
  const auto plain = source_review_exclusions::summarize(entries, nullptr);
  EXPECT_EQ(plain.retained, 0u);
  EXPECT_TRUE(source_review_exclusions::summarize({}, nullptr).valid());

  // retained, retainsCommittedVersion and reason may be left out of the JSON; they then read as 0,
  // false and no reason.
  auto read_back = read<source_review_exclusions::SourceExclusionsForm>(
      Json{{"total", 1},
           {"tracked", 0},
           {"samples", Json::array({Json{{"path", "a"}, {"inCapturedCommit", false}}})}});
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(read_back->retained, 0u);
  EXPECT_FALSE(read_back->samples[0].retains_committed_version);
  EXPECT_FALSE(read_back->samples[0].reason);

  auto bad = summary;
  // Sample 2 is "ua", which is not in the captured commit, so there is no committed version for it
  // to keep.
  bad.samples[2].retains_committed_version = true;
  EXPECT_FALSE(bad.valid());
  bad = summary;
  // Tracked is 2, so this claims 3 retained paths; retained may not exceed tracked.
  bad.retained = bad.tracked + 1;
  EXPECT_FALSE(bad.valid());
  bad = summary;
  // Thirteen samples would still fit the total of 13, so the refusal comes from the list itself,
  // which now holds more than 12 and repeats its last path.
  bad.samples.push_back(bad.samples.back());
  EXPECT_FALSE(bad.valid());
}

TEST(ReviewEntryTest, SelectableEntriesAreNeverSensitive) {
  ReviewEntry e;
  e.entry_ref = kOther;
  e.path = "src/a.c";
  e.selectable = true;
  // The largest size a selectable entry may have, 2^28 bytes; one byte more is invalid.
  e.bytes = 268435456;
  EXPECT_TRUE(source_entry_types::valid(e));
  e.bytes = 268435457;
  EXPECT_FALSE(source_entry_types::valid(e));
  // Brings the size back into range, so that the sensitive flag alone decides the next check.
  e.bytes = 1;
  e.sensitive = true;
  EXPECT_FALSE(source_entry_types::valid(e));
  // The entry is still sensitive: such an entry may be recorded, it just may not be offered for
  // selection.
  e.selectable = false;
  EXPECT_TRUE(source_entry_types::valid(e));
  // A rename needs the path it came from, so evidence without one makes the whole entry invalid.
  e.staged_change =
      source_entry_types::ChangeEvidence{source_entry_types::ChangeKind::renamed, std::nullopt}
          .compact();
  EXPECT_FALSE(source_entry_types::valid(e));

  // An earlier path that cannot be written leaves the record readable, and then invalid.
  const auto unwritable =
      source_entry_types::ChangeEvidence{source_entry_types::ChangeKind::renamed, "a\xff"};
  const auto reread = source_entry_types::ChangeEvidence::from_compact(unwritable.compact());
  ASSERT_TRUE(reread);
  EXPECT_FALSE(reread->valid());

  // The entry still holds the incomplete rename. Writing does not judge it: the missing earlier
  // path is written as null.
  Json written;
  ReviewEntryForm::write(e, written);
  EXPECT_EQ(written["stagedChange"], (Json{{"change", "renamed"}, {"previousPath", nullptr}}));
  // Counts the members the form writes, so adding or dropping one has to be matched here.
  EXPECT_EQ(written.size(), 15u);
  EXPECT_FALSE(read<ReviewEntryForm>(with(written, [](Json& j) { j["exclusion"] = "secret"; })));
}

TEST(PageInputTest, ObjectOrFourElementArray) {
  using source_review_input::SourcePageInput;
  const Json object{{"importRef", kImport},
                    {"sourceRevision", 2},
                    {"inspectionRef", kInspection},
                    {"cursor", nullptr}};
  auto in = read<SourcePageInputForm>(object);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->valid());
  // The array gives the same four values by position, in the order of the object's members, so the
  // last one becomes the cursor.
  auto array = read<SourcePageInputForm>(Json::array({kImport, 2, kInspection, kOther}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->cursor, kOther);
  // The cursor must be given in both shapes, even when it is null: three elements or an object
  // without it are refused.
  EXPECT_FALSE(read<SourcePageInputForm>(Json::array({kImport, 2, kInspection})));
  EXPECT_FALSE(read<SourcePageInputForm>(with(object, [](Json& j) { j.erase("cursor"); })));
  EXPECT_FALSE(read<SourcePageInputForm>(with(object, [](Json& j) { j["page"] = 1; })));
  // Both changes keep the right JSON type, so the record can be read and valid() is what turns it
  // down. The arrow relies on that read succeeding.
  EXPECT_FALSE(
      read<SourcePageInputForm>(with(object, [](Json& j) { j["cursor"] = "next"; }))->valid());
  EXPECT_FALSE(
      read<SourcePageInputForm>(with(object, [](Json& j) { j["sourceRevision"] = 0; }))->valid());
}

TEST(ApproveInputTest, TheInputRulesOnTheirOwn) {
  using source_review_input::ApproveInput;
  // An accepted approval with the boundary confirmed, no base branch, and one entry listed for the
  // selected files.
  const Json base{{"importRef", kImport},
                  {"expectedRevision", 4},
                  {"sourceRevision", 2},
                  {"operationId", kOther},
                  {"inspectionRef", kInspection},
                  {"boundaryConfirmed", true},
                  {"prBase", nullptr},
                  {"contentChoice", "selected_files"},
                  {"entryRefs", Json::array({kOther})}};
  ASSERT_TRUE(read<ApproveInputForm>(base).value().valid());
  // prBase may be null but not absent.
  EXPECT_FALSE(read<ApproveInputForm>(with(base, [](Json& j) { j.erase("prBase"); })));
  EXPECT_FALSE(
      read<ApproveInputForm>(with(base, [](Json& j) { j["contentChoice"] = "everything"; })));
  // Read from the value: a list of 100001 references is larger than a document may be.
  const auto judged = [&](const std::function<void(Json&)>& change) {
    return ApproveInputForm::read(with(base, change)).value().valid();
  };
  EXPECT_FALSE(judged([](Json& j) { j["boundaryConfirmed"] = false; }));
  // The reader knows this choice, unlike "everything" above, so the failure lies in valid(), with
  // the base's entry reference still listed.
  EXPECT_FALSE(judged([](Json& j) { j["contentChoice"] = "committed"; }));
  // prBase reads as a string and is then invalid; the ref name test refuses the same "a..b".
  EXPECT_FALSE(judged([](Json& j) { j["prBase"] = "a..b"; }));
  // Lists the base's own reference a second time; an entry may be named only once.
  EXPECT_FALSE(judged([](Json& j) { j["entryRefs"].push_back(kOther); }));
  EXPECT_FALSE(judged([](Json& j) {
    j["entryRefs"] = Json::array();
    for (int i = 0; i < 100001; ++i)
      j["entryRefs"].push_back("00000000-0000-0000-0000-000000000000");
  }));
}

TEST(SourceReviewViewTest, CapabilitiesFollowTheInspectionAndTheReceipt) {
  using source_acquisition_types::SourceReviewView;
  // A view with nothing inspected yet: source revision 0, null records and no capability granted.
  const Json empty{{"importRef", kImport}, {"revision", 1},
                   {"sourceRevision", 0},  {"inspection", nullptr},
                   {"review", nullptr},    {"reviewedDestination", nullptr},
                   {"canInspect", false},  {"canApprove", false},
                   {"canAcquire", false},  {"destinationReserved", true}};
  auto view = read<SourceReviewViewForm>(empty);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(view->valid());
  EXPECT_EQ(types::write_json<SourceReviewViewForm>(*view).value(), empty.dump());
  // Granting a capability here does not stop the view from being read, but makes it invalid.
  EXPECT_FALSE(
      read<SourceReviewViewForm>(with(empty, [](Json& j) { j["canInspect"] = true; }))->valid());
  // reviewedDestination may be left out, while review must be present even when it is null.
  EXPECT_TRUE(
      read<SourceReviewViewForm>(with(empty, [](Json& j) { j.erase("reviewedDestination"); })));
  EXPECT_FALSE(read<SourceReviewViewForm>(with(empty, [](Json& j) { j.erase("review"); })));

  source_review_types::BoundaryInspection waiting;
  // The cast assigns just the shared base part of the inspection, which leaves the boundary to be
  // filled by the next statement.
  static_cast<source_review_types::InspectionCommon&>(waiting) = {
      kImport, 3, kInspection, kOther, 2, "2026-03-10T08:15:30Z", false};
  waiting.boundary = {{}, "app", "project", false, kOther};
  SourceReviewView with_waiting;
  // The view repeats the import reference, revision and source revision of the inspection it
  // holds.
  with_waiting.import_ref = kImport;
  with_waiting.revision = 3;
  with_waiting.source_revision = 2;
  with_waiting.inspection = source_review_types::SourceInspection(waiting);
  with_waiting.can_inspect = true;
  EXPECT_TRUE(with_waiting.valid());
  // The inspection is still waiting for its boundary to be confirmed, so it cannot be approved.
  with_waiting.can_approve = true;
  EXPECT_FALSE(with_waiting.valid());

  source_review_types::SourceReviewReceipt receipt;
  receipt.import_ref = kImport;
  receipt.revision = 4;
  receipt.source_revision = 2;
  receipt.inspection_ref = kOther;  // not the inspection's
  receipt.review_ref = kOther;
  receipt.manifest = {kOther, 1, std::string(64, 'a')};
  receipt.reviewed_at = "2026-03-10T08:15:30Z";
  // The receipt passes by itself, so the failure below comes from placing it in this view.
  EXPECT_TRUE(receipt.valid());
  // Undoes the earlier breach, so that it cannot be the cause of the next failure.
  with_waiting.can_approve = false;
  with_waiting.review = receipt;
  EXPECT_FALSE(with_waiting.valid());
  // Removing the mismatched inspection does not help: the view stays invalid while the receipt is
  // in it.
  with_waiting.inspection.reset();
  EXPECT_FALSE(with_waiting.valid());
}

// The destination a review view shows is held to the same name rule as the one the copy action
// names: a name the action would refuse cannot stand as the reviewed destination.
TEST(ReviewedDestinationTest, NamesFollowTheProjectNameRule) {
  using source_acquisition_types::ReviewedDestination;
  std::string wide;  // 81 characters outside the Basic Multilingual Plane: 162 UTF-16 units
  for (int i = 0; i < 81; ++i)
    wide += "\U0001F600";
  // A byte order mark with spaces and a lone ideographic space both count as blank names, though
  // neither is made of ASCII spaces alone.
  const std::vector<std::pair<std::string, bool>> cases{
      {"Big Widget", true}, {"\ufeff  ", false}, {"\u3000", false}, {wide, false}, {"a/b", false},
  };
  for (const auto& [name, ok] : cases)
    EXPECT_EQ((ReviewedDestination{name, kOther}.valid()), ok) << name;
  // The name is the accepted one from the list, so the malformed reference is what fails.
  EXPECT_FALSE((ReviewedDestination{"Big Widget", "not-a-uuid"}.valid()));
}

TEST(PublishingPolicyTest, LocalOrAPullRequestToTheSource) {
  using source_acquisition_types::PublishingPolicy;
  // Starts from a complete pull request policy, whose text must also come back unchanged from the
  // writer.
  const Json pr{{"mode", "existing_source_pr"},
                {"repositoryId", "1296269"},
                {"owner", "octo-cat"},
                {"name", "hello.world_x"},
                {"baseBranch", "main"},
                {"observedBaseSha", std::string(40, 'a')},
                {"access", "write"},
                {"integration", "review_before_merge"}};
  auto policy = read<PublishingPolicyForm>(pr);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_TRUE(policy->valid());
  EXPECT_EQ(types::write_json<PublishingPolicyForm>(*policy).value(), pr.dump());
  // value() needs a successful read, so the changes passed in keep each member a string and break
  // only its content, such as the leading zero in "0129".
  const auto judged = [&](const std::function<void(Json&)>& change) {
    return read<PublishingPolicyForm>(with(pr, change)).value().valid();
  };
  EXPECT_FALSE(judged([](Json& j) { j["repositoryId"] = "0129"; }));
  EXPECT_FALSE(judged([](Json& j) { j["repositoryId"] = ""; }));
  EXPECT_FALSE(judged([](Json& j) { j["owner"] = "octo_cat"; }));
  EXPECT_FALSE(judged([](Json& j) { j["observedBaseSha"] = std::string(40, 'A'); }));
  // A local policy has just these two members. The reader refuses an owner in this mode instead of
  // ignoring it, and it also refuses an integration it does not know.
  const Json local{{"mode", "local_only"}, {"integration", "review_before_merge"}};
  EXPECT_TRUE(read<PublishingPolicyForm>(local).value().valid());
  EXPECT_FALSE(read<PublishingPolicyForm>(with(local, [](Json& j) { j["owner"] = "x"; })));
  EXPECT_FALSE(read<PublishingPolicyForm>(with(local, [](Json& j) { j["integration"] = "auto"; })));
}

}  // namespace
}  // namespace caldermoss::imports
