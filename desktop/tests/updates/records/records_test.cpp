// The records other update parts store and show: their JSON forms and their own rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "updates/catalog/catalog.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"
#include "updates/discovery/check/discovery_check.hpp"
#include "updates/state/update_state.hpp"

namespace caldermoss::updates {
namespace {

using catalog::ReleaseBinding;
using discovery_check::Selection;
using update_state::ReleaseSummary;
using update_state::RuntimeReuse;
using update_state::UpdatePhase;
using update_state::UpdateSnapshot;

// Made of lowercase hex digits in the lengths of a SHA-256 digest and a Git commit id, because a
// selection checks both the length and the letters.
const std::string kCatalog(64, 'c');
const std::string kCommit(40, 'a');

// The one package the tests below vary. Its other digests use u, m and r, which are not hex digits
// but make each one easy to find in the expected text; reading a binding back accepts them.
ReleaseBinding binding() {
  ReleaseBinding b;
  b.environment = catalog_contracts::Environment::production;
  b.channel = "stable";
  b.generation = 7;
  b.catalog_sha256 = kCatalog;
  b.app_version = "1.4.0";
  b.source_commit = kCommit;
  b.updater_sha256 = std::string(64, 'u');
  // Filled by position: target, version, build id, manifest digest, archive digest, compressed
  // bytes, installed bytes. The sizes 300 and 900 return in the summary sums further down.
  b.runtime = {"linux-x64", "2.0.1", "b17", std::string(64, 'm'), std::string(64, 'r'), 300, 900};
  return b;
}

// The dump is compact and keeps member order, so comparing text checks the order as well as the
// values.
std::string text(const json::Value& v) {
  return v.dump();
}

TEST(ReleaseBindingRecord, WritesItsMembersInOrderAndReadsThemBackStrictly) {
  const auto written = catalog::to_json(binding());
  // The appTarget member is written although binding() never sets it.
  EXPECT_EQ(text(written),
            R"({"environment":"production","channel":"stable","generation":7,"catalogSha256":")" +
                kCatalog + R"(","appVersion":"1.4.0","sourceCommit":")" + kCommit +
                R"(","appTarget":"linux-x86_64","updaterSha256":")" + std::string(64, 'u') +
                R"(","runtime":{"target":"linux-x64","version":"2.0.1","buildId":"b17",)"
                R"("manifestSha256":")" +
                std::string(64, 'm') + R"(","archiveSha256":")" + std::string(64, 'r') +
                R"(","compressedBytes":300,"installedBytes":900}})");
  EXPECT_EQ(catalog::read_binding(written).value(), binding());

  auto extra = written;
  // The extra key sits in the nested object, so strict reading has to reach the runtime as well as
  // the top level.
  extra["runtime"]["note"] = "x";
  EXPECT_FALSE(catalog::read_binding(extra));
  auto missing = written;
  missing.erase("updaterSha256");
  EXPECT_FALSE(catalog::read_binding(missing));
  auto unknown_target = written;
  unknown_target["appTarget"] = "linux-arm64";
  EXPECT_FALSE(catalog::read_binding(unknown_target));
}

TEST(ReleaseBindingRecord, SamePackageIgnoresOnlyTheCatalogThatPublishedIt) {
  auto republished = binding();
  // Generation and catalog digest say which catalog published the package, so changing both keeps
  // it the same package while the bindings as a whole compare unequal.
  republished.generation = 8;
  republished.catalog_sha256 = std::string(64, 'd');
  EXPECT_TRUE(ReleaseBinding::same_package(binding(), republished));
  EXPECT_NE(binding(), republished);

  auto other_updater = binding();
  other_updater.updater_sha256 = std::string(64, 'v');
  EXPECT_FALSE(ReleaseBinding::same_package(binding(), other_updater));
  auto other_runtime = binding();
  // One byte of difference in the installed size is enough to make it another package.
  other_runtime.runtime.installed_bytes = 901;
  EXPECT_FALSE(ReleaseBinding::same_package(binding(), other_runtime));
}

TEST(FloorAndReference, JsonFormsKeepTheirOrder) {
  const catalog::CatalogFloor floor{5, kCatalog};
  EXPECT_EQ(text(catalog::to_json(floor)),
            R"({"generation":5,"envelopeSha256":")" + kCatalog + R"("})");
  EXPECT_EQ(catalog::read_floor(catalog::to_json(floor)).value(), floor);

  const catalog_contracts::CatalogReference reference{
      1, 6, "https://u.test/catalogs/6/catalog.json", kCatalog};
  const auto written = catalog_contracts::to_json(reference);
  EXPECT_EQ(text(written), R"({"schemaVersion":1,"generation":6,)"
                           R"("url":"https://u.test/catalogs/6/catalog.json","sha256":")" +
                               kCatalog + R"("})");
  EXPECT_EQ(catalog_contracts::read_catalog_reference(written).value(), reference);
  auto wide = written;
  // The first value that does not fit in eight bits. It must be refused and not cut down to a
  // smaller number.
  wide["schemaVersion"] = 256;
  EXPECT_FALSE(catalog_contracts::read_catalog_reference(wide));
}

