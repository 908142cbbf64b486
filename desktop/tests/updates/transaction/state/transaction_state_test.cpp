/*
 * Pins down the transaction record: its JSON form, which JSON it accepts, which records are valid
 * at each stage, and which environment may download over an existing record. Most tests are tables
 * that start from a valid fixture record or predecessor, apply one change and compare the result.
 * Reading and validating are separate steps: read_record judges members and their types, while
 * validate judges values, stage rules and agreement with the catalog origins. A record can
 * therefore read back well and still be refused by validate. A predecessor is validated against
 * the record that holds it, and its failure becomes the record's failure.
 */
#include "updates/transaction/state/transaction_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transaction_fixture.hpp"

namespace caldermoss::updates::transaction_state {
namespace {

namespace fx = transaction_fixture;
using Stage = TransactionStage;

std::string text_of(const TransactionRecord& record) {
  return *json::write(to_json(record));
}

// Returns the top-level keys in the order of the text. That relies on json::Value keeping
// insertion order; with sorted keys the order checks below would fail, since schemaVersion is
// expected ahead of id.
std::vector<std::string> keys_of(const std::string& text) {
  const json::Value value = json::Value::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items())
    keys.push_back(key);
  return keys;
}

// One row of the validation table: a fixture record of the given stage, one change to it, and the
// result validate should then give.
struct Mutation {
  const char* name;
  Stage stage;
  std::function<void(TransactionRecord&)> change;
  std::expected<void, UpdateError> expected;
};

// A default-constructed expected<void> holds success, so results can be compared directly with
// either constant.
const std::expected<void, UpdateError> kValid{};
const std::expected<void, UpdateError> kInvalid = std::unexpected(UpdateError::transaction_invalid);

TEST(TransactionRecord, EveryStageOfTheFixtureIsValidAndReadsBack) {
  for (Stage stage : {Stage::staging, Stage::ready, Stage::installing, Stage::activated,
                      Stage::healthy, Stage::failed}) {
    TransactionRecord record = fx::record(stage);
    // Added at every stage to show that a predecessor is allowed throughout, and to send its
    // nested members through the round trip as well.
    record.predecessor = fx::predecessor();
    EXPECT_EQ(record.validate(fx::kOrigins), kValid) << named_enum::to_string(stage);
    auto read = read_record(to_json(record));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, record);
  }
}

TEST(TransactionRecord, IsWrittenCompactInItsMemberOrder) {
  TransactionRecord record = fx::record(Stage::installing);
  const std::string text = text_of(record);
  // Searching the whole text means that no string value in this record may hold a blank either.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{"schemaVersion", "id", "revision", "binding", "reference",
                                      "predecessor", "stage", "candidate", "activation",
                                      "settlement", "retired", "failureCode"}));
  // Empty members such as predecessor are written as null and not left out, which is what the
  // reader demands of them.
  EXPECT_NE(text.find(R"("predecessor":null,"stage":"installing",)"), std::string::npos);
  EXPECT_NE(text.find(R"("activation":null,"settlement":{"nativePid":4242,"sidecarGeneration":3,)"
                      R"("attempt":1},"retired":null,"failureCode":null})"),
            std::string::npos);

  // The two optional members appear only when they say something, in their places.
  record = fx::record(Stage::activated);
  // With both members set the record has 14 keys instead of 12: retainedTransport follows
  // predecessor, and downloadedRepair follows candidate.
  record.retained_transport = fx::predecessor();
  record.downloaded_repair = true;
  EXPECT_EQ(keys_of(text_of(record)),
            (std::vector<std::string>{"schemaVersion", "id", "revision", "binding", "reference",
                                      "predecessor", "retainedTransport", "stage", "candidate",
                                      "downloadedRepair", "activation", "settlement", "retired",
                                      "failureCode"}));
}

