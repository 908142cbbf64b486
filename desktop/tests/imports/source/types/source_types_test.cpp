/*
 * Pins down the records for a picked import source: which values valid() accepts, which JSON the
 * forms read, and the exact text they write. The small builders return valid records that agree
 * with each other, and a case changes one thing in a fresh copy to see which rule breaks. Reading
 * and validity are tested apart, because a form can accept JSON whose record valid() then rejects.
 * Request bodies for the agent service and the check on GitHub repository addresses come last.
 */
#include "imports/source/types/source_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "imports/types/import_result.hpp"

namespace st = caldermoss::imports::source_types;
namespace types = caldermoss::imports::types;
using caldermoss::json::Value;

namespace {

// The three values differ, so a ref written under the wrong key shows up in the expected texts.
// kSelection also stands in as the operation id in the records and requests below.
const std::string kImport = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSelection = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kGeneration = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Revision 3 is the default because stored() and view() carry source revision 3, and the two
// numbers have to match for those records to be valid.
st::PendingSelection selection(st::SourceMode mode = st::SourceMode::local,
                               std::uint64_t revision = 3) {
  return st::PendingSelection{mode, kSelection, revision, "My App", false};
}

// A local pick with everything it needs: an operation id, a native generation, and a selection
// revision equal to the source revision. Cases that drop or alter one of these rely on the rest
// being right.
st::StoredSource stored() {
  return st::StoredSource{kImport,
                          7,
                          3,
                          kSelection,
                          selection(),
                          kGeneration,
                          std::nullopt,
                          st::SuggestedSourceKind::local_folder,
                          true};
}

// The first nullopt sits where StoredSource has its operation id and is written as no key at all.
// The two after the availability are written as null.
st::SourceView view() {
  return st::SourceView{
      kImport,      7,   3, std::nullopt, selection(), st::Availability::selected, std::nullopt,
      std::nullopt, true};
}

TEST(SelectionRecords, PendingSelectionRules) {
  EXPECT_TRUE(selection().valid());
  // This character takes four bytes in UTF-8 but two units in UTF-16, which lets the label cases
  // tell what the length limit counts.
  const std::string emoji = "\U0001F600";
  std::string eighty, eighty_one;
  for (int i = 0; i < 80; ++i)
    eighty += emoji;
  // 80 of them make 160 UTF-16 units and pass, although they fill 320 bytes; 81 make 162 and fail.
  // With 160 letters passing and 161 failing, the limit is 160 UTF-16 units, not bytes or
  // characters.
  eighty_one = eighty + emoji;
  struct Case {
    std::function<void(st::PendingSelection&)> change;
    bool valid;
  };
  // Revisions run from 1 to 9007199254740991, which is 2^53 - 1, the largest integer up to which a
  // double holds each whole number exactly. Among the refs, the nil UUID and capitals pass. A
  // version digit of 0 or 9 at the start of the third group fails, and so does a fourth group
  // starting with c, which is outside the 8 to b range of the standard variant.
  const std::vector<Case> cases = {
      {[](auto& s) { s.reviewed = true; }, false},
      {[](auto& s) { s.label = std::string(160, 'a'); }, true},
      {[](auto& s) { s.label = std::string(161, 'a'); }, false},
      {[&](auto& s) { s.label = eighty; }, true},
      {[&](auto& s) { s.label = eighty_one; }, false},
      {[](auto& s) { s.label = ""; }, false},
      {[](auto& s) { s.label = "   "; }, false},
      {[](auto& s) { s.selection_revision = 0; }, false},
      {[](auto& s) { s.selection_revision = 1; }, true},
      {[](auto& s) { s.selection_revision = 9007199254740991ULL; }, true},
      {[](auto& s) { s.selection_revision = 9007199254740992ULL; }, false},
      {[](auto& s) { s.selection_ref = "00000000-0000-0000-0000-000000000000"; }, true},
      {[](auto& s) { s.selection_ref = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; }, true},
      {[](auto& s) { s.selection_ref = "7c9e6679-7425-00de-944b-e07fc1f90ae7"; }, false},
      {[](auto& s) { s.selection_ref = "7c9e6679-7425-90de-944b-e07fc1f90ae7"; }, false},
      {[](auto& s) { s.selection_ref = "7c9e6679-7425-40de-c44b-e07fc1f90ae7"; }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new record for each case keeps one change from leaking into the next.
    auto s = selection();
    cases[i].change(s);
    EXPECT_EQ(s.valid(), cases[i].valid) << "case " << i;
  }
}

TEST(SelectionRecords, StoredSourceAndViewRules) {
  EXPECT_TRUE(stored().valid());
  struct Case {
    std::function<void(st::StoredSource&)> change;
    bool valid;
  };
  // The rules tie members together. A selection revision has to equal the source revision, so 4
  // beside a selection of revision 3 fails. A local pick needs a native generation and a github
  // pick must not have one, which is why switching the mode passes only when the generation goes
  // as well.
  const std::vector<Case> cases = {
      {[](auto& s) { s.selection->reviewed = true; }, false},
      {[](auto& s) { s.selection.reset(); }, false},  // an operation id needs a selection
      {[](auto& s) {
         // Returning to nothing selected takes more than clearing the selection: the operation id
         // has to go and the source revision has to be 0.
         s.selection.reset();
         s.selection_operation_id.reset();
         s.source_revision = 0;
         s.native_generation.reset();
       },
       true},
      {[](auto& s) {
         s.selection.reset();
         s.selection_operation_id.reset();
         s.native_generation.reset();
       },
       false},  // no selection but source revision 3
      {[](auto& s) { s.selection_operation_id.reset(); }, true},
      {[](auto& s) { s.selection->mode = st::SourceMode::github; }, false},  // with a generation
      {[](auto& s) {
         s.selection->mode = st::SourceMode::github;
         s.native_generation.reset();
       },
       true},
      {[](auto& s) { s.native_generation.reset(); }, false},  // a local pick without one
      {[](auto& s) { s.source_revision = 4; }, false},
      {[](auto& s) { s.revision = 0; }, false},
      {[](auto& s) { s.suggested_github_locator = "https://github.com/acme/widget"; }, true},
      {[](auto& s) { s.suggested_github_locator = "https://gitlab.com/acme/widget"; }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = stored();
    cases[i].change(s);
    EXPECT_EQ(s.valid(), cases[i].valid) << "case " << i;
  }

  EXPECT_TRUE(view().valid());
  auto v = view();
  // Asking the user to select again is valid for the local pick, but the same availability fails
  // once the mode is github.
  v.availability = st::Availability::reselect_required;
  EXPECT_TRUE(v.valid());
  v.selection->mode = st::SourceMode::github;
  EXPECT_FALSE(v.valid());
  // The earlier steps changed v, so it is rebuilt before the next rule is tried.
  v = view();
  // With a selection present, an availability of none contradicts it. The steps after this show
  // the reverse: without a selection, none is the value that passes.
  v.availability = st::Availability::none;
  EXPECT_FALSE(v.valid());
  v = view();
  v.selection.reset();
  v.source_revision = 0;
  EXPECT_FALSE(v.valid());  // still "selected"
  v.availability = st::Availability::none;
  EXPECT_TRUE(v.valid());
}

TEST(SelectionRecords, ReceiptAndPreflightRules) {
  st::SelectionReceipt receipt{kImport, 8, 3, selection()};
  EXPECT_TRUE(receipt.valid());
  // The selection inside still has revision 3, so a receipt for source revision 2 does not match
  // it.
  receipt.source_revision = 2;
  EXPECT_FALSE(receipt.valid());
  receipt.source_revision = 3;

  st::SourcePreflight preflight{stored(), receipt};
  EXPECT_TRUE(preflight.valid());
  // This is the same UUID in capitals. Selection refs accept capitals, yet here the change of case
  // alone makes the preflight invalid.
  preflight.replay->import_ref = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_FALSE(preflight.valid());
  // A replay is optional, so removing the bad one makes the preflight valid again.
  preflight.replay.reset();
  EXPECT_TRUE(preflight.valid());
  // Validity is checked all the way down: a reviewed selection is invalid, which makes the source
  // invalid and so the preflight around it.
  preflight.source.selection->reviewed = true;
  EXPECT_FALSE(preflight.valid());
}

// Goes through the real writer, so the cases below begin with JSON the reader accepts and then
// spoil a single member.
nlohmann::ordered_json stored_json() {
  Value out;
  st::StoredSourceForm::write(stored(), out);
  return out;
}

TEST(SelectionRecords, ReadersAreStrict) {
  auto read = [](const Value& v) { return st::StoredSourceForm::read(v); };
  ASSERT_TRUE(read(stored_json()));
  EXPECT_EQ(*read(stored_json()), stored());

  // The selection key must be there even when its value is null, whereas the operation id may be
  // left out altogether.
  auto without_selection = stored_json();
  without_selection.erase("selection");
  EXPECT_FALSE(read(without_selection));
  auto null_selection = stored_json();
  null_selection["selection"] = nullptr;
  // The reader accepts this although the operation id is still set, a pair that valid() rejects
  // above. Callers therefore have to call valid() after a successful read.
  EXPECT_TRUE(read(null_selection));
  auto without_operation = stored_json();
  without_operation.erase("selectionOperationId");
  EXPECT_TRUE(read(without_operation));
  auto extra = stored_json();
  extra["extra"] = 1;
  EXPECT_FALSE(read(extra));
  // Unknown keys are refused in nested records too, not just at the top level.
  auto nested_extra = stored_json();
  nested_extra["selection"]["extra"] = true;
  EXPECT_FALSE(read(nested_extra));
  // A negative revision is already refused on reading, unlike the cross-member rules that wait for
  // valid().
  auto negative = stored_json();
  negative["revision"] = -1;
  EXPECT_FALSE(read(negative));
  // Mode names are matched with their case, so only the lower-case spelling is read.
  auto unknown_mode = stored_json();
  unknown_mode["selection"]["mode"] = "LOCAL";
  EXPECT_FALSE(read(unknown_mode));

  // The reply envelope of source-prepare reads the preflight inside it.
  auto body = nlohmann::ordered_json{{"ok", true},
                                     {"result", {{"source", stored_json()}, {"replay", nullptr}}}};
  auto envelope = types::decode_import_result<st::SourcePreflightForm>(body.dump());
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->valid());
  EXPECT_EQ(envelope->result()->source, stored());
}

// Each record is written in its member order, an absent operation left out and other absent
// members as null, and reads back as it was; the array of its values is not one of its forms.
TEST(SelectionRecords, WrittenInMemberOrderAndReadBack) {
  // The form argument serves only to carry its type. A failed ASSERT leaves just this lambda, so
  // the calls for the other records still run.
  const auto round_trip = [](const auto& form, const auto& record, const std::string& text) {
    using Form = std::remove_cvref_t<decltype(form)>;
    Value out;
    Form::write(record, out);
    // Compares whole texts, so a change in member order fails as surely as a change in a value.
    EXPECT_EQ(out.dump(), text);
    auto back = Form::read(Value::parse(text));
    ASSERT_TRUE(back) << back.error().message << " at " << back.error().path;
    EXPECT_EQ(*back, record);
    // Iterating a JSON object yields its values without keys. The right values in the right order
    // must still be refused, as wrong_type, and the error must carry the path the caller passed
    // in.
    Value values = Value::array();
    for (const auto& member : out)
      values.push_back(member);
    auto array = Form::read(values, "reply");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().kind, caldermoss::json::ReadErrorKind::wrong_type);
    EXPECT_EQ(array.error().path, "reply");
  };
  const std::string pending = R"({"mode":"local","selectionRef":")" + kSelection +
                              R"(","selectionRevision":3,"label":"My App","reviewed":false})";
  const std::string stored_text =
      R"({"importRef":")" + kImport + R"(","revision":7,"sourceRevision":3,)" +
      R"("selectionOperationId":")" + kSelection + R"(","selection":)" + pending +
      R"(,"nativeGeneration":")" + kGeneration +
      R"(","suggestedGithubLocator":null,"suggestedSourceKind":"local_folder","canSelect":true})";
  round_trip(st::PendingSelectionForm{}, selection(), pending);
  round_trip(st::StoredSourceForm{}, stored(), stored_text);
  round_trip(st::SourceViewForm{}, view(),
             R"({"importRef":")" + kImport + R"(","revision":7,"sourceRevision":3,"selection":)" +
                 pending +
                 R"(,"availability":"selected","suggestedGithubLocator":null,)"
                 R"("suggestedSourceKind":null,"canSelect":true})");
  const st::SelectionReceipt receipt{kImport, 8, 3, selection()};
  const std::string receipt_text = R"({"importRef":")" + kImport +
                                   R"(","revision":8,"sourceRevision":3,"selection":)" + pending +
                                   "}";
  round_trip(st::SelectionReceiptForm{}, receipt, receipt_text);
  // The preflight is written both ways, with and without a replay, because an absent one must
  // appear as null and not vanish.
  round_trip(st::SourcePreflightForm{}, st::SourcePreflight{stored(), std::nullopt},
             R"({"source":)" + stored_text + R"(,"replay":null})");
  round_trip(st::SourcePreflightForm{}, st::SourcePreflight{stored(), receipt},
             R"({"source":)" + stored_text + R"(,"replay":)" + receipt_text + "}");
}

