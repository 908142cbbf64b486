// What the application holds of environment imports between commands: the cancellation flags,
// the held selections and what a view may promise of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::environment_native {
namespace {

namespace et = environment_types;
namespace ev = environment_view;
using environment_flow_fixture::authority;
using environment_flow_fixture::ref;

constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";

EnvironmentAuthority authority_of(unsigned import) {
  EnvironmentAuthority a = authority();
  a.import_ref = ref(import);
  return a;
}

// A selection of two files as an inspection would have made it.
Selection selection_of(unsigned import) {
  Selection s;
  s.authority = authority_of(import);
  s.inspection.import_ref = s.authority.import_ref;
  s.inspection.revision = s.authority.import_revision;
  s.inspection.source_revision = s.authority.source_revision;
  s.inspection.proposal = s.authority.proposal;
  s.inspection.selection_ref = ref(400);
  s.inspection.snapshot_proof_ref = ref(401);
  s.inspection.selection_digest = std::string(64, 'b');
  s.inspection.files = {{ref(101), "second", 1}, {ref(100), "first", 0}};
  for (unsigned n : {101u, 100u}) {
    environment_selection::SelectedFile file;
    file.proof.file_ref = ref(n);
    file.proof.path = "/project/.env." + std::to_string(n);
    file.proof.digest = std::string(64, 'c');
    s.files.push_back(std::move(file));
  }
  return s;
}

class NativeEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(environment->recover_staged()); }

  test_support::TempDir dir;
  std::shared_ptr<NativeImportEnvironment> environment =
      NativeImportEnvironment::create(secret_vault_handle::SecretVault::open(dir.path()));
};

TEST(NativeEnvironment, NothingBeforeRecovery) {
  test_support::TempDir dir;
  auto environment =
      NativeImportEnvironment::create(secret_vault_handle::SecretVault::open(dir.path()));
  auto refused = environment->token(authority());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kEnvironment);
  ASSERT_TRUE(environment->recover_staged());
  EXPECT_TRUE(environment->token(authority()));
}

TEST_F(NativeEnvironmentTest, TokensArePrunedOnlyWhenUnused) {
  std::vector<ImportStop> held;
  for (unsigned i = 0; i < kMaxImports; ++i) {
    auto flag = environment->token(authority_of(1000 + i));
    ASSERT_TRUE(flag);
    held.push_back(*flag);
  }
  // All 64 still in use: no room.
  EXPECT_EQ(environment->token(authority_of(2000)).error(), kEnvironment);
  // A suspended import's flag stays set for it.
  held[0]->request_stop();
  EXPECT_EQ(environment->token(authority_of(1000)).error(), kEnvironment);
  // Unused clear flags make room; the set one is never pruned.
  held.clear();
  EXPECT_TRUE(environment->token(authority_of(2000)));
  EXPECT_EQ(environment->token(authority_of(1000)).error(), kEnvironment);
}

TEST_F(NativeEnvironmentTest, RetainAndSelectedFiles) {
  auto flag = environment->token(authority_of(1));
  ASSERT_TRUE(flag);
  // No selection: nothing to keep, and nothing to name.
  auto none = environment->selected_files(authority_of(1), nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::vector<std::string> wanted{ref(100)};
  EXPECT_EQ(environment->selected_files(authority_of(1), nullptr, &wanted).error(), kEnvironment);

  ASSERT_TRUE(environment->retain(selection_of(1), (*flag)->get_token()));
  auto files = environment->selected_files(authority_of(1), nullptr, nullptr);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::pair<std::string, std::string>>{
                        {"/project/.env.100", "first"}, {"/project/.env.101", "second"}}));
  auto one = environment->selected_files(authority_of(1), nullptr, &wanted);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  const std::vector<std::string> unknown{ref(102)};
  EXPECT_FALSE(environment->selected_files(authority_of(1), nullptr, &unknown));
  // Another source revision does not see the selection.
  EnvironmentAuthority moved = authority_of(1);
  moved.source_revision = 5;
  EXPECT_TRUE(environment->selected_files(moved, nullptr, nullptr)->empty());

  // Dropping another inspection keeps it; dropping its own removes it.
  ASSERT_TRUE(environment->drop_inspection(ref(1), ref(499)));
  EXPECT_TRUE(environment->holds(ref(1)));
  ASSERT_TRUE(environment->drop_inspection(ref(1), ref(400)));
  EXPECT_FALSE(environment->holds(ref(1)));
  EXPECT_TRUE(environment->clear(ref(77)));

  // A cancelled import holds nothing.
  (*flag)->request_stop();
  EXPECT_EQ(environment->retain(selection_of(1), (*flag)->get_token()).error(), kEnvironment);
}

TEST_F(NativeEnvironmentTest, AtMost64Selections) {
  for (unsigned i = 0; i < kMaxImports; ++i) {
    auto flag = environment->token(authority_of(1000 + i));
    ASSERT_TRUE(flag);
    ASSERT_TRUE(environment->retain(selection_of(1000 + i), (*flag)->get_token()));
  }
  const std::stop_token clear;
  EXPECT_EQ(environment->retain(selection_of(2000), clear).error(), kEnvironment);
  EXPECT_TRUE(environment->retain(selection_of(1000), clear));
}

ev::EnvironmentView view_of(unsigned import) {
  ev::EnvironmentView v;
  v.import_ref = ref(import);
  v.revision = 7;
  v.source_revision = 4;
  v.baseline_sha = std::string(40, 'a');
  v.proposal = authority().proposal;
  v.state = ev::EnvironmentState::needs_review;
  v.can_review = true;
  return v;
}

TEST_F(NativeEnvironmentTest, ViewsPromiseOnlyHeldFiles) {
  auto flag = environment->token(authority_of(1));
  ASSERT_TRUE(flag);
  ev::EnvironmentView with_inspection = view_of(1);
  with_inspection.inspection = selection_of(1).inspection;

  // Nothing held (a restart): the inspection goes and the user is sent back to the files.
  auto lost =
      environment->project_view(types::ImportResult<ev::EnvironmentView>::success(with_inspection));
  ASSERT_TRUE(lost);
  const auto* view = lost->result();
  EXPECT_FALSE(view->inspection);
  ASSERT_TRUE(view->blocker);
  EXPECT_EQ(view->blocker->message, kChooseAgainText);

  // A view that already says what blocks it keeps that.
  ev::EnvironmentView blocked = with_inspection;
  blocked.blocker = types::SafeError{types::ErrorCode::source_changed, "Something else.",
                                     types::NextAction::review_environment, std::nullopt};
  auto kept = environment->project_view(types::ImportResult<ev::EnvironmentView>::success(blocked));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->result()->blocker->message, "Something else.");

  // Held: the inspection stays, and so does a view without one.
  ASSERT_TRUE(environment->retain(selection_of(1), (*flag)->get_token()));
  auto backed =
      environment->project_view(types::ImportResult<ev::EnvironmentView>::success(with_inspection));
  ASSERT_TRUE(backed);
  EXPECT_TRUE(backed->result()->inspection);
  EXPECT_FALSE(backed->result()->blocker);

  // A refusal passes untouched.
  const types::SafeError refusal{types::ErrorCode::source_changed, "Refused.",
                                 types::NextAction::review_environment, std::nullopt};
  auto refused =
      environment->project_view(types::ImportResult<ev::EnvironmentView>::failure(refusal));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused->error(), refusal);
}

}  // namespace
}  // namespace caldermoss::imports::environment_native