TEST(TransactionRecord, ReadsOnlyItsOwnMembers) {
  // A ready record serves as the base, and each row edits its JSON directly, which allows shapes
  // that to_json would not produce.
  const json::Value valid = to_json(fx::record(Stage::ready));
  const struct {
    const char* name;
    std::function<void(json::Value&)> change;
    // Says whether read_record accepts the JSON, not whether the record would be valid.
    bool reads;
  } cases[] = {
      {"an extra member", [](json::Value& v) { v["note"] = "x"; }, false},
      {"no candidate", [](json::Value& v) { v.erase("candidate"); }, false},
      {"no predecessor", [](json::Value& v) { v.erase("predecessor"); }, false},
      {"no failure code", [](json::Value& v) { v.erase("failureCode"); }, false},
      {"an unknown stage", [](json::Value& v) { v["stage"] = "Ready"; }, false},
      {"a float revision", [](json::Value& v) { v["revision"] = 1.5; }, false},
      {"a negative pid",
       [](json::Value& v) {
         // Accepted because -1 fits the member's type. It also places a settlement on a ready
         // record, which shows that stage rules play no part in reading.
         v["settlement"] = {{"nativePid", -1}, {"sidecarGeneration", 0u}, {"attempt", 1u}};
       },
       true},
      {"a pid beyond 32 bits",
       [](json::Value& v) {
         // 1ull << 31 is 2147483648, one more than a signed 32-bit integer can hold, so it has to
         // be refused and not wrapped to a negative pid.
         v["settlement"] = {{"nativePid", 1ull << 31}, {"sidecarGeneration", 0u}, {"attempt", 1u}};
       },
       false},
      {"a null downloadedRepair", [](json::Value& v) { v["downloadedRepair"] = nullptr; }, false},
      {"a null retainedTransport", [](json::Value& v) { v["retainedTransport"] = nullptr; }, true},
      {"an unknown member in the binding", [](json::Value& v) { v["binding"]["extra"] = 1; },
       false},
  };
  for (const auto& c : cases) {
    // Each row works on its own copy, so changes do not pile up.
    json::Value value = valid;
    c.change(value);
    auto read = read_record(value);
    EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().message);
  }

  // Absent optional members read as their empty values.
  auto read = read_record(valid);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->retained_transport);
  EXPECT_FALSE(read->downloaded_repair);

  // Records differing only in what is left out when false are still different.
  TransactionRecord repaired = *read;
  // Guards the comparison itself: if it skipped this member, the round-trip checks could not
  // notice its loss.
  repaired.downloaded_repair = true;
  EXPECT_NE(repaired, *read);
}