TEST(SelectionRecords, BodiesForTheAgentService) {
  // The mode is not given but follows from the locator: no locator writes local and no
  // githubLocator key, a locator writes github. Keys in these bodies come out in alphabetical
  // order.
  st::SelectionRequest local{{kImport, kSelection, 7}, std::nullopt};
  EXPECT_EQ(local.body().dump(), R"({"expectedRevision":7,"importRef":")" + kImport +
                                     R"(","mode":"local","operationId":")" + kSelection + R"("})");
  st::SelectionRequest github{{kImport, kSelection, 7}, "https://github.com/acme/widget"};
  EXPECT_EQ(
      github.body().dump(),
      R"({"expectedRevision":7,"githubLocator":"https://github.com/acme/widget","importRef":")" +
          kImport + R"(","mode":"github","operationId":")" + kSelection + R"("})");

  // The selection is flattened into the action next to its kind, and the generation joins it
  // there. The source revision 2 stays outside, apart from the selection revision 3. The last,
  // empty member adds no key.
  st::CommitInput commit{kImport, 7, kSelection, 2, selection(), kGeneration, std::nullopt};
  EXPECT_EQ(commit.to_json().dump(),
            R"({"action":{"kind":"select_source","label":"My App","mode":"local",)"
            R"("nativeGeneration":")" +
                kGeneration + R"(","reviewed":false,"selectionRef":")" + kSelection +
                R"(","selectionRevision":3},"expectedRevision":7,"importRef":")" + kImport +
                R"(","operationId":")" + kSelection + R"(","sourceRevision":2})");

  // Unlike the request bodies above, a record written by its form keeps member order.
  Value written;
  st::SourceViewForm::write(view(), written);
  EXPECT_EQ(written.dump(), R"({"importRef":")" + kImport +
                                R"(","revision":7,"sourceRevision":3,"selection":{"mode":"local",)"
                                R"("selectionRef":")" +
                                kSelection +
                                R"(","selectionRevision":3,"label":"My App","reviewed":false},)"
                                R"("availability":"selected","suggestedGithubLocator":null,)"
                                R"("suggestedSourceKind":null,"canSelect":true})");
}

