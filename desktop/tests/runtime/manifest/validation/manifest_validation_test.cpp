/*
 * Runs the manifest rules over copies of one sample manifest and compares the code of the first
 * rule that fails. Most tests are tables that pair an edit with the expected code, "" standing for
 * a pass. Some cases break two rules at once, so the order of the checks is pinned down as well as
 * their results. The remaining tests vary the application version against a range and parse
 * version numbers directly.
 */
#include "runtime/manifest/validation/manifest_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"

namespace caldermoss::runtime::manifest_validation {
namespace {

namespace fixture = caldermoss::runtime_manifest_fixture;
using contracts::RuntimeBundleManifest;
using contracts::RuntimeComponent;
using contracts::RuntimeFile;

// Dumps the fixture to text, then parses and reads it, so a case starts from what the manifest
// reader yields and not from a struct filled in by hand.
RuntimeBundleManifest sample() {
  auto document = contracts::parse_manifest_document(fixture::sample_manifest().dump());
  EXPECT_TRUE(document);
  auto m = contracts::read_manifest_record(*document);
  EXPECT_TRUE(m) << m.error().message;
  return *m;
}

// Picks the component by position. The "requires itself" case also relies on its id being
// "artifact-python". The reference points into m.components and ends when that vector is replaced
// or grows.
RuntimeComponent& python(RuntimeBundleManifest& m) {
  return m.components[0];
}
// The cases below rely on this second file being a symbolic link in the sample, since they change
// only its path, target, digest or executable flag.
RuntimeFile& link(RuntimeBundleManifest& m) {
  return python(m).files[1];
}

// The code of the first failing rule, or "" when the manifest passes.
std::string outcome(const RuntimeBundleManifest& m, std::string_view app = fixture::kAppVersion) {
  auto result = validate_manifest(m, app);
  return result ? std::string() : std::string(result.error().code());
}

// One table row: `change` edits the manifest in place, and `name` is printed when the outcome
// differs.
struct Case {
  const char* name;
  std::function<void(RuntimeBundleManifest&)> change;
  const char* code;  // "" for a manifest that passes
};

// The codes are written out as text, so a change to the strings themselves also fails these tests.
constexpr const char* kInvalid = "RUNTIME_MANIFEST_INVALID";
constexpr const char* kPath = "RUNTIME_PATH_INVALID";
constexpr const char* kOutdated = "RUNTIME_BUNDLE_OUTDATED";
constexpr const char* kTarget = "RUNTIME_TARGET_MISMATCH";
constexpr const char* kApp = "RUNTIME_APP_VERSION_INCOMPATIBLE";

// Applies each change to a fresh sample and compares the first failing rule's code.
void expect_outcomes(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // A new sample for each row keeps one edit from leaking into the next.
    auto m = sample();
    c.change(m);
    EXPECT_EQ(outcome(m), c.code) << c.name;
  }
}

// Copies the chosen components in the given order. An index may be repeated, so {0, 0} gives two
// equal components. The copies go to a separate vector because m.components is still being read.
void keep_only(RuntimeBundleManifest& m, std::initializer_list<std::size_t> indices) {
  std::vector<RuntimeComponent> kept;
  for (auto i : indices)
    kept.push_back(m.components[i]);
  m.components = std::move(kept);
}

TEST(RuntimeManifestRules, FirstFailingRuleDecidesTheCode) {
  const Case cases[] = {
      {"the sample", [](auto&) {}, ""},
      {"kind", [](auto& m) { m.kind = "caldermoss_runtime_bundle_manifest "; }, kInvalid},
      {"schema version", [](auto& m) { m.schema_version = 2; }, kInvalid},
      {"algorithm", [](auto& m) { m.signature.algorithm = "Ed25519"; }, kInvalid},
      {"pre-release bundle version", [](auto& m) { m.bundle_version = "1.2.3-rc.1"; }, ""},
      {"build metadata", [](auto& m) { m.bundle_version = "1.2.3+build.7"; }, kInvalid},
      {"leading v", [](auto& m) { m.bundle_version = "v1.2.3"; }, kInvalid},
      {"two numbers", [](auto& m) { m.bundle_version = "1.2"; }, kInvalid},
      {"final line break", [](auto& m) { m.bundle_version = "1.2.3\n"; }, kInvalid},
      {"empty suffix", [](auto& m) { m.bundle_version = "1.2.3-"; }, kInvalid},
      {"python 3.12", [](auto& m) { m.runtime.python_version = "3.12"; }, kInvalid},
      {"python with suffix", [](auto& m) { m.runtime.python_version = "3.12.4-1"; }, kInvalid},
      {"node with suffix", [](auto& m) { m.runtime.node_version = "22.3.0-rc"; }, kInvalid},
      {"build id of 128 bytes", [](auto& m) { m.build.id = std::string(128, 'b'); }, ""},
      {"build id of 129 bytes", [](auto& m) { m.build.id = std::string(129, 'b'); }, kInvalid},
      {"empty build id", [](auto& m) { m.build.id.clear(); }, kInvalid},
      {"zero epoch", [](auto& m) { m.build.source_date_epoch = 0; }, kInvalid},
      {"os in other case", [](auto& m) { m.target.os = "Linux"; }, kTarget},
      {"other arch", [](auto& m) { m.target.arch = "x86_64"; }, kTarget},
      {"macOS values are not this build's",
       [](auto& m) {
         m.target = {"macos", "arm64"};
       },
       kTarget},
      {"target before later rules",
       [](auto& m) {
         // An empty component list alone gives kOutdated, so kTarget here shows that the target is
         // checked first.
         m.target.arch = "arm64";
         m.components.clear();
       },
       kTarget},
      {"unparsable minimum", [](auto& m) { m.app_compatibility.minimum = "1.4"; }, kInvalid},
      {"app below the range", [](auto& m) { m.app_compatibility.minimum = "1.5.1"; }, kApp},
      {"app at the exclusive end", [](auto& m) { m.app_compatibility.maximum_exclusive = "1.5.0"; },
       kApp},
      {"empty range",
       [](auto& m) {
         // No version satisfies 1.5.0 <= v < 1.5.0. The empty range is reported as an incompatible
         // application and not as a malformed manifest.
         m.app_compatibility = {"1.5.0", "1.5.0"};
       },
       kApp},
      {"two known components",
       [](auto& m) {
         // Known, distinct components that are fewer than the full eight mean an outdated bundle,
         // not an invalid one.
         keep_only(m, {0, 7});
       },
       kOutdated},
      {"no components", [](auto& m) { m.components.clear(); }, kOutdated},
      {"one component twice",
       [](auto& m) {
         // This list is also shorter than eight, but the repeated id makes it invalid before it
         // can count as outdated.
         keep_only(m, {0, 0});
       },
       kInvalid},
      {"a ninth component",
       [](auto& m) {
         // The copy gets an id of its own, which keeps this case apart from the repeated ids above
         // and below.
         m.components.push_back(m.components[0]);
         m.components.back().id = "extra";
       },
       kInvalid},
      {"eight with one repeated", [](auto& m) { m.components[1] = m.components[0]; }, kInvalid},
      {"unknown id in a subset",
       [](auto& m) {
         // A short list of known ids would be outdated; the unknown id turns the result into
         // kInvalid.
         keep_only(m, {0});
         m.components[0].id = "artifact-ruby";
       },
       kInvalid},
      {"same file path in two components",
       [](auto& m) { m.components[1].files[0].path = python(m).files[0].path; }, kInvalid},
      {"same path written differently",
       [](auto& m) { m.components[1].files[0].path = "./" + python(m).files[0].path; }, ""},
      {"archive digest", [](auto& m) { m.archive.sha256.pop_back(); }, kInvalid},
      {"sbom digest", [](auto& m) { m.sbom.sha256 += "0"; }, kInvalid},
      {"licence digest", [](auto& m) { m.licenses.sha256[5] = 'g'; }, kInvalid},
      {"upper-case digests",
       [](auto& m) {
         // Hex digits of either case are accepted, in the manifest's own digests and in those of
         // files.
         m.archive.sha256 = std::string(64, 'F');
         python(m).files[0].sha256 = std::string(64, 'E');
       },
       ""},
      {"hidden archive name", [](auto& m) { m.archive.file_name = ".runtime.tar.gz"; }, kPath},
      {"archive in a directory", [](auto& m) { m.archive.file_name = "dir/runtime.tar.gz"; },
       kPath},
      {"empty sbom path", [](auto& m) { m.sbom.path.clear(); }, kPath},
      {"licence name of 256 bytes", [](auto& m) { m.licenses.path = std::string(256, 'l'); },
       kPath},
      {"licence name of 255 bytes", [](auto& m) { m.licenses.path = std::string(255, 'l'); }, ""},
      {"digest rule before name rule",
       [](auto& m) {
         // The archive name alone would give kPath. The empty licence digest wins, so that digest
         // is checked before the archive name.
         m.archive.file_name = "../x";
         m.licenses.sha256.clear();
       },
       kInvalid},
  };
  expect_outcomes(cases);
}

// The code depends on the member as well as on the fault: "../x" gives kPath as a file path but
// kInvalid as an entry point path.
TEST(RuntimeManifestRules, ComponentRules) {
  const Case cases[] = {
      {"absolute root", [](auto& m) { python(m).root = "/opt"; }, kPath},
      {"escaping root", [](auto& m) { python(m).root = "components/../.."; }, kPath},
      {"blank display name", [](auto& m) { python(m).display_name = " \t\u00a0\u3000"; }, kInvalid},
      {"no files", [](auto& m) { python(m).files.clear(); }, kInvalid},
      {"no entry points", [](auto& m) { python(m).entrypoints.clear(); }, kInvalid},
      {"no licence ids", [](auto& m) { python(m).license_ids.clear(); }, kInvalid},
      {"requires itself", [](auto& m) { python(m).requires_components = {"artifact-python"}; },
       kInvalid},
      {"requires an unknown component",
       [](auto& m) { python(m).requires_components = {"left-pad"}; }, kInvalid},
      {"requires another twice",
       [](auto& m) {
         // Repeated requirements are tolerated, unlike repeated entry point ids in one component.
         python(m).requires_components = {"data-science", "data-science"};
       },
       ""},
      {"repeated entry point id",
       [](auto& m) { python(m).entrypoints.push_back(python(m).entrypoints[0]); }, kInvalid},
      {"entry point id shared across components",
       [](auto& m) { m.components[1].entrypoints[0].id = python(m).entrypoints[0].id; }, ""},
      {"entry point kind in other case", [](auto& m) { python(m).entrypoints[0].kind = "Python"; },
       kInvalid},
      {"escaping entry point", [](auto& m) { python(m).entrypoints[0].path = "../x"; }, kInvalid},
      {"escaping file", [](auto& m) { python(m).files[0].path = "../x"; }, kPath},
      {"absolute file", [](auto& m) { python(m).files[0].path = "/x"; }, kPath},
      {"file digest", [](auto& m) { python(m).files[0].sha256 = std::string(63, 'a'); }, kInvalid},
      {"link digest", [](auto& m) { link(m).sha256 = ""; }, kInvalid},
      {"unknown file kind", [](auto& m) { python(m).files[0].kind = "directory"; }, kInvalid},
      {"regular file with a target", [](auto& m) { python(m).files[0].target = "x"; }, kInvalid},
      {"link climbing one level",
       [](auto& m) {
         // The target is resolved from the link's own directory: "bin/x" with "../lib/x" leads to
         // "lib/x", still inside the root.
         link(m).path = "bin/x";
         link(m).target = "../lib/x";
       },
       ""},
      {"link climbing out",
       [](auto& m) {
         // From "bin", the first ".." reaches the root and the second leaves it.
         link(m).path = "bin/x";
         link(m).target = "../../x";
       },
       kInvalid},
      {"link with empty target", [](auto& m) { link(m).target = ""; }, kInvalid},
      {"link without target", [](auto& m) { link(m).target = std::nullopt; }, kInvalid},
      {"executable link", [](auto& m) { link(m).executable = true; }, kInvalid},
      {"root rule before file rules",
       [](auto& m) {
         // The empty file list alone gives kInvalid, so kPath shows that the root is checked
         // first.
         python(m).root = "/opt";
         python(m).files.clear();
       },
       kPath},
  };
  expect_outcomes(cases);
}

TEST(RuntimeManifestRules, ApplicationVersionAgainstTheRange) {
  struct AppCase {
    const char* app;
    const char* minimum;
    const char* code;
  };
  // Suffixes play no part in the comparison: "1.4.0-rc.2" satisfies a minimum of "1.4.0", although
  // semantic versioning ranks it lower. A plus sign before a number is read as part of it, so
  // "+1.+4.0" means 1.4.0. A version with two numbers is invalid on either side.
  const AppCase cases[] = {
      {"1.4.0", "1.4.0", ""},     {"1.99.5", "1.4.0", ""},     {"1.3.9", "1.4.0", kApp},
      {"2.0.0", "1.4.0", kApp},   {"1.4.0", "1.4.0-beta", ""}, {"1.4.0", "+1.+4.0", ""},
      {"1.4.0", "1.4", kInvalid}, {"1.4", "1.4.0", kInvalid},  {"1.4.0-rc.2", "1.4.0", ""},
  };
  for (const auto& c : cases) {
    auto m = sample();
    // The end is fixed and exclusive, so 1.99.5 is inside the range and 2.0.0 is not.
    m.app_compatibility = {c.minimum, "2.0.0"};
    EXPECT_EQ(outcome(m, c.app), c.code) << c.app << " against " << c.minimum;
  }
}

TEST(RuntimeManifestRules, VersionNumbers) {
  EXPECT_EQ(parse_version("1.2.3"), (Version{1, 2, 3}));
  // Leading zeros are dropped, and the text after the hyphen may hold further dots and hyphens
  // without counting as numbers.
  EXPECT_EQ(parse_version("+4.05.6-anything.at-all"), (Version{4, 5, 6}));
  // This is the largest 64-bit value. One more, in the list below, is refused instead of wrapping
  // round to 0.
  EXPECT_EQ(parse_version("18446744073709551615.0.0"), (Version{UINT64_MAX, 0, 0}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "1..3", "1.2.+", "1.2.-3", "1.2.3 ", "a.b.c",
                          "18446744073709551616.0.0", "1.2.++3", "1.2.3+build"}) {
    auto parsed = parse_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), error::codes::manifest_invalid) << bad;
  }
  // Members are compared as numbers from left to right. As text, "1.10.0" would sort before
  // "1.2.3".
  EXPECT_LT((Version{1, 9, 9}), (Version{2, 0, 0}));
  EXPECT_LT((Version{1, 2, 3}), (Version{1, 10, 0}));
}

}  // namespace
}  // namespace caldermoss::runtime::manifest_validation