TEST(TransactionRecord, ValidationHoldsEveryRule) {
  // Full length with a single upper-case digit at index 10, so neither the length nor the first
  // character gives the fault away.
  const auto upper_id = [] {
    std::string id = fx::hex('a');
    id[10] = 'A';
    return id;
  }();
  // Rows come in pairs around a limit where there is one: revision 2^53-1, which is
  // 9007199254740991, passes and 2^53 fails, because larger integers are no longer all exact in a
  // double. The same goes for keys of 260 and 261 characters. Keys of one or two dots are refused
  // while three dots pass, so dots as such are not banned. For generation 0 the binding and the
  // reference change together; otherwise their disagreement alone would explain the refusal.
  const Mutation cases[] = {
      {"schema 2", Stage::staging, [](auto& r) { r.schema_version = 2; }, kInvalid},
      {"id of 63", Stage::staging, [](auto& r) { r.id = fx::hex('a', 63); }, kInvalid},
      {"upper-case id", Stage::staging, [&](auto& r) { r.id = upper_id; }, kInvalid},
      {"revision 0", Stage::staging, [](auto& r) { r.revision = 0; }, kInvalid},
      {"revision 2^53", Stage::staging, [](auto& r) { r.revision = 1ull << 53; }, kInvalid},
      {"revision 2^53-1", Stage::staging, [](auto& r) { r.revision = (1ull << 53) - 1; }, kValid},
      {"channel Stable", Stage::staging, [](auto& r) { r.binding.channel = "Stable"; }, kInvalid},
      {"channel with a blank", Stage::staging, [](auto& r) { r.binding.channel = "stable "; },
       kInvalid},
      {"generation 0", Stage::staging,
       [](auto& r) { r.binding.generation = r.reference.generation = 0; }, kInvalid},
      {"upper-case updater digest", Stage::staging,
       [](auto& r) { r.binding.updater_sha256 = fx::hex('F'); }, kInvalid},
      {"reference of another generation", Stage::staging,
       [](auto& r) { r.reference.generation = 8; }, kInvalid},
      {"reference of another digest", Stage::staging,
       [](auto& r) { r.reference.sha256 = fx::hex('9'); }, kInvalid},
      {"url with a trailing slash", Stage::staging, [](auto& r) { r.reference.url += "/"; },
       kInvalid},
      {"url naming another generation", Stage::staging,
       [](auto& r) {
         // The URL is well formed but names generation 8 while the binding and the reference keep
         // theirs, so the number inside the URL has to be compared too.
         r.reference.url = transaction_predecessor::catalog_url(fx::kOrigins.staging, 8);
       },
       kInvalid},
      {"production origin for a staging binding", Stage::staging,
       [](auto& r) {
         // Keeps the generation at 7, which leaves the origin as the one thing wrong for a staging
         // binding.
         r.reference.url = transaction_predecessor::catalog_url(fx::kOrigins.production, 7);
       },
       kInvalid},
      {"another target", Stage::staging,
       [](auto& r) { r.binding.app_target = catalog_contracts::AppTarget::darwin_aarch64; },
       kInvalid},
      {"a two-part version", Stage::staging, [](auto& r) { r.binding.app_version = "1.5"; },
       kInvalid},
      {"staging with a candidate", Stage::ready, [](auto& r) { r.stage = Stage::staging; }, kValid},
      {"ready without a candidate", Stage::ready, [](auto& r) { r.candidate.reset(); }, kInvalid},
      {"candidate for another runtime key", Stage::ready,
       [](auto& r) { r.candidate->key = "1.4.2-b2"; }, kInvalid},
      {"installed candidate", Stage::ready,
       [](auto& r) {
         // The kind changes and the key stays, so a ready record may point at a runtime that is
         // installed and not staged.
         r.candidate->kind = runtime::update_runtime::RuntimeCandidateKind::installed;
       },
       kValid},
      {"installing without owner or code", Stage::installing, [](auto& r) { r.settlement.reset(); },
       kInvalid},
      {"installing without owner, to recover", Stage::installing,
       [](auto& r) {
         r.settlement.reset();
         // This code makes up for the missing settlement. Of the three rows on this rule,
         // installing with neither is refused, installing with this code passes, and a settlement
         // together with a different code is refused.
         r.failure_code = "UPDATE_INSTALLER_RECOVERY_REQUIRED";
       },
       kValid},
      {"installing with owner and another code", Stage::installing,
       [](auto& r) { r.failure_code = "UPDATE_HEALTH_FAILED"; }, kInvalid},
      {"pid 0", Stage::installing, [](auto& r) { r.settlement->native_pid = 0; }, kInvalid},
      {"sidecar generation 0", Stage::installing,
       [](auto& r) { r.settlement->sidecar_generation = 0; }, kValid},
      {"sidecar generation 2^53", Stage::installing,
       [](auto& r) { r.settlement->sidecar_generation = 1ull << 53; }, kInvalid},
      {"attempt 0", Stage::installing, [](auto& r) { r.settlement->attempt = 0; }, kInvalid},
      {"activated without activation", Stage::activated, [](auto& r) { r.activation.reset(); },
       kInvalid},
      {"previous key of 260", Stage::activated,
       [](auto& r) { r.activation->previous_key = std::string(260, 'k'); }, kValid},
      {"previous key of 261", Stage::activated,
       [](auto& r) { r.activation->previous_key = std::string(261, 'k'); }, kInvalid},
      {"previous key .", Stage::activated, [](auto& r) { r.activation->previous_key = "."; },
       kInvalid},
      {"replacement key ..", Stage::activated,
       [](auto& r) { r.activation->replacement_key = ".."; }, kInvalid},
      {"previous key ...", Stage::activated, [](auto& r) { r.activation->previous_key = "..."; },
       kValid},
      {"key with a blank", Stage::activated, [](auto& r) { r.activation->previous_key = "1.4 b1"; },
       kInvalid},
      {"key with a slash", Stage::activated, [](auto& r) { r.activation->replacement_key = "a/b"; },
       kInvalid},
      {"activation of another key", Stage::activated,
       [](auto& r) { r.activation->active_key = "1.4.1-b1"; }, kInvalid},
      {"healthy without retired", Stage::healthy, [](auto& r) { r.retired.reset(); }, kInvalid},
      {"healthy not yet retired", Stage::healthy, [](auto& r) { r.retired = false; }, kValid},
      {"activated with retired", Stage::activated, [](auto& r) { r.retired = true; }, kInvalid},
      {"failed without code", Stage::failed, [](auto& r) { r.failure_code.reset(); }, kInvalid},
      {"failed with a lower-case code", Stage::failed,
       [](auto& r) { r.failure_code = "update_cancelled"; }, kInvalid},
      {"failed with a runtime code", Stage::failed,
       [](auto& r) { r.failure_code = "RUNTIME_IO_FAILED"; }, kInvalid},
      {"failed with anything else set", Stage::healthy,
       [](auto& r) {
         // The candidate, activation and retired flag of the healthy record stay in place, so a
         // failed record may keep what earlier stages left behind.
         r.stage = Stage::failed;
         // Needed for the row to pass, since a failed record without a code is refused.
         r.failure_code = "UPDATE_HEALTH_FAILED";
       },
       kValid},
      {"ready with a failure code", Stage::ready,
       [](auto& r) { r.failure_code = "UPDATE_CANCELLED"; }, kInvalid},
      {"retained transport and predecessor", Stage::activated,
       [](auto& r) { r.predecessor = r.retained_transport = fx::predecessor(); }, kInvalid},
      {"retained transport when activated", Stage::activated,
       [](auto& r) { r.retained_transport = fx::predecessor(); }, kValid},
      {"retained transport when ready", Stage::ready,
       [](auto& r) { r.retained_transport = fx::predecessor(); }, kInvalid},
  };
  for (const auto& c : cases) {
    // A fresh record per row keeps the changes apart, and EXPECT lets the remaining rows run after
    // a mismatch.
    TransactionRecord record = fx::record(c.stage);
    c.change(record);
    EXPECT_EQ(record.validate(fx::kOrigins), c.expected) << c.name;
  }
}

