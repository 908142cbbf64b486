// Letting go of an import's held selection once its resumed request was settled, unless another
// requirement still takes a value from the same files.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::environment_native {
namespace {

namespace et = environment_types;
using namespace environment_recover_fixture;
using C = et::Classification;
using R = et::RequirementState;

// Two keys read from one file; the request settled API_KEY, OTHER is still open.
Selection held() {
  // Pairs with settled(): the proof ref(401), the file ref(100) and the key names agree in both,
  // which is what lets a case break one link at a time. OTHER must stay at index 1, as the cases
  // change keys[1].
  Selection s;
  s.authority = authority();
  s.inspection.import_ref = s.authority.import_ref;
  s.inspection.selection_ref = ref(400);
  s.inspection.snapshot_proof_ref = ref(401);
  s.inspection.files = {{ref(100), "first", 0}};
  s.inspection.keys = {{"API_KEY", ref(100), 1, C::credential, R::found, et::Comparison::absent},
                       {"OTHER", ref(100), 2, C::ordinary, R::found, et::Comparison::absent}};
  environment_selection::SelectedFile file;
  file.proof.file_ref = ref(100);
  s.files.push_back(std::move(file));
  return s;
}

et::EnvironmentRequirement requirement(const char* key, C classification, R state) {
  et::EnvironmentRequirement r;
  // Turning one side into a std::string compares the text; two plain char pointers would be
  // compared by address.
  r.requirement_ref = key == std::string("API_KEY") ? ref(201) : ref(202);
  r.key = key;
  r.classification = classification;
  r.state = state;
  r.selected_file_ref = ref(100);
  return r;
}

// The configuration that matches held(), with API_KEY saved and listed in the request, and OTHER
// missing and not listed. OTHER is at index 1 here too, so requirements[1] and keys[1] speak of
// the same key.
EnvironmentView settled() {
  EnvironmentView v;
  v.import_ref = ref(1);
  et::EnvironmentConfiguration c;
  c.snapshot_proof_ref = ref(401);
  c.files = {{ref(100), "first", 0}};
  c.requirements = {requirement("API_KEY", C::credential, R::saved),
                    requirement("OTHER", C::ordinary, R::missing)};
  v.configuration = std::move(c);
  environment_view::EnvironmentRequest request;
  request.keys = {"API_KEY"};
  v.request = std::move(request);
  return v;
}

// Each row starts from the same matching pair and changes only what its text names, so a wrong
// answer points at one condition of has_unconsumed_file_peer.
TEST(FileSelectionPeers, WhoStillNeedsTheFiles) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture and a row can touch only the two
    // objects it is given.
    void (*change)(Selection&, EnvironmentView&);
    bool needed;
  };
  // The first row changes nothing and expects true. Without that baseline the rows expecting false
  // would prove little.
  const Case cases[] = {
      {"an open requirement reads a found key", [](Selection&, EnvironmentView&) {}, true},
      {"it reads a conflicting key",
       [](Selection& s, EnvironmentView&) { s.inspection.keys[1].state = R::conflict; }, true},
      {"the requirement is saved already",
       [](Selection&, EnvironmentView& v) { v.configuration->requirements[1].state = R::saved; },
       false},
      {"the requirement takes a file, not a value",
       [](Selection&, EnvironmentView& v) {
         v.configuration->requirements[1].classification = C::file;
       },
       false},
      {"the request settled that key too",
       [](Selection&, EnvironmentView& v) { v.request->keys.push_back("OTHER"); }, false},
      {"the configuration was made from other files",
       [](Selection&, EnvironmentView& v) { v.configuration->snapshot_proof_ref = ref(402); },
       false},
      {"the key was read from a file the configuration left out",
       [](Selection&, EnvironmentView& v) { v.configuration->files.clear(); }, false},
      {"a missing key that may stay blank",
       [](Selection& s, EnvironmentView& v) {
         // A key missing from the files still counts when its requirement may be blank: OTHER is
         // ordinary here, so missing together with allow_blank gives true. The next row drops
         // allow_blank and gives false.
         s.inspection.keys[1].state = R::missing;
         v.configuration->requirements[1].allow_blank = true;
       },
       true},
      {"a missing key that may not",
       [](Selection& s, EnvironmentView&) { s.inspection.keys[1].state = R::missing; }, false},
      {"a missing credential, blank allowed or not",
       [](Selection& s, EnvironmentView& v) {
         s.inspection.keys[1].state = R::missing;
         // The same two changes as in the blank row plus the classification, so being a credential
         // is what turns the answer to false.
         v.configuration->requirements[1].classification = C::credential;
         v.configuration->requirements[1].allow_blank = true;
       },
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change does not carry over to the next.
    Selection s = held();
    EnvironmentView v = settled();
    c.change(s, v);
    EXPECT_EQ(has_unconsumed_file_peer(s, v), c.needed) << c.what;
  }
}

TEST(FileSelectionPeers, FinishingLetsGoOnlyOfTheSelectionOfThisState) {
  test_support::TempDir dir;
  // The vault lives in dir, which is declared first and therefore removed only after environment
  // is destroyed.
  auto environment =
      NativeImportEnvironment::create(secret_vault_handle::SecretVault::open(dir.path()));
  ASSERT_TRUE(environment->recover_staged());
  auto flag = environment->token(authority());
  ASSERT_TRUE(flag);
  EnvironmentView done = settled();
  // With OTHER saved as well, no requirement is left open, as in the table's "saved already" row,
  // so done no longer gives a reason to keep the files.
  done.configuration->requirements[1].state = R::saved;

  // Still needed by OTHER: kept.
  ASSERT_TRUE(environment->retain(held(), (*flag)->get_token()));
  // Finishing succeeds even when it keeps the selection, so its result alone does not tell the two
  // outcomes apart; holds does.
  ASSERT_TRUE(environment->finish_selection(authority(), settled()));
  EXPECT_TRUE(environment->holds(ref(1)));
  // Settled, but by an authority of an older turn or another source: kept.
  EnvironmentAuthority older = authority();
  // Each authority differs from the held one in a single number, import_revision one lower or
  // source_revision one higher. Both are tried with done, so only the mismatch can be what keeps
  // the selection.
  older.import_revision -= 1;
  EnvironmentAuthority moved = authority();
  moved.source_revision += 1;
  for (const auto& a : {older, moved}) {
    ASSERT_TRUE(environment->finish_selection(a, done));
    EXPECT_TRUE(environment->holds(ref(1)));
  }
  // Must come last: the same view with the matching authority releases the selection, and after
  // that the checks above could no longer find it held.
  ASSERT_TRUE(environment->finish_selection(authority(), done));
  EXPECT_FALSE(environment->holds(ref(1)));
}

}  // namespace
}  // namespace caldermoss::imports::environment_native
