/*
 * Checks an activation receipt at three stages: built from a launch manifest, written to and
 * parsed from JSON, and resolved against a version directory on disk. The first tests work on
 * in-memory values, while the LaunchMaterial fixture lays out a fresh version tree in a temporary
 * directory for its tests. Refusals are matched by error code, because the stage decides the code:
 * a climbing path is active_receipt_invalid when the receipt is built but path_invalid when it is
 * resolved. The catalog check is passed in as a callback, so the tests choose its verdict.
 */
#include "runtime/activation/receipt/activation_receipt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::activation_receipt {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using runtime_manifest_fixture::component;
using runtime_tree_fixture::launch_manifest;
using runtime_tree_fixture::launch_manifest_document;
using runtime_tree_fixture::make_version_tree;
using runtime_tree_fixture::read_manifest;
using test_support::TempDir;
using test_support::write_file;

// The result is dereferenced without a check, so the unmodified fixture manifest must be accepted
// by from_manifest. Passing no previous key is what later makes previousVersionKey null in the
// JSON test.
RuntimeActivationReceipt sample_receipt() {
  return *RuntimeActivationReceipt::from_manifest(launch_manifest(), std::nullopt);
}

// An empty return value of expected<void> means success, so with this callback a failed resolution
// comes from the receipt's own path checks and not from the catalog.
CatalogCheck accept_catalog() {
  return
      [](const fs::path&, const fs::path&,
         const contracts::RuntimeTarget&) -> std::expected<void, RuntimeSetupError> { return {}; };
}

TEST(SafeKey, AllowsOnlyShortPlainNames) {
  struct Case {
    std::string key;
    bool safe;
  };
  // The length limit sits between 180 and 181 characters. Dots are fine inside a key, as in 1.4.1,
  // but not at its start. The last row is a letter outside ASCII, written as its two UTF-8 bytes.
  const Case cases[] = {
      {"a", true},
      {"1.4.1-abc_DEF", true},
      {std::string(180, 'k'), true},
      {std::string(181, 'k'), false},
      {"", false},
      {".hidden", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_key(c.key), c.safe) << c.key;
}

TEST(FromManifest, CopiesTheLaunchEntryPointsAndEnvironment) {
  const auto manifest = launch_manifest();
  auto receipt = RuntimeActivationReceipt::from_manifest(manifest, "1.4.1-old");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->schema_version, 2);
  EXPECT_EQ(receipt->version_key, "1.4.2-build-20260101");
  EXPECT_EQ(receipt->previous_version_key, "1.4.1-old");
  EXPECT_EQ(receipt->target, manifest.target);
  EXPECT_EQ(receipt->app_compatibility, manifest.app_compatibility);
  // These paths are spelled out instead of being read from the manifest, so the test also fixes
  // which component supplies each entry point: gh, for example, has to come from source-control.
  EXPECT_EQ(receipt->launch.python_entrypoint, "components/artifact-python/bin/artifact-python");
  EXPECT_EQ(receipt->launch.node_entrypoint, "components/slides-node/bin/slides-node");
  EXPECT_EQ(receipt->launch.gh_entrypoint, "components/source-control/bin/gh");
  EXPECT_EQ(receipt->launch.path_entries, manifest.environment.path_entries);
  EXPECT_EQ(receipt->launch.cache_roots, manifest.environment.cache_roots);
}

TEST(FromManifest, RefusesManifestsWithoutUsableLaunchData) {
  struct Case {
    const char* name;
    // Edits the JSON document in place before it is read as a manifest.
    std::function<void(json::Value&)> change;
    RuntimeSetupError code;
  };
  const Case cases[] = {
      {"no slides-node",
       [](json::Value& m) {
         // The loop stops right after erase, because erasing invalidates the iterator it would go
         // on to advance.
         auto& list = m["components"];
         for (auto it = list.begin(); it != list.end(); ++it) {
           if ((*it)["id"] == "slides-node") {
             list.erase(it);
             break;
           }
         }
       },
       codes::entrypoint_missing},
      {"git without gh",
       [](json::Value& m) { component(m, "source-control")["entrypoints"].erase(1); },
       codes::entrypoint_missing},
      {"empty entry points",
       [](json::Value& m) {
         // The component stays listed but offers nothing to launch, which is expected to give the
         // same code as removing a component outright.
         component(m, "artifact-python")["entrypoints"] = json::Value::array();
       },
       codes::entrypoint_missing},
      {"path entry climbs out",
       [](json::Value& m) { m["environment"]["pathEntries"][0] = "../bin"; },
       codes::active_receipt_invalid},
      {"absolute entry point",
       [](json::Value& m) {
         // The entry point is present here, so the code is not entrypoint_missing: a path that
         // exists in the manifest but cannot go into a receipt is active_receipt_invalid.
         component(m, "slides-node")["entrypoints"][0]["path"] = "/usr/bin/node";
       },
       codes::active_receipt_invalid},
      {"unsafe version key", [](json::Value& m) { m["build"]["id"] = "a/b"; },
       codes::manifest_invalid},
  };
  for (const auto& c : cases) {
    // Each row starts from a new document, so one row's damage cannot cause the next row's
    // refusal.
    json::Value document = launch_manifest_document();
    c.change(document);
    auto receipt = RuntimeActivationReceipt::from_manifest(read_manifest(document), std::nullopt);
    ASSERT_FALSE(receipt) << c.name;
    EXPECT_EQ(receipt.error(), c.code) << c.name;
  }
  // A leading "./" is harmless and must stay accepted; the refusals above are for climbing and
  // absolute paths, not for every path with a dot component.
  json::Value dotted = launch_manifest_document();
  dotted["environment"]["pathEntries"][0] = "./components/artifact-python/bin";
  EXPECT_TRUE(RuntimeActivationReceipt::from_manifest(read_manifest(dotted), std::nullopt));
}

