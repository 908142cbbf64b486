// Leads, requirements, the reviewed configuration and the inspection of picked files.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "imports/environment/validation/environment_validation.hpp"

namespace caldermoss::imports {
namespace {

using namespace environment_fixture;

// Checks the records from the first leads to the reviewed configuration and the inspection of
// files, keeping apart whether JSON can be read and whether the record read is valid. Rules are
// tested by editing a valid fixture record through expect_validity, and form by altering written
// JSON. alias_blocker() and alias() build the one kind of requirement that may share its letters
// with a configured key, which the configuration cases then combine with usable and invalid
// requirements.
SafeError alias_blocker() {
  return {types::ErrorCode::invalid_input, "Another key of these letters is configured.",
          types::NextAction::review_environment, std::string(kIgnoredCaseAlias)};
}

// `key` ignored for the configured key of the same letters.
EnvironmentRequirement alias(unsigned n, std::string key) {
  auto r = requirement(n, std::move(key));
  // An ignored alias is recognised by its state and blocker together: the configuration cases
  // refuse the same requirement once its state is changed to invalid.
  r.blocker = alias_blocker();
  r.state = RequirementState::unavailable;
  r.selected_file_ref.reset();
  return r;
}

TEST(EnvironmentRequirements, Origins) {
  const struct {
    Json value;
    bool reads;
    // Looked at only when the value reads; rows that fail to read carry false here.
    bool valid;
  } cases[] = {
      {{{"kind", "preview"}, {"previewRef", ref(1)}}, true, true},
      {{{"citationRef", ref(1)}, {"kind", "source"}}, true, true},
      {Json::array({"file", ref(1), 9007199254740991u}), true, true},
      {Json::array({"file", ref(1), 9007199254740992u}), true, false},
      {{{"kind", "file"}, {"fileRef", ref(1)}, {"line", 0u}}, true, false},
      {{{"kind", "manual"}, {"reason", std::string(500, 'r')}}, true, true},
      {{{"kind", "manual"}, {"reason", std::string(501, 'r')}}, true, false},
      {{{"kind", "manual"}, {"reason", "needed\tby the server"}}, true, true},
      {{{"kind", "manual"}, {"reason", "  "}}, true, false},
      {{{"kind", "file"}, {"fileRef", ref(1)}, {"line", -1}}, false, false},
      {{{"kind", "file"}, {"fileRef", ref(1)}, {"line", 1u}, {"reason", "x"}}, false, false},
      {{{"kind", "File"}, {"fileRef", ref(1)}, {"line", 1u}}, false, false},
      {{{"previewRef", ref(1)}}, false, false},
      {Json::array({"file", ref(1)}), false, false},
  };
  for (const auto& c : cases) {
    auto origin = read<RequirementOrigin>(c.value);
    // A mismatch ends the test at once and prints the JSON, so the failing row can be found
    // without an index.
    ASSERT_EQ(origin.has_value(), c.reads) << c.value.dump();
    if (origin) {
      EXPECT_EQ(origin->valid(), c.valid) << c.value.dump();
    }
  }
  EXPECT_EQ(written(file_origin(1)).dump(),
            R"({"kind":"file","fileRef":")" + ref(101) + R"(","line":3})");
}

// The limits are 20 origins, 20 uses and 120 characters for a use. Filling the lists with copies
// of one entry is valid, so repeats are not refused. A deferred flag may be absent or true, but
// not false.
TEST(EnvironmentRequirements, Lead) {
  expect_validity<RequirementLead>(
      lead(), {
                  {"deferred false", [](auto& l) { l.deferred = false; }, false},
                  {"deferred true", [](auto& l) { l.deferred = true; }, true},
                  {"no origin", [](auto& l) { l.origins.clear(); }, false},
                  {"20 origins", [](auto& l) { l.origins.resize(20, file_origin(1)); }, true},
                  {"21 origins", [](auto& l) { l.origins.resize(21, file_origin(1)); }, false},
                  {"20 uses", [](auto& l) { l.required_for.resize(20, "web"); }, true},
                  {"21 uses", [](auto& l) { l.required_for.resize(21, "web"); }, false},
                  {"a use of 120 characters",
                   [](auto& l) { l.required_for = {std::string(120, 'u')}; }, true},
                  {"a use of 121 characters",
                   [](auto& l) { l.required_for = {std::string(121, 'u')}; }, false},
                  {"a blank use", [](auto& l) { l.required_for = {"   "}; }, false},
                  {"a bad key", [](auto& l) { l.key = "API-KEY"; }, false},
              });
}

TEST(EnvironmentRequirements, LeadForm) {
  RequirementLead l = lead();
  const Json plain = written(l);
  // The exact text fixes the order of members. Classification and optional are written as null
  // when unknown, while the unset deferred flag and stored state do not appear.
  EXPECT_EQ(plain.dump(), R"({"requirementRef":")" + ref(201) +
                              R"(","key":"API_KEY","classification":null,"optional":null,)"
                              R"("requiredFor":["web"],"origins":[{"kind":"file","fileRef":")" +
                              ref(101) + R"(","line":3}]})");
  EXPECT_EQ(read<RequirementLead>(plain), l);
  l.stored_state = StoredKeyState::saved;
  // When set, storedState is written ahead of requirementRef, which comes first otherwise.
  EXPECT_EQ(written(l).begin().key(), "storedState");
  // Null means not known yet, so a lead that leaves either name out is refused and not read as
  // null.
  for (const char* member : {"classification", "optional"}) {
    Json missing = plain;
    missing.erase(member);
    EXPECT_FALSE(read<RequirementLead>(missing)) << member;
  }
}