// Scheme and host match in any case, and one trailing slash is allowed. A hyphen is fine in the
// owner, while the repository may also hold dots and underscores.
TEST(GithubLocator, OnlyCanonicalRepositoryAddresses) {
  for (std::string ok : {"https://github.com/acme/widget", "HTTPS://GitHub.com/acme/widget/",
                         "https://github.com/a-b/w_i.d-get"}) {
    EXPECT_TRUE(st::valid_github_locator(ok)) << ok;
  }
  // An owner with an underscore fails, as do repository names that are only .git or two dots.
  // Deeper paths, a second trailing slash, plain http and a host that merely begins with
  // github.com fail too. The last address has 24 + 490 = 514 characters of otherwise allowed form,
  // so its length is what rules it out.
  for (std::string bad : std::vector<std::string>{
           "http://github.com/acme/widget", "https://github.com/acme", "https://github.com/acme/",
           "https://github.com/acme/widget//", "https://github.com/acme/widget/tree",
           "https://github.com/ac_me/widget", "https://github.com/acme/.git",
           "https://github.com/acme/..", "https://github.com/acme/.GIT",
           "https://github.com.evil/acme/widget", "https://github.com/acme/wid get",
           "https://github.com/acme/" + std::string(490, 'w')}) {
    EXPECT_FALSE(st::valid_github_locator(bad)) << bad;
  }
}

}  // namespace