TEST(ReceiptJson, WritesAnAbsentPreviousKeyAsNullAndReadsItBack) {
  const auto receipt = sample_receipt();
  const json::Value written = to_json(receipt);
  EXPECT_TRUE(written.at("previousVersionKey").is_null());
  // Collecting the names in iteration order pins the order in which members are written, which a
  // comparison of two JSON objects might not show.
  std::vector<std::string> order;
  for (const auto& [name, value] : written.items())
    order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"schemaVersion", "bundleVersion", "buildId",
                                             "versionKey", "previousVersionKey", "target",
                                             "appCompatibility", "launch"}));
  // The indented form is parsed here and the compact form below, so both layouts have to be
  // readable.
  auto read = StoredActivationReceipt::parse(written.dump(2));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->form, StoredActivationReceipt{receipt}.form);

  json::Value without_git = written;
  // Leaving the member out altogether must read as an absent git entry point and not as a
  // malformed receipt. Resolution is where its absence is refused.
  without_git["launch"].erase("gitEntrypoint");
  auto partial = StoredActivationReceipt::parse(without_git.dump());
  ASSERT_TRUE(partial && partial->current());
  EXPECT_EQ(partial->current()->launch.git_entrypoint, std::nullopt);
}

TEST(StoredActivationReceipt, ParsesBothSchemaVersions) {
  const json::Value current = to_json(sample_receipt());
  // Takes a copy of the current receipt for each edit, so the rows below stay independent of one
  // another.
  const auto with = [&](std::function<void(json::Value&)> change) {
    json::Value v = current;
    change(v);
    return v.dump();
  };
  // Bundle version 1.4.1 and build abc do not match the key 1.4.1-abd. Schema 1 accepts this, and
  // the table holds the same three values under schema 2, where they are refused.
  const std::string legacy_mismatched =
      R"({"schemaVersion":1,"bundleVersion":"1.4.1","buildId":"abc","versionKey":"1.4.1-abd"})";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    // Set only on accepted rows of schema 1; refused rows never reach the check that uses it.
    bool legacy = false;
  };
  // In the repeated-member row the first key, ../x, could not pass as a version key, so acceptance
  // shows that the later value k is the one kept. The schema rows cover text, fractions, negatives
  // and absence, since a loose number conversion could turn "2" or 2.5 into a supported version.
  const Case cases[] = {
      {"current", current.dump(), true},
      {"legacy without previous", legacy_mismatched, true, true},
      {"legacy with previous",
       R"({"schemaVersion":1,"bundleVersion":"1","buildId":"b","versionKey":"k","previousVersionKey":"p"})",
       true, true},
      {"repeated member keeps the later",
       R"({"schemaVersion":1,"bundleVersion":"1","buildId":"b","versionKey":"../x","versionKey":"k"})",
       true, true},
      {"current with mismatched key", with([](json::Value& v) {
         // Each of the three values is well formed by itself, so only comparing the key with the
         // version and build can refuse this receipt.
         v["bundleVersion"] = "1.4.1";
         v["buildId"] = "abc";
         v["versionKey"] = "1.4.1-abd";
       }),
       false},
      {"legacy with unsafe key",
       R"({"schemaVersion":1,"bundleVersion":"1","buildId":"b","versionKey":".k"})", false},
      {"legacy with empty build",
       R"({"schemaVersion":1,"bundleVersion":"1","buildId":"","versionKey":"k"})", false},
      {"legacy with an extra member",
       R"({"schemaVersion":1,"bundleVersion":"1","buildId":"b","versionKey":"k","x":1})", false},
      {"schema 3", with([](json::Value& v) { v["schemaVersion"] = 3; }), false},
      {"schema as text", with([](json::Value& v) { v["schemaVersion"] = "2"; }), false},
      {"schema 2.5", with([](json::Value& v) { v["schemaVersion"] = 2.5; }), false},
      {"schema -1", with([](json::Value& v) { v["schemaVersion"] = -1; }), false},
      {"schema missing", with([](json::Value& v) { v.erase("schemaVersion"); }), false},
      {"extra member in launch", with([](json::Value& v) { v["launch"]["extra"] = "x"; }), false},
      {"extra member in target", with([](json::Value& v) { v["target"]["libc"] = "gnu"; }), false},
      {"unsafe previous key", with([](json::Value& v) { v["previousVersionKey"] = "a/b"; }), false},
      {"absolute cache root", with([](json::Value& v) { v["launch"]["cacheRoots"][0] = "/tmp"; }),
       false},
      {"not an object", "[2]", false},
      {"not JSON", "{\"schemaVersion\":2", false},
  };
  for (const auto& c : cases) {
    auto read = StoredActivationReceipt::parse(c.text);
    // This has to be an ASSERT: the lines below read either the error or the value, and the wrong
    // one must not be touched.
    ASSERT_EQ(read.has_value(), c.accepted) << c.name;
    if (!read) {
      EXPECT_EQ(read.error(), codes::active_receipt_invalid) << c.name;
      continue;
    }
    // current() gives null for a schema 1 receipt, so a null pointer is expected exactly on the
    // rows marked legacy.
    EXPECT_EQ(read->current() == nullptr, c.legacy) << c.name;
  }
  auto legacy = StoredActivationReceipt::parse(legacy_mismatched);
  // Both keys can be read without knowing the schema, even where current() is null.
  EXPECT_EQ(legacy->version_key(), "1.4.1-abd");
  EXPECT_EQ(legacy->previous_version_key(), std::nullopt);
}