TEST(ClockReading, RefusesAClockBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(catalog::unix_seconds(system_clock::time_point{} - std::chrono::seconds(1)).error(),
            error::UpdateError::expired);
  // Parts of a second are dropped, so 2500 milliseconds read as 2 seconds and are not rounded up
  // to 3.
  EXPECT_EQ(
      catalog::unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(2500)).value(),
      2u);
}

TEST(VersionRule, ThreeNumbersCompareAsNumbers) {
  // Each entry breaks the form of three plain decimal numbers or their range: a sign, a suffix, an
  // empty part, a leading zero, or a part of 2^53. The last one is small in value but is written
  // with leading zeros.
  const char* refused[] = {"1.04.0",
                           "1.4",
                           "1.4.0.1",
                           "1..0",
                           "1.4.0-beta",
                           "+1.4.0",
                           "1.a.0",
                           "",
                           "9007199254740992.0.0",
                           "1.0.000000000000000000000000000000000000000000000000000000000001"};
  for (const char* v : refused)
    EXPECT_EQ(catalog_validation::version(v).error(), error::UpdateError::version_rejected) << v;
  // A lone zero is allowed; the leading zero rule concerns longer numbers.
  EXPECT_EQ(catalog_validation::version("0.0.0").value(), (catalog_validation::Version{0, 0, 0}));
  // 2^53 - 1 is the largest part accepted, one below the refused value in the list above.
  EXPECT_TRUE(catalog_validation::version("9007199254740991.0.1"));
  // Compared as text, 1.10.0 would sort before 1.9.0 and 10.0.0 before 9.0.0.
  EXPECT_LT(catalog_validation::version("1.9.0").value(),
            catalog_validation::version("1.10.0").value());
  EXPECT_LT(catalog_validation::version("9.0.0").value(),
            catalog_validation::version("10.0.0").value());
  EXPECT_EQ(
      catalog_validation::version(std::string(30, '1') + "." + std::string(31, '1') + ".1").error(),
      error::UpdateError::version_rejected)
      << "65 characters";
}

TEST(SelectionRecord, ValidityAndWhatItPermits) {
  struct Case {
    Selection selection;
    bool valid;
  };
  // Version and source commit come together or not at all, and a catalog digest may only be added
  // to that pair. Hex digits must be lowercase, and a digest one character short is refused.
  const Case cases[] = {
      {{}, true},
      {{"1.4.0", kCommit, std::nullopt}, true},
      {{"1.4.0", kCommit, kCatalog}, true},
      {{std::nullopt, std::nullopt, kCatalog}, false},
      {{std::nullopt, kCommit, std::nullopt}, false},
      {{"1.4.0", std::nullopt, kCatalog}, false},
      {{"1.04.0", kCommit, kCatalog}, false},
      {{"1.4.0", std::string(40, 'A'), kCatalog}, false},
      {{"1.4.0", kCommit, std::string(63, 'c')}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.selection.valid(), c.valid) << text(discovery_check::to_json(c.selection));

  EXPECT_TRUE((Selection{"1.4.0", kCommit, kCatalog}).permits(binding()));
  // Valid as a selection, yet it permits nothing: without a catalog digest there is no exact
  // catalog to compare the binding with.
  EXPECT_FALSE((Selection{"1.4.0", kCommit, std::nullopt}).permits(binding()));
  EXPECT_FALSE((Selection{"1.4.1", kCommit, kCatalog}).permits(binding()));
  // Version and commit match here, so the catalog digest alone decides.
  EXPECT_FALSE((Selection{"1.4.0", kCommit, std::string(64, 'd')}).permits(binding()));
}

TEST(SelectionRecord, JsonReadsMissingAsNullAndRefusesOthers) {
  const Selection pinned{"1.4.0", kCommit, std::nullopt};
  EXPECT_EQ(text(discovery_check::to_json(pinned)),
            R"({"version":"1.4.0","source":")" + kCommit + R"(","catalog":null})");
  // The catalog member is left out of the text and reads as null, giving the same selection as the
  // one that writes it out. An unknown member or a version that is not a string is refused below.
  EXPECT_EQ(discovery_check::read_selection(
                json::Value::parse(R"({"version":"1.4.0","source":")" + kCommit + R"("})"))
                .value(),
            pinned);
  EXPECT_FALSE(discovery_check::read_selection(json::Value::parse(R"({"version":null,"x":1})")));
  EXPECT_FALSE(discovery_check::read_selection(json::Value::parse(R"({"version":1})")));
}

TEST(ReleaseSummaryRecord, CountsTheToolsUnlessTheRuntimeIsReused) {
  // The 20 bytes are downloaded along with the runtime: 300 + 20 = 320 for the tools, and with 100
  // for the app the total is 420. An undecided reuse counts the tools in full and is written as
  // null.
  const auto undecided = ReleaseSummary::from_release(binding(), 100, 20, RuntimeReuse::undecided);
  ASSERT_TRUE(undecided);
  EXPECT_EQ(text(update_state::to_json(*undecided)),
            R"({"id":")" + kCatalog +
                R"(","version":"1.4.0","appBytes":100,"toolsDownloadBytes":320,)"
                R"("toolsInstalledBytes":900,"totalBytes":420,"runtimeReused":null})");

  const auto reused = ReleaseSummary::from_release(binding(), 100, 20, RuntimeReuse::reused);
  ASSERT_TRUE(reused);
  // A reused runtime needs no tools download, neither the 300 nor the 20 bytes, so the total is
  // the app's 100. The installed size is still reported because the tools still take up that
  // space.
  EXPECT_EQ(reused->tools_download_bytes, 0u);
  EXPECT_EQ(reused->total_bytes, 100u);
  EXPECT_EQ(reused->tools_installed_bytes, 900u);
  EXPECT_EQ(reused->runtime_reused, true);
  EXPECT_EQ(
      ReleaseSummary::from_release(binding(), 100, 20, RuntimeReuse::not_reused)->runtime_reused,
      false);

  constexpr std::uint64_t kMax = 9007199254740991ull;
  // The total would be 2^53 - 1 + 320 and pass the limit. With a reused runtime nothing is added,
  // so the total equals the limit and is accepted.
  EXPECT_EQ(ReleaseSummary::from_release(binding(), kMax, 20, RuntimeReuse::undecided).error(),
            error::UpdateError::artifact_invalid);
  EXPECT_TRUE(ReleaseSummary::from_release(binding(), kMax, 20, RuntimeReuse::reused));
  auto huge = binding();
  // All 64 bits are set, so adding 20 would wrap round to 19 and give a harmless looking total.
  // The sum therefore has to be checked before it overflows.
  huge.runtime.compressed_bytes = ~std::uint64_t{0};
  EXPECT_EQ(ReleaseSummary::from_release(huge, 1, 20, RuntimeReuse::not_reused).error(),
            error::UpdateError::artifact_invalid);
}