TEST(EnvironmentRequirements, Requirement) {
  const Json base = written(requirement(1, "API_KEY"));
  // Both members may be null but must be present, and each is tried alone on a fresh copy of the
  // base.
  for (const char* member : {"selectedFileRef", "blocker"}) {
    Json missing = base;
    missing.erase(member);
    EXPECT_FALSE(read<EnvironmentRequirement>(missing)) << member;
    Json null = base;
    null[member] = nullptr;
    EXPECT_TRUE(read<EnvironmentRequirement>(null)) << member;
  }
  // Sets the flag and the classification together, because it is the pair that is judged: ordinary
  // and public values may be blank, but credentials, files and global authentication may not.
  const auto blank = [](Classification c) {
    return [c](EnvironmentRequirement& r) {
      r.allow_blank = true;
      r.classification = c;
    };
  };
  expect_validity<EnvironmentRequirement>(
      requirement(1, "API_KEY"),
      {
          {"blank credential", blank(Classification::credential), false},
          {"blank file", blank(Classification::file), false},
          {"blank global auth", blank(Classification::global_auth), false},
          {"blank ordinary", blank(Classification::ordinary), true},
          {"blank public", blank(Classification::public_value), true},
          {"configured blank without allowBlank",
           [](auto& r) { r.state = RequirementState::configured_blank; }, false},
          {"deferred, not optional", [](auto& r) { r.state = RequirementState::deferred; }, false},
          {"deferred, optional",
           [](auto& r) {
             // Both changes are needed. The case before this one defers the same requirement
             // without making it optional and is refused.
             r.state = RequirementState::deferred;
             r.is_optional = true;
           },
           true},
          {"blocker with a long message",
           [](auto& r) {
             // Starting from a complete blocker leaves the message of 501 characters as the part
             // that differs.
             r.blocker = alias_blocker();
             r.blocker->message = std::string(501, 'm');
           },
           false},
      });
}

// Covers the configuration's own members and how its requirements refer to its files and to one
// another. Files may share a precedence here, which an inspection refuses, but not a reference.
TEST(EnvironmentRequirements, Configuration) {
  expect_validity<EnvironmentConfiguration>(
      configuration(),
      {
          {"no proof, no files",
           [](auto& c) {
             // A proof is required as soon as there are files, so the two go together. The
             // selected files must be cleared as well, or they would point at files no longer
             // listed.
             c.snapshot_proof_ref.reset();
             c.files.clear();
             for (auto& r : c.requirements)
               r.selected_file_ref.reset();
           },
           true},
          {"no proof with files", [](auto& c) { c.snapshot_proof_ref.reset(); }, false},
          {"baseline of 64", [](auto& c) { c.baseline_sha = hex(64); }, true},
          {"baseline of 39", [](auto& c) { c.baseline_sha = hex(39); }, false},
          {"upper-case baseline", [](auto& c) { c.baseline_sha = hex(40, 'A'); }, false},
          {"reviewed with an offset", [](auto& c) { c.reviewed_at = "2025-01-31T09:30:00+00:00"; },
           false},
          {"source revision 0", [](auto& c) { c.source_revision = 0; }, false},
          {"environment revision 2^53", [](auto& c) { c.environment_revision = kMax + 1; }, false},
          {"17 files", [](auto& c) { c.files.resize(17, file(3, 2)); }, false},
          {"files sharing a precedence", [](auto& c) { c.files[1].precedence = 0; }, true},
          {"files sharing a reference", [](auto& c) { c.files[1].file_ref = ref(101); }, false},
          {"a selected file in another case",
           [](auto& c) {
             // Both spellings are valid references, but a selected file is matched by its exact
             // text. The second requirement takes the same spelling as the file, so just the first
             // one fails to match.
             c.files[0].file_ref = "0000006A-0000-4000-8000-00000000006A";
             c.requirements[0].selected_file_ref = "0000006a-0000-4000-8000-00000000006a";
             c.requirements[1].selected_file_ref = c.files[0].file_ref;
           },
           false},
          {"a selected file of none", [](auto& c) { c.requirements[0].selected_file_ref = ref(9); },
           false},
          {"one requirement twice", [](auto& c) { c.requirements[1].requirement_ref = ref(201); },
           false},
          {"one key twice, both invalid",
           [](auto& c) {
             // The same spelling twice is refused even when neither requirement is usable. The
             // next case differs in letter case alone and is accepted under the same conditions.
             c.requirements[1].key = "API_KEY";
             for (auto& r : c.requirements) {
               r.state = RequirementState::invalid;
               r.selected_file_ref.reset();
             }
           },
           false},
          {"keys of one letters, both invalid without a file",
           [](auto& c) {
             // Names that differ only in case collide when both are usable, as the case after this
             // one shows. With both invalid and no file selected they may stand side by side.
             c.requirements[1].key = "api_key";
             for (auto& r : c.requirements) {
               r.state = RequirementState::invalid;
               r.selected_file_ref.reset();
             }
           },
           true},
          {"keys of one letters, both usable", [](auto& c) { c.requirements[1].key = "api_key"; },
           false},
          {"an ignored alias of a configured key",
           [](auto& c) { c.requirements[1] = alias(2, "api_key"); }, true},
          {"two ignored aliases of one configured key",
           [](auto& c) {
             // API_KEY stays configured as the first requirement, and both aliases are ignored in
             // its favour. More than one alias is fine as long as one usable key has those
             // letters.
             c.requirements[1] = alias(2, "api_key");
             c.requirements.push_back(alias(3, "Api_Key"));
           },
           true},
          {"an ignored alias of nothing configured",
           [](auto& c) { c.requirements[1] = alias(2, "OTHER_KEY"); }, false},
          {"an ignored alias that is invalid",
           [](auto& c) {
             c.requirements[1] = alias(2, "api_key");
             // The blocker still marks it as an alias, but an alias has to stay unavailable.
             c.requirements[1].state = RequirementState::invalid;
           },
           false},
          {"an ignored alias of a key configured twice",
           [](auto& c) {
             c.requirements[1] = alias(2, "api_key");
             // API_KEY and Api_Key are now both configured with the same letters, so api_key no
             // longer has a single key that it is ignored for.
             c.requirements.push_back(requirement(3, "Api_Key"));
           },
           false},
      });
}