// Gives each test its own receipt and a matching version tree. Tests then alter either the receipt
// or the tree, and resolve() uses the receipt as it stands at the time of the call.
class LaunchMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    receipt = sample_receipt();
    // The receipt must be filled first, since its key names the directory and the tree is built
    // from it.
    version = dir.path() / "versions" / receipt.version_key;
    make_version_tree(version, receipt);
  }
  std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError> resolve(
      const fs::path& at) const {
    return receipt.resolve_launch_material(at, accept_catalog());
  }

  TempDir dir;
  RuntimeActivationReceipt receipt;
  fs::path version;
};

TEST_F(LaunchMaterial, ResolvesCanonicalPathsAndCreatesOwnerOnlyCaches) {
  receipt.launch.cache_roots = {"cache/pip"};
  // Stays empty unless the callback runs, so the later comparison also proves that the catalog
  // check was called.
  fs::path checked_catalog;
  auto material = receipt.resolve_launch_material(
      version,
      [&](const fs::path& root, const fs::path& catalog,
          const contracts::RuntimeTarget& t) -> std::expected<void, RuntimeSetupError> {
        EXPECT_EQ(root, fs::canonical(version));
        EXPECT_EQ(t, receipt.target);
        checked_catalog = catalog;
        return {};
      });
  ASSERT_TRUE(material) << material.error().code();
  // The temporary directory may itself be reached through a link, so expected paths are built from
  // the canonical root.
  const fs::path root = fs::canonical(version);
  EXPECT_EQ(material->root, root);
  EXPECT_EQ(material->python, root / receipt.launch.python_entrypoint);
  EXPECT_EQ(material->gh, root / *receipt.launch.gh_entrypoint);
  EXPECT_EQ(material->path_entries, std::vector<fs::path>{root / "components/artifact-python/bin"});
  EXPECT_EQ(material->task_tool_catalog, root / kTaskToolCatalogPath);
  EXPECT_EQ(checked_catalog, material->task_tool_catalog);
  EXPECT_EQ(material->python_bootstrap, root / kPythonBootstrapPath);
  EXPECT_EQ(material->cache_roots, std::vector<fs::path>{root / "cache/pip"});
  EXPECT_FALSE(material->repair_occurred);
  struct stat st {};
  ASSERT_EQ(::stat((root / "cache/pip").c_str(), &st), 0);
  // The mask drops the file type bits. What remains, 0700, gives the owner full access and nobody
  // else any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second resolution finds the caches and gives the same material.
  EXPECT_EQ(*resolve(version), *material);
}

