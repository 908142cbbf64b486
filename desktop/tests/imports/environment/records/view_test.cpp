// The receipt of a save, the request for values and the environment view with its consistency.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/environment/view/validation/environment_view_validation.hpp"

namespace caldermoss::imports {
namespace {

using namespace environment_fixture;
using namespace environment_view;

// Builds one consistent environment view and checks its parts first alone and then against each
// other. request() copies its identity from the fixture's configuration, receipt() copies from
// request(), and view() nests them all, so shared references and revisions agree without being
// repeated. Many cases therefore change two or three members at once, to leave a single
// disagreement for the view to find. The later tests cover how receipt keys account for the
// request, the JSON form with its null and omitted members, and the envelope of a reply.
EnvironmentRequest request() {
  const auto c = configuration();
  EnvironmentRequest r;
  r.import_ref = c.import_ref;
  r.source_revision = c.source_revision;
  r.baseline_sha = c.baseline_sha;
  r.proposal = c.proposal;
  r.configuration_ref = c.configuration_ref;
  r.environment_revision = c.environment_revision;
  r.request_ref = ref(500);
  r.revision = 2;
  r.snapshot_proof_ref = ref(301);
  r.selection_digest = hex(64, 'b');
  // The receipt gives 3 as the prior vault revision, and the view is still valid, so these two
  // numbers are not compared.
  r.expected_vault_revision = 0;
  r.requirement_ids = {ref(201), ref(202)};
  r.keys = {"API_KEY", "DATABASE_URL"};
  // Saved and ready together are what allow view() to set can_resume; with the status back at
  // pending the view is refused.
  r.status = RequestStatus::saved;
  r.resume_status = ResumeStatus::ready;
  return r;
}

EnvironmentReceipt receipt() {
  const auto q = request();
  EnvironmentReceipt r;
  r.import_ref = q.import_ref;
  r.source_revision = q.source_revision;
  r.baseline_sha = q.baseline_sha;
  r.proposal = q.proposal;
  r.configuration_ref = q.configuration_ref;
  r.environment_revision = q.environment_revision;
  r.receipt_ref = ref(600);
  r.operation_id = ref(601);
  r.request_ref = q.request_ref;
  // The revision, 2 here, may be older than the request shown in the view but not newer: 1 is
  // accepted and 3 is refused.
  r.request_revision = q.revision;
  r.snapshot_proof_ref = ref(301);
  r.selection_digest = q.selection_digest;
  r.prior_vault_revision = 3;
  r.vault_revision = 4;
  r.saved_keys = {"API_KEY"};
  // The two lists together name both keys of the request. The deferred list is left unset, so
  // view() does not have them compared.
  r.reused_keys = {"DATABASE_URL"};
  r.committed_at = "2025-01-31T09:30:00Z";
  return r;
}

// A view whose saved values are confirmed and may be resumed.
EnvironmentView view() {
  EnvironmentView v;
  v.import_ref = ref(1);
  v.revision = 7;
  v.source_revision = 4;
  v.baseline_sha = hex(40);
  v.proposal = proposal();
  v.environment_revision = 5;
  v.state = EnvironmentState::needs_values;
  v.inspection = inspection();
  v.configuration = configuration();
  v.request = request();
  v.receipt = receipt();
  v.can_review = true;
  v.can_resume = true;
  return v;
}

types::StatusView status_view() {
  types::StatusView s;
  // Import and revision must match those of view(), because a workflow update for another revision
  // is refused.
  s.import_ref = ref(1);
  s.revision = 7;
  s.label = "Widget";
  s.stage = types::Stage::environment;
  s.status = types::Status::review_ready;
  s.summary = "Ready for review.";
  s.ui_ref = ref(2);
  return s;
}

// The vault revision may stay as it was or rise, but not fall. A name may be in one list only,
// compared by exact spelling, so API_KEY and api_key can be in different lists.
TEST(EnvironmentReceipt, Rules) {
  expect_validity<EnvironmentReceipt>(
      receipt(),
      {
          {"source revision 0", [](auto& r) { r.source_revision = 0; }, false},
          {"environment revision 2^53", [](auto& r) { r.environment_revision = kMax + 1; }, false},
          {"request revision 2^53 - 1", [](auto& r) { r.request_revision = kMax; }, true},
          {"vault revisions 0 and 0",
           [](auto& r) {
             r.prior_vault_revision = 0;
             r.vault_revision = 0;
           },
           true},
          {"vault revision going back",
           [](auto& r) {
             r.prior_vault_revision = 5;
             r.vault_revision = 4;
           },
           false},
          {"upper-case baseline", [](auto& r) { r.baseline_sha = hex(40, 'A'); }, false},
          {"baseline of 41", [](auto& r) { r.baseline_sha = hex(41); }, false},
          {"digest of 40", [](auto& r) { r.selection_digest = hex(40); }, false},
          {"a name saved and kept blank", [](auto& r) { r.blank_config_keys = {"API_KEY"}; },
           false},
          {"names of one letters in two lists", [](auto& r) { r.blank_config_keys = {"api_key"}; },
           true},
          {"501 deferred", [](auto& r) { r.deferred_requirement_ids.emplace(501, ref(7)); }, false},
          {"one deferred twice",
           [](auto& r) {
             // A repeated reference passes in the receipt alone. The view, which matches receipt
             // against request, refuses one counted twice.
             r.deferred_requirement_ids = {{ref(7), ref(7)}};
           },
           true},
          {"committed with an offset",
           [](auto& r) { r.committed_at = "2025-01-31T09:30:00+00:00"; }, false},
      });
  Json value = written(receipt());
  EXPECT_FALSE(value.contains("deferredRequirementIds"));
  // This member may be missing or null, and both read as unset. An unset list is left out when
  // written.
  value["deferredRequirementIds"] = nullptr;
  EXPECT_EQ(read<EnvironmentReceipt>(value), receipt());
  value["extra"] = 1;
  EXPECT_FALSE(read<EnvironmentReceipt>(value));
  // Written afresh to drop the unknown member, so that the missing committedAt is what makes the
  // read fail.
  value = written(receipt());
  value.erase("committedAt");
  EXPECT_FALSE(read<EnvironmentReceipt>(value));
}

// A request needs an environment revision of at least 1, and its key names must differ by more
// than case. It is valid without a proof on its own, although the view refuses it in that state.
TEST(EnvironmentRequest, Rules) {
  expect_validity<EnvironmentRequest>(
      request(),
      {
          {"source revision 0", [](auto& r) { r.source_revision = 0; }, false},
          {"environment revision 0", [](auto& r) { r.environment_revision = 0; }, false},
          {"vault revision 2^53", [](auto& r) { r.expected_vault_revision = kMax + 1; }, false},
          {"501 requirements", [](auto& r) { r.requirement_ids.resize(501, ref(7)); }, false},
          {"keys of one letters",
           [](auto& r) {
             r.keys = {"A_KEY", "a_key"};
           },
           false},
          {"baseline of 63", [](auto& r) { r.baseline_sha = hex(63); }, false},
          {"no proof", [](auto& r) { r.snapshot_proof_ref.reset(); }, true},
      });
  Json value = written(request());
  value["resumeStatus"] = nullptr;
  EXPECT_FALSE(read<EnvironmentRequest>(value));
}

TEST(EnvironmentView, MembersAndConsistency) {
  // The state, the pending operation and the reconcile flag belong together. Reconciling with
  // nothing pending is refused, and so is a pending operation in another state.
  const auto unconfirmed = [](EnvironmentView& v) {
    v.state = EnvironmentState::unconfirmed;
    v.pending_save_operation_id = ref(700);
    v.can_reconcile = true;
  };
  expect_validity<EnvironmentView>(
      view(),
      {
          {"revision 0", [](auto& v) { v.revision = 0; }, false},
          {"revision 2^53 - 1",
           [](auto& v) {
             v.revision = kMax;
             // The inspection carries a revision of its own, so it is removed to let the largest
             // view revision be tested alone.
             v.inspection.reset();
           },
           true},
          {"revision 2^53", [](auto& v) { v.revision = kMax + 1; }, false},
          {"500 leads", [](auto& v) { v.leads.resize(500, lead()); }, true},
          {"501 leads", [](auto& v) { v.leads.resize(501, lead()); }, false},
          {"an invalid lead",
           [](auto& v) {
             v.leads = {lead()};
             // A lead's deferred flag may not be false, so this shows that the view checks the
             // leads it holds.
             v.leads[0].deferred = false;
           },
           false},
          {"a reconcile with nothing pending", [](auto& v) { v.can_reconcile = true; }, false},
          {"a pending save while unconfirmed", unconfirmed, true},
          {"a pending save in another state",
           [&](auto& v) {
             unconfirmed(v);
             // The flag is taken back, so the pending operation is left as the one thing that does
             // not fit needs_values.
             v.can_reconcile = false;
             v.state = EnvironmentState::needs_values;
           },
           false},
          {"configured but only ready", [](auto& v) { v.state = EnvironmentState::configured; },
           false},
          {"configured and completed",
           [](auto& v) {
             v.state = EnvironmentState::configured;
             // A configured view needs a completed request, and a completed request has nothing to
             // resume, so can_resume has to be cleared as well.
             v.request->resume_status = ResumeStatus::completed;
             v.can_resume = false;
           },
           true},
          {"resumable before the save", [](auto& v) { v.request->status = RequestStatus::pending; },
           false},
          {"requestable without values needed",
           [](auto& v) {
             v.can_request = true;
             // The base state needs_values would permit can_request, so the state must change too
             // for the flag to be wrong.
             v.state = EnvironmentState::needs_review;
           },
           false},
          {"a receipt of a later request revision",
           [](auto& v) { v.receipt->request_revision = 3; }, false},
          {"a receipt of an earlier request revision",
           [](auto& v) { v.receipt->request_revision = 1; }, true},
          {"a receipt without a request",
           [](auto& v) {
             v.request.reset();
             // Cleared because resuming depends on the request. The receipt that stays behind is
             // then what makes the view invalid.
             v.can_resume = false;
           },
           false},
          {"a request without a proof", [](auto& v) { v.request->snapshot_proof_ref.reset(); },
           false},
          {"an inspection of another import", [](auto& v) { v.inspection->import_ref = ref(2); },
           false},
          {"a configuration of another baseline",
           [](auto& v) { v.configuration->baseline_sha = hex(40, 'c'); }, false},
          {"nested records without the view's proposal", [](auto& v) { v.proposal.reset(); },
           false},
          {"no baseline and nothing yet",
           [](auto& v) {
             // A fresh view with just an import and a revision is valid. The next case sets
             // can_review on the same view and is refused, as there is no baseline to review.
             v = EnvironmentView{};
             v.import_ref = ref(1);
             v.revision = 1;
           },
           true},
          {"no baseline but reviewable",
           [](auto& v) {
             v = EnvironmentView{};
             v.import_ref = ref(1);
             v.revision = 1;
             v.can_review = true;
           },
           false},
          {"a status moving on",
           [](auto& v) {
             // An update is accepted when its status is neither running nor stopping and matches
             // the view's revision. The decision beside it is optional and has to be in lower
             // case.
             v.workflow_update = EnvironmentWorkflowUpdate{status_view(), "deferred"};
           },
           true},
          {"a running status",
           [](auto& v) {
             v.workflow_update = EnvironmentWorkflowUpdate{status_view(), std::nullopt};
             v.workflow_update->status.status = types::Status::running;
           },
           false},
          {"a stopping status",
           [](auto& v) {
             v.workflow_update = EnvironmentWorkflowUpdate{status_view(), std::nullopt};
             v.workflow_update->status.stop_requested = true;
           },
           false},
          {"a status of another revision",
           [](auto& v) {
             v.workflow_update = EnvironmentWorkflowUpdate{status_view(), std::nullopt};
             // The view is at revision 7, so a status at 8 does not belong to it.
             v.workflow_update->status.revision = 8;
           },
           false},
          {"a decision in capitals",
           [](auto& v) {
             v.workflow_update = EnvironmentWorkflowUpdate{status_view(), "Deferred"};
           },
           false},
      });
}

// Once the receipt has a deferred list, its saved, reused and deferred keys must together make up
// the keys of the request, each counted once. Without that list no comparison is made.
TEST(EnvironmentView, ReceiptKeysAccountForTheRequest) {
  // A and B requested as R1 and R2; A saved and R2 deferred.
  const auto deferring = [](EnvironmentView& v) {
    v.request->keys = {"A_KEY", "B_KEY"};
    v.request->requirement_ids = {ref(201), ref(202)};
    v.receipt->saved_keys = {"A_KEY"};
    v.receipt->reused_keys.clear();
    // A deferral gives a reference and not a name, so it is resolved through the configuration:
    // ref(202) is its second requirement, named B_KEY below. A_KEY saved plus B_KEY deferred then
    // equals the two requested keys.
    v.receipt->deferred_requirement_ids = {{ref(202)}};
    v.configuration->requirements[1].key = "B_KEY";
    // Only an optional requirement may be deferred; the same data with this flag false is refused.
    v.configuration->requirements[1].is_optional = true;
  };
  const auto and_then = [&deferring](std::function<void(EnvironmentView&)> more) {
    // The shared setup has to run before the extra edit, since some edits change what it set, such
    // as adding to the deferred list. The returned function keeps copies of both and so does not
    // depend on this scope.
    return [deferring, more](EnvironmentView& v) {
      deferring(v);
      more(v);
    };
  };
  expect_validity<EnvironmentView>(
      view(),
      {
          {"no deferred list: not compared", [](auto& v) { v.receipt->saved_keys = {"OTHER"}; },
           true},
          {"an empty deferred list and the keys committed",
           [](auto& v) { v.receipt->deferred_requirement_ids.emplace(); }, true},
          {"an empty deferred list and a key missing",
           [](auto& v) {
             // An empty list is not the same as an unset one: it turns the comparison on. With the
             // reused keys cleared, API_KEY is accounted for and DATABASE_URL is not.
             v.receipt->deferred_requirement_ids.emplace();
             v.receipt->reused_keys.clear();
           },
           false},
          {"an optional requirement deferred", deferring, true},
          {"a required requirement deferred",
           and_then([](auto& v) { v.configuration->requirements[1].is_optional = false; }), false},
          {"a deferred key also kept",
           and_then([](auto& v) { v.receipt->reused_keys = {"B_KEY"}; }), false},
          {"a deferred requirement counted twice",
           and_then([](auto& v) { v.receipt->deferred_requirement_ids->push_back(ref(202)); }),
           false},
      });
  EnvironmentView v = view();
  deferring(v);
  // Without a configuration ref(202) cannot be turned into a key name, so the keys cannot be
  // confirmed. The check is called directly so that the answer comes from it and not from another
  // rule of the view.
  v.configuration.reset();
  EXPECT_FALSE(environment_view_validation::confirms_receipt_keys(*v.receipt, *v.request, v));
}

TEST(EnvironmentView, Form) {
  const Json value = written(view());
  EXPECT_EQ(read<EnvironmentView>(value), view());
  EXPECT_FALSE(value.contains("workflowUpdate"));
  EXPECT_FALSE(value.contains("environmentFileCandidates"));
  EXPECT_TRUE(value["blocker"].is_null());
  // These members are written even when unset, and the reader insists on the name while accepting
  // null. workflowUpdate and environmentFileCandidates differ in being left out when unset.
  for (const char* member : {"blocker", "baselineSha", "proposal", "inspection", "configuration",
                             "request", "receipt", "pendingSaveOperationId"}) {
    Json missing = value;
    missing.erase(member);
    EXPECT_FALSE(read<EnvironmentView>(missing)) << member;
    Json null = value;
    null[member] = nullptr;
    EXPECT_TRUE(read<EnvironmentView>(null)) << member;
  }
  Json nulls = value;
  nulls["workflowUpdate"] = nullptr;
  nulls["environmentFileCandidates"] = nullptr;
  // Nulls for the two omitted members read as unset, and writing the view again drops them.
  EXPECT_EQ(written(*read<EnvironmentView>(nulls)), value);
  Json text_flag = value;
  text_flag["canReview"] = "true";
  EXPECT_FALSE(read<EnvironmentView>(text_flag));

  Json array = Json::array();
  for (const auto& item : value.items())
    array.push_back(item.value());
  // The array form has a place for every member, including the two that the object leaves out. The
  // order of these inserts matters: index 9 counts the null already put in at 6, so reversing them
  // would misplace both later values.
  array.insert(array.begin() + 6, nullptr);  // workflowUpdate
  array.insert(array.begin() + 9, nullptr);  // environmentFileCandidates
  ASSERT_EQ(array.size(), 20u);
  EXPECT_EQ(read<EnvironmentView>(array), view());
  // Exactly 20 values are accepted. This makes 21, and the erase below takes two off to leave 19;
  // both are refused.
  array.push_back(false);
  EXPECT_FALSE(read<EnvironmentView>(array));
  array.erase(array.end() - 2, array.end());
  EXPECT_FALSE(read<EnvironmentView>(array));
}

TEST(EnvironmentView, ReplyEnvelope) {
  const std::string view_text = written(view()).dump();
  auto read_body = [](const std::string& body) {
    return types::decode_import_result<FormOf<EnvironmentView>>(body);
  };
  // Line ends, spaces and tabs after the envelope are tolerated. They are not kept, as encoding
  // the result gives the compact text without them.
  auto ok = read_body(R"({"ok":true,"result":)" + view_text + "}\r\n \t");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->valid());
  EXPECT_EQ(*types::encode_import_result<FormOf<EnvironmentView>>(*ok),
            R"({"ok":true,"result":)" + view_text + "}");
  // Other text after the envelope is refused, and so is a further member inside it, even when the
  // view itself is valid.
  EXPECT_FALSE(read_body(R"({"ok":true,"result":)" + view_text + "}x"));
  EXPECT_FALSE(read_body(R"({"ok":true,"result":)" + view_text + R"(,"more":1})"));
}

}  // namespace
}  // namespace caldermoss::imports