TEST(Predecessor, ValidationAgainstItsRecord) {
  const auto record = fx::record(Stage::ready);
  const struct {
    const char* name;
    // Takes the holder as well as the predecessor, because several rules compare the two and some
    // rows have to move the holder.
    std::function<void(Predecessor&, TransactionRecord&)> change;
    std::expected<void, UpdateError> expected;
  } cases[] = {
      {"as built", [](auto&, auto&) {}, kValid},
      {"channel beta", [](auto& p, auto&) { p.binding.channel = "beta"; }, kInvalid},
      {"generation 0", [](auto& p, auto&) { p.binding.generation = p.reference.generation = 0; },
       kInvalid},
      {"generation 2^53",
       [](auto& p, auto&) {
         // The binding, the reference and the URL all move to the same number, so they still agree
         // and the range limit is what refuses the row.
         p.binding.generation = p.reference.generation = 1ull << 53;
         p.reference.url = transaction_predecessor::catalog_url(fx::kOrigins.staging, 1ull << 53);
       },
       kInvalid},
      {"upper-case id", [](auto& p, auto&) { p.id = fx::hex('B'); }, kInvalid},
      {"the record's own id", [](auto& p, auto& r) { p.id = r.id; }, kInvalid},
      {"the same version", [](auto& p, auto&) { p.binding.app_version = "1.5.0"; }, kInvalid},
      {"a newer version", [](auto& p, auto&) { p.binding.app_version = "1.10.0"; }, kInvalid},
      {"an older version by number, not by text",
       [](auto& p, auto& r) {
         // As text "1.9.0" sorts after "1.10.0", because 9 is greater than 1; as numbers 9 is less
         // than 10. The row passes only if versions are compared by number.
         p.binding.app_version = "1.9.0";
         r.binding.app_version = "1.10.0";
       },
       kValid},
      {"reference url of production",
       [](auto& p, auto&) {
         // Environment and generation stay as built, so the origin alone contradicts the binding.
         p.reference.url = transaction_predecessor::catalog_url(fx::kOrigins.production, 6);
       },
       kInvalid},
      {"staging before a production record",
       [](auto&, auto& r) { r.binding.environment = catalog_contracts::Environment::production; },
       kValid},
      {"production before a staging record",
       [](auto& p, auto&) {
         // The environment and the URL change together and agree with each other. The refusal
         // therefore comes from the order of environments: staging may precede production, but not
         // the reverse.
         p.binding.environment = catalog_contracts::Environment::production;
         p.reference.url = transaction_predecessor::catalog_url(fx::kOrigins.production, 6);
       },
       kInvalid},
      {"repair locator",
       [](auto& p, auto&) {
         // The locator names a stage of its own, different from the predecessor's id, together
         // with the runtime to be found there.
         p.repair_only = {fx::hex('9'), fx::runtime("1.4.1")};
       },
       kValid},
      {"repair locator at its own stage",
       [](auto& p, auto&) {
         // The runtime is the same as in the accepted row; pointing back at the predecessor's own
         // id is what makes it invalid.
         p.repair_only = {p.id, fx::runtime("1.4.1")};
       },
       kInvalid},
      {"repair locator for a broken runtime",
       [](auto& p, auto&) {
         // The two-part version makes the runtime malformed, so the locator's runtime is validated
         // along with its id.
         p.repair_only = {fx::hex('9'), fx::runtime("1.4")};
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    Predecessor predecessor = fx::predecessor();
    TransactionRecord holder = record;
    c.change(predecessor, holder);
    // Only the holder's id and binding are passed, so a row may change the holder's version
    // without keeping the holder's own reference in step.
    EXPECT_EQ(predecessor.validate(holder.id, holder.binding, fx::kOrigins), c.expected) << c.name;
  }
  // A predecessor that fails its own check fails the record with the same code.
  TransactionRecord holder = record;
  // 1.6.0 is newer than the holder's 1.5.0, which breaks the rule that a predecessor has to be
  // older.
  holder.predecessor = fx::predecessor("1.6.0");
  EXPECT_EQ(holder.validate(fx::kOrigins), kInvalid);
}

TEST(TransactionRecord, ActivatedInstallationNeedsTheSameApplication) {
  const auto activated = fx::record(Stage::activated);
  const auto installed = activated.requirement();
  auto other = installed;
  // The build id is the only difference, so an equal application version is not enough for a
  // match.
  other.runtime.build_id = "b2";
  EXPECT_TRUE(activated.activated_installation(installed));
  EXPECT_FALSE(activated.activated_installation(other));
  EXPECT_FALSE(activated.activated_installation(std::nullopt));
  // The requirement matches here too; the healthy stage alone makes the answer false.
  EXPECT_FALSE(fx::record(Stage::healthy).activated_installation(installed));
}

TEST(TransactionRecord, DownloadEnvironment) {
  using catalog_contracts::AppTarget;
  using catalog_contracts::Environment;
  const auto mismatch = std::unexpected(UpdateError::requirement_mismatch);
  // Builds a record from the fixture's default staging binding and lets a row swap its target.
  const auto staged = [](Stage stage, AppTarget target = catalog_contracts::kRunningTarget) {
    auto r = fx::record(stage);
    r.binding.app_target = target;
    return r;
  };
  const auto own = fx::record(Stage::healthy).requirement();
  // Three forms of what the build carries: a requirement that matches the record, none at all, and
  // one that could not be read. The version is the same in all three, so they differ only in the
  // requirement.
  const BuiltIn this_build{std::optional(own), own.app_version};
  const BuiltIn bare_build{std::optional<AppRuntimeRequirement>{}, own.app_version};
  // Rows that pass with this value show that the built-in requirement was not consulted, because
  // reading it would have surfaced storage_failed.
  const BuiltIn broken_build{std::unexpected(UpdateError::storage_failed), own.app_version};
  const struct {
    const char* name;
    TransactionRecord record;
    Environment environment;
    // What counts as proof depends on the stage: an activated record is matched against this
    // installed requirement, a healthy one against built_in. That is why the activated row without
    // an installed requirement fails even with this_build, and the healthy row without one passes.
    std::optional<AppRuntimeRequirement> installed;
    BuiltIn built_in;
    // An unreadable packaged requirement keeps its own error, storage_failed, and is not folded
    // into requirement_mismatch.
    std::expected<void, UpdateError> expected;
  } cases[] = {
      {"same environment", staged(Stage::ready), Environment::staging, std::nullopt, broken_build,
       kValid},
      {"activated staging build running", staged(Stage::activated), Environment::production, own,
       broken_build, kValid},
      {"activated, another application running", staged(Stage::activated), Environment::production,
       std::nullopt, this_build, mismatch},
      {"healthy staging build of this version", staged(Stage::healthy), Environment::production,
       std::nullopt, this_build, kValid},
      {"healthy, packaged without a requirement", staged(Stage::healthy), Environment::production,
       std::nullopt, bare_build, mismatch},
      {"healthy, packaged requirement unreadable", staged(Stage::healthy), Environment::production,
       std::nullopt, broken_build, std::unexpected(UpdateError::storage_failed)},
      {"healthy of another version", staged(Stage::healthy), Environment::production, std::nullopt,
       BuiltIn{std::optional(own), "1.6.0"}, mismatch},
      {"ready staging build", staged(Stage::ready), Environment::production, own, this_build,
       mismatch},
      {"another target, activated", staged(Stage::activated, AppTarget::darwin_x86_64),
       Environment::production, own, this_build, mismatch},
      {"another target, healthy", staged(Stage::healthy, AppTarget::darwin_x86_64),
       Environment::production, own, this_build, mismatch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_download_environment(c.record, c.environment, c.installed, c.built_in),
              c.expected)
        << c.name;

  // A production record never lets a staging download through.
  auto production = fx::record(Stage::healthy, fx::binding("1.5.0", Environment::production));
  // The record is healthy and this_build is passed, the combination that lets a staging record
  // through to production, yet the opposite direction is refused.
  EXPECT_EQ(check_download_environment(production, Environment::staging, own, this_build),
            mismatch);
}

}  // namespace
}  // namespace caldermoss::updates::transaction_state