TEST(SnapshotRecord, IdleSnapshotWritesEveryMember) {
  // A default snapshot needs just the current version to be valid. The optional members are
  // written as null and not left out, so the reader finds the same keys each time.
  UpdateSnapshot idle;
  idle.current_version = "1.3.9";
  EXPECT_TRUE(idle.valid());
  EXPECT_EQ(text(update_state::to_json(idle)),
            R"({"schemaVersion":1,"stateRevision":0,"currentVersion":"1.3.9","discovery":null,)"
            R"("phase":"idle","lastCheckedAt":null,"operationId":null,"cancelRequested":false,)"
            R"("release":null,"progress":null,"failureCode":null})");

  UpdateSnapshot failed = idle;
  failed.phase = UpdatePhase::failed;
  failed.failure_code = error::UpdateError::transfer_failed;
  // The first member is the digest of the discovery document, which the JSON shows as id.
  failed.discovery = discovery_check::Summary{
      kCatalog, discovery_check::Comparison::newer, "1.4.0", 5000, true, false};
  EXPECT_EQ(text(update_state::to_json(failed)["discovery"]),
            R"({"id":")" + kCatalog +
                R"(","comparison":"newer","version":"1.4.0","installerBytes":5000,)"
                R"("automatic":true,"notesAvailable":false})");
  EXPECT_EQ(update_state::to_json(failed)["failureCode"], "UPDATE_TRANSFER_FAILED");
}

TEST(SnapshotRecord, InvariantsThePageReliesOn) {
  // Built with 320 bytes of tools counted, which the last case of this test depends on.
  const auto release = *ReleaseSummary::from_release(binding(), 100, 20, RuntimeReuse::undecided);
  UpdateSnapshot ready;
  ready.current_version = "1.3.9";
  ready.phase = UpdatePhase::ready;
  ready.release = release;
  ready.operation_id = std::string(64, 'f');
  // Proves the starting point valid, so each refusal below comes from what its own copy changes.
  EXPECT_TRUE(ready.valid());

  auto no_operation = ready;
  no_operation.operation_id.reset();
  EXPECT_FALSE(no_operation.valid());
  auto available = ready;
  available.phase = UpdatePhase::available;
  available.release.reset();
  EXPECT_FALSE(available.valid());
  auto overrun = ready;
  // Eleven done out of ten: progress may not pass its total.
  overrun.progress = update_state::UpdateProgress{11, 10};
  EXPECT_FALSE(overrun.valid());
  auto reused_but_counted = ready;
  // Claims a reused runtime while the 320 download bytes are still counted; from_release gives 0
  // for them when the runtime is reused.
  reused_but_counted.release->runtime_reused = true;
  EXPECT_FALSE(reused_but_counted.valid());
}

}  // namespace
}  // namespace caldermoss::updates
