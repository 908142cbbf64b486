/*
 * Checks the rules for a discovery mutation and the exact JSON it is written as. Both tests start
 * from mutation(), which is valid as built; the first changes one field per case and compares
 * valid(), and the second compares the dumped text. Revisions and identifiers are the two kinds of
 * value at stake.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imports/discovery/types/discovery_types.hpp"

namespace discovery = caldermoss::imports::discovery_types;

namespace {

discovery::DiscoveryMutation mutation() {
  // Filled by position: import reference, expected revision, source revision, operation id. A
  // source revision of 0 is valid, while an expected revision must be at least 1.
  return {"123e4567-e89b-42d3-a456-426614174000", 1, 0, "223e4567-e89b-42d3-8456-426614174000"};
}

TEST(DiscoveryMutation, ChecksReferencesAndRevisions) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because these lambdas capture nothing; one with a capture
    // would not convert.
    void (*change)(discovery::DiscoveryMutation&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](discovery::DiscoveryMutation&) {}, true},
      {"expected 0", [](discovery::DiscoveryMutation& m) { m.expected_revision = 0; }, false},
      {"expected largest",
       [](discovery::DiscoveryMutation& m) { m.expected_revision = 9007199254740991ULL; }, true},
      {"expected past safe",
       [](discovery::DiscoveryMutation& m) { m.expected_revision = 9007199254740992ULL; }, false},
      {"source past safe",
       [](discovery::DiscoveryMutation& m) { m.source_revision = 9007199254740992ULL; }, false},
      {"upper-case import",
       [](discovery::DiscoveryMutation& m) {
         m.import_ref = "123E4567-E89B-42D3-A456-426614174000";
       },
       true},
      {"nil operation",
       [](discovery::DiscoveryMutation& m) {
         m.operation_id = "00000000-0000-0000-0000-000000000000";
       },
       true},
      {"max operation",
       [](discovery::DiscoveryMutation& m) {
         m.operation_id = "ffffffff-ffff-ffff-ffff-ffffffffffff";
       },
       true},
      {"version 0",
       [](discovery::DiscoveryMutation& m) {
         // The first digit of the third group is the version, here 0 where the valid value has 4.
         // The nil and max identifiers above pass although their version digits are 0 and f.
         m.operation_id = "123e4567-e89b-02d3-a456-426614174000";
       },
       false},
      {"variant 7",
       [](discovery::DiscoveryMutation& m) {
         // The first digit of the fourth group is the variant. The a and 8 in mutation() pass, and
         // 7 does not.
         m.import_ref = "123e4567-e89b-42d3-7456-426614174000";
       },
       false},
      {"35 characters",
       [](discovery::DiscoveryMutation& m) {
         m.import_ref = "123e4567-e89b-42d3-a456-42661417400";
       },
       false},
      {"37 characters",
       [](discovery::DiscoveryMutation& m) {
         m.import_ref = "123e4567-e89b-42d3-a456-4266141740000";
       },
       false},
  };
  for (const auto& c : cases) {
    auto m = mutation();
    c.change(m);
    EXPECT_EQ(m.valid(), c.valid) << c.name;
  }
}

TEST(DiscoveryMutation, IsWrittenWithSortedKeys) {
  // The four values all differ, so two swapped fields would show up in the text. Revisions are
  // written as bare numbers.
  EXPECT_EQ(discovery::write_discovery_mutation(mutation()).dump(),
            R"({"expectedRevision":1,"importRef":"123e4567-e89b-42d3-a456-426614174000",)"
            R"("operationId":"223e4567-e89b-42d3-8456-426614174000","sourceRevision":0})");
}

}  // namespace