TEST_F(LaunchMaterial, EntryPointLinksMustStayInsideTheVersion) {
  const fs::path python = version / receipt.launch.python_entrypoint;
  const fs::path real = version / "components/artifact-python/bin/python3.12";
  // The real file moves aside and a link takes its old name, so the receipt's path still exists
  // but now leads elsewhere within the same directory.
  fs::rename(python, real);
  fs::create_symlink("python3.12", python);
  auto material = resolve(version);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->python, fs::canonical(real));
  // A link that names its target by a path from outside the version still lands inside it.
  fs::remove(python);
  fs::create_symlink(fs::absolute(real), python);
  material = resolve(version);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->python, fs::canonical(real));

  // The target really exists, so the refusal can only be about where it lies. A dangling link,
  // tried next, is reported as a missing entry point instead.
  write_file(dir / "outside", "x");
  fs::remove(python);
  fs::create_symlink(dir / "outside", python);
  EXPECT_EQ(resolve(version).error(), codes::path_invalid);

  fs::remove(python);
  fs::create_symlink("gone", python);
  EXPECT_EQ(resolve(version).error(), codes::entrypoint_missing);
}

TEST_F(LaunchMaterial, RefusesAVersionDirectoryReachedThroughALink) {
  // The alias leads to a complete, valid tree, which leaves the link itself as the only reason to
  // refuse it.
  fs::create_symlink(version, dir / "alias");
  EXPECT_EQ(resolve(dir / "alias").error(), codes::path_invalid);
  EXPECT_EQ(resolve(dir / "missing").error(), codes::entrypoint_missing);
}

TEST_F(LaunchMaterial, RefusesPathsOfTheWrongKind) {
  struct Case {
    const char* name;
    // Receives both the receipt and its version directory, so a row can damage either one.
    std::function<void(RuntimeActivationReceipt&, const fs::path&)> change;
    RuntimeSetupError code;
  };
  const Case cases[] = {
      {"path entry is a file",
       [](RuntimeActivationReceipt& r, const fs::path&) {
         r.launch.path_entries = {r.launch.python_entrypoint};
       },
       codes::entrypoint_missing},
      {"entry point is a directory",
       [](RuntimeActivationReceipt& r, const fs::path&) {
         r.launch.node_entrypoint = "components";
       },
       codes::entrypoint_missing},
      {"climbing entry point",
       [](RuntimeActivationReceipt& r, const fs::path&) {
         // The first ".." returns to the version directory and the second leaves it, so the path
         // ends beside the version. The row creates nothing there, yet the expected code is
         // path_invalid, not entrypoint_missing.
         r.launch.chromium_entrypoint = "components/../../outside";
       },
       codes::path_invalid},
      {"no git entry point",
       [](RuntimeActivationReceipt& r, const fs::path&) { r.launch.git_entrypoint.reset(); },
       codes::entrypoint_missing},
      {"catalog missing",
       [](RuntimeActivationReceipt&, const fs::path& v) {
         fs::remove(v / fs::path(kTaskToolCatalogPath));
       },
       codes::entrypoint_missing},
      {"bootstrap missing",
       [](RuntimeActivationReceipt&, const fs::path& v) {
         fs::remove(v / fs::path(kPythonBootstrapPath));
       },
       codes::entrypoint_missing},
      {"cache root through a file",
       [](RuntimeActivationReceipt& r, const fs::path& v) {
         r.launch.cache_roots = {"cache/pip"};
         write_file(v / "cache", "x");
       },
       codes::path_invalid},
      {"cache root through a link",
       [](RuntimeActivationReceipt& r, const fs::path& v) {
         r.launch.cache_roots = {"cache/pip"};
         // The link stays inside the version and is still refused. Cache roots are stricter here
         // than entry points, whose links may lead to another place in the tree.
         fs::create_symlink("components", v / "cache");
       },
       codes::path_invalid},
  };
  for (const auto& c : cases) {
    // The rows delete and replace files, so each gets its own tree instead of sharing the
    // fixture's.
    TempDir case_dir;
    auto r = sample_receipt();
    const fs::path v = case_dir.path() / r.version_key;
    make_version_tree(v, r);
    c.change(r, v);
    auto material = r.resolve_launch_material(v, accept_catalog());
    ASSERT_FALSE(material) << c.name;
    EXPECT_EQ(material.error(), c.code) << c.name;
  }
}

TEST_F(LaunchMaterial, FailsBeforeCreatingCachesAndPassesTheCatalogVerdictOn) {
  fs::remove(version / receipt.launch.python_entrypoint);
  EXPECT_EQ(resolve(version).error(), codes::entrypoint_missing);
  // The missing entry point must be noticed before caches are made; otherwise a failed resolution
  // would leave new directories behind.
  EXPECT_FALSE(fs::exists(version / "cache"));

  // The Python entry point is still missing at this point, so the expected code also fixes an
  // order: the catalog's refusal is reported ahead of the missing file.
  auto refused = receipt.resolve_launch_material(
      version,
      [](const fs::path&, const fs::path&,
         const contracts::RuntimeTarget&) -> std::expected<void, RuntimeSetupError> {
        return std::unexpected(codes::task_tool_catalog_invalid);
      });
  EXPECT_EQ(refused.error(), codes::task_tool_catalog_invalid);
}

}  // namespace
}  // namespace caldermoss::runtime::activation_receipt