TEST(EnvironmentRequirements, ConfigurationReadsANullProofAndEvidenceAsValues) {
  Json value = written(configuration());
  // A nested record may be given as an array of its values too. It reads as the same proposal as
  // the object form, and leaving out the digest makes it unreadable.
  value["proposal"] = Json::array({ref(900), 2u, hex(64)});
  EXPECT_EQ(read<EnvironmentConfiguration>(value), configuration());
  value["proposal"] = Json::array({ref(900), 2u});
  EXPECT_FALSE(read<EnvironmentConfiguration>(value));
  value = written(configuration());
  // The files are still there, so valid() would refuse this record. Reading succeeds all the same,
  // because it checks form and leaves the link between proof and files to valid().
  value["snapshotProofRef"] = nullptr;
  EXPECT_TRUE(read<EnvironmentConfiguration>(value));
  value.erase("snapshotProofRef");
  EXPECT_FALSE(read<EnvironmentConfiguration>(value));
}

TEST(EnvironmentRequirements, Inspection) {
  // Makes the given number of entries while cycling through a smaller set of names. With 8000 and
  // 500, KEY_0 to KEY_499 each occur 16 times, which lets the limit on entries be tested apart
  // from the limit on names.
  const auto keys = [](std::size_t entries, std::size_t names) {
    return [entries, names](EnvironmentInspection& i) {
      i.keys.clear();
      for (std::size_t n = 0; n < entries; ++n)
        i.keys.push_back({fmt::format("KEY_{}", n % names), ref(101), 1, Classification::credential,
                          RequirementState::found, Comparison::absent});
    };
  };
  // 8001 entries of 500 names pass only the limit of 8000 entries, and 501 entries of 501 names
  // pass only the limit of 500 names. Keys and issues must point at a listed file.
  expect_validity<EnvironmentInspection>(
      inspection(),
      {
          {"files sharing a precedence", [](auto& i) { i.files[1].precedence = 0; }, false},
          {"8000 entries of 500 names", keys(8000, 500), true},
          {"8001 entries", keys(8001, 500), false},
          {"501 names", keys(501, 501), false},
          {"a key at line 0", [](auto& i) { i.keys[0].line = 0; }, false},
          {"a key at line 2^53", [](auto& i) { i.keys[0].line = kMax + 1; }, false},
          {"a key of no file", [](auto& i) { i.keys[0].file_ref = ref(9); }, false},
          {"an issue of no file", [](auto& i) { i.errors[0].file_ref = ref(9); }, false},
          {"an issue with a bad name", [](auto& i) { i.errors[0].key = "1X"; }, false},
          {"501 issues", [](auto& i) { i.errors.resize(501, i.errors[0]); }, false},
          {"nothing at all",
           [](auto& i) {
             // All three lists are emptied together, since a key or issue left behind would point
             // at a file that is gone.
             i.files.clear();
             i.keys.clear();
             i.errors.clear();
           },
           true},
          {"revision 0", [](auto& i) { i.revision = 0; }, false},
          {"a short digest", [](auto& i) { i.selection_digest = hex(63); }, false},
      });
  Json null_member = written(inspection());
  // A null proof is refused in an inspection, although a configuration reads one.
  null_member["snapshotProofRef"] = nullptr;
  EXPECT_FALSE(read<EnvironmentInspection>(null_member));
  EXPECT_EQ(read<EnvironmentInspection>(written(inspection())), inspection());
}

}  // namespace
}  // namespace caldermoss::imports
