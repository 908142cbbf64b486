/*
 * Checks runtime bundles from end to end: the embedded one is installed and its tools are run, and
 * runtime_bundle_tool is launched as a child process to build bundles from small generated trees.
 * Both halves rely on install, which verifies a manifest, extracts its archive and checks the
 * resulting tree, throwing at the first step that fails. The tool tests start from a good tree and
 * description in a temporary directory, vary them, and judge the exit status, the messages and the
 * files left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "json/strict_json.hpp"
#include "process/process.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/archive/archive.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/validation/manifest_validation.hpp"
#include "runtime/task_tool_catalog/task_tool_catalog.hpp"
#include "test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldermoss;
using namespace caldermoss::runtime;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr std::string_view kCatalogPath =
    "native-artifact-media/share/caldermoss/task-tool-catalog.json";

const fs::path kTool = fs::path(CALDERMOSS_BIN_DIR) / "runtime_bundle_tool";
const fs::path kDevKey =
    fs::path(CALDERMOSS_SOURCE_DIR) / "testing/fixtures/runtime/dev-runtime-signing.key.pem";

// Runs a program to its end and captures both output streams. A failure to run it throws, while a
// non-zero exit status comes back in the result for the caller to judge.
process::RunResult run(const fs::path& program, std::vector<std::string> args) {
  process::LaunchOptions options;
  options.executable = program;
  // By convention the first argument is the program itself; the caller's arguments follow it.
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The child is given PATH and nothing else, so variables set for the test runner are not passed
  // on here.
  options.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  auto result = process::run(std::move(options), {.time_limit = std::chrono::seconds(60)});
  if (!result)
    throw std::runtime_error(result.error().message);
  return std::move(*result);
}

// Reads the bundle in `dir` as the installer does, extracts it below `temp` and checks the
// installed tree; returns the installed root.
fs::path install(const fs::path& dir, const fs::path& temp, manifest::VerifiedManifest& out) {
  // The manifest has to come first: the archive's file name is read from it, and extraction and
  // the final check both work against it.
  auto verified =
      manifest::read_verified_manifest_file(dir / "runtime.manifest.json", CALDERMOSS_APP_VERSION);
  if (!verified)
    throw std::runtime_error(std::string(verified.error().code()));
  // A default-constructed token has no stop state and can never report a stop. With no deadline
  // given either, extraction and checking run until they succeed or fail.
  const std::stop_token cancelled;
  const fs::path root = temp / "installed";
  auto extracted =
      archive::extract_runtime_archive_until(dir / verified->manifest.archive.file_name, root,
                                             verified->manifest, cancelled, std::nullopt);
  if (!extracted)
    throw std::runtime_error(std::string(extracted.error().code()));
  auto intact = integrity::verify_installed(root, verified->manifest, cancelled,
                                            async_runtime::Deadline::never());
  if (!intact)
    throw std::runtime_error(std::string(intact.error().code()));
  // Moved last because the steps above still read verified->manifest. If one of them throws, the
  // caller's out keeps its old value.
  out = std::move(*verified);
  return root;
}

// ---- the bundle the build embeds ----

TEST(EmbeddedBundle, InstallsAndItsCatalogPasses) {
  const fs::path dir =
      fs::path(CALDERMOSS_BIN_DIR) / "../share/caldermoss/runtime-bundles/embedded";
  TempDir temp;
  manifest::VerifiedManifest verified;
  const fs::path root = fs::canonical(install(dir, temp.path(), verified));

  std::vector<std::string> ids;
  for (const auto& component : verified.manifest.components)
    ids.push_back(component.id);
  // Whole vectors are compared, so the order counts, and an extra or repeated component fails as
  // well as a missing one.
  EXPECT_EQ(ids, (std::vector<std::string>(std::begin(manifest_validation::kRequiredComponents),
                                           std::end(manifest_validation::kRequiredComponents))));
  EXPECT_TRUE(task_tool_catalog::validate_task_tool_catalog(
      root, root / kCatalogPath, verified.manifest.target.os, verified.manifest.target.arch));

  // Both documents are read from the bundle directory, beside the manifest, and not from the
  // installed tree.
  for (const auto* document : {&verified.manifest.sbom, &verified.manifest.licenses}) {
    SCOPED_TRACE(document->path);
    EXPECT_EQ(digest::sha256_hex(read_file(dir / document->path)), document->sha256);
  }

  // What the packaged requirement is made from must describe the very files shipped.
  const auto required = nlohmann::json::parse(read_file(CALDERMOSS_EMBEDDED_REQUIRED_RUNTIME));
  // at throws when a key is absent, so a renamed field in the requirement fails the test as surely
  // as a wrong value.
  EXPECT_EQ(required.at("manifestSha256"), verified.sha256);
  EXPECT_EQ(required.at("archiveSha256"), verified.manifest.archive.sha256);
  EXPECT_EQ(required.at("compressedBytes"), verified.manifest.archive.compressed_bytes);
  EXPECT_EQ(required.at("installedBytes"), verified.manifest.archive.installed_bytes);
  EXPECT_EQ(required.at("buildId"), verified.manifest.build.id);
}

// The receipt made from the embedded manifest resolves the agent service's launch material inside
// the installed tree, its catalog checked on the way.
TEST(EmbeddedBundle, ResolvesItsLaunchMaterial) {
  const fs::path dir =
      fs::path(CALDERMOSS_BIN_DIR) / "../share/caldermoss/runtime-bundles/embedded";
  TempDir temp;
  manifest::VerifiedManifest verified;
  // With a canonical root, the textual prefix test below holds whether or not resolving the
  // material follows links in the path leading to it.
  const fs::path root = fs::canonical(install(dir, temp.path(), verified));
  auto receipt =
      activation_receipt::RuntimeActivationReceipt::from_manifest(verified.manifest, std::nullopt);
  ASSERT_TRUE(receipt) << receipt.error().code();
  auto material = receipt->resolve_launch_material(root);
  ASSERT_TRUE(material) << material.error().code();
  for (const fs::path& file : {material->python, material->node, material->git, material->gh,
                               material->chromium, material->task_tool_catalog}) {
    // The added slash keeps out a sibling whose name merely begins like the root, such as
    // "installed2" beside "installed".
    EXPECT_TRUE(file.string().starts_with(root.string() + "/")) << file;
    // is_regular_file follows links, so a path that reaches a regular file through a link passes
    // too.
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  std::set<std::string> names;
  for (const auto& [name, value] : contracts::launch_environment(*material))
    names.insert(name);
  EXPECT_TRUE(names.contains("CALDERMOSS_RUNTIME_TASK_TOOL_CATALOG"));
  // A catalog that no longer matches its tree makes the material fail.
  fs::remove(root / "source-control/bin/git");
  // The same receipt resolved this root above, so the missing git is what makes the difference.
  // The removal stands at the end because it damages the installed tree.
  EXPECT_FALSE(receipt->resolve_launch_material(root));
}

// Every catalogued tool runs from the installed tree and reports the version the catalog gives,
// whether it launches this machine's program or is a stand-in.
TEST(EmbeddedBundle, CataloguedToolsRunFromTheInstalledTree) {
  const fs::path dir =
      fs::path(CALDERMOSS_BIN_DIR) / "../share/caldermoss/runtime-bundles/embedded";
  TempDir temp;
  manifest::VerifiedManifest verified;
  const fs::path root = install(dir, temp.path(), verified);
  const auto catalog = task_tool_catalog::read_catalog(read_file(root / kCatalogPath));
  ASSERT_TRUE(catalog);
  // A launcher runs the program the build found, which may lie where only the build's user may
  // go (an interpreter in root's home): this runner then lacks what that tool's case needs.
  std::string lacking;
  // Takes the program from between the quotes after "exec" and asks whether this user may execute
  // it. For "#!/bin/sh\nexec '/usr/bin/git'", the lead is found at 10, the closing quote at 28,
  // and 28 - 10 - 6 gives the 12 characters of /usr/bin/git. A program that cannot be run is added
  // to lacking, with the system's reason.
  const auto runnable = [&](const fs::path& launcher) {
    const std::string text = read_file(launcher);
    const std::string lead = "exec '";
    const auto at = text.find(lead);
    if (at == std::string::npos)
      return true;  // a stand-in runs nothing else
    const auto end = text.find('\'', at + lead.size());
    const std::string program = text.substr(at + lead.size(), end - at - lead.size());
    if (::access(program.c_str(), X_OK) == 0)
      return true;
    lacking += "needs to run " + program + ", which this build's launchers name (" +
               std::strerror(errno) + "); ";
    return false;
  };
  for (const auto& tool : catalog->tools) {
    SCOPED_TRACE(tool.id);
    // Passing over one tool leaves the others to be checked; the reason is already in lacking.
    if (!runnable(root / tool.executable))
      continue;
    const auto result = run(root / tool.executable, {"--version"});
    EXPECT_EQ(result.status.code, 0) << result.stderr_text;
    // Both streams are searched because some programs print their version on standard error. A
    // substring is enough, as the version usually stands among other words.
    EXPECT_NE((result.stdout_text + result.stderr_text).find(tool.version), std::string::npos)
        << result.stdout_text;
  }
  // The link of the second alias reaches the same interpreter.
  if (runnable(root / "artifact-python/bin/python")) {
    const auto python3 = run(root / "artifact-python/bin/python3", {"--version"});
    EXPECT_EQ(python3.status.code, 0) << python3.stderr_text;
  }
  // Skipping waits until the runnable tools have been checked. GoogleTest still reports the test
  // as failed if one of those checks failed.
  if (!lacking.empty())
    GTEST_SKIP() << lacking;
}

// ---- the tool ----

constexpr const char* kComponents[] = {
    "artifact-python",       "data-science",   "slides-node",
    "research-node",         "motion-node",    "artifact-renderer-chromium",
    "native-artifact-media", "source-control",
};

// A description the tool accepts for the tree of make_tree: each id doubles as the root, and each
// entry point names the launcher made there. Components follow the order of kComponents, which the
// refusal cases rely on when they change components[0] (artifact-python) and components[1]
// (data-science).
nlohmann::json description() {
  nlohmann::json components = nlohmann::json::array();
  for (const char* id : kComponents) {
    const std::string root = id;
    // In nlohmann's braced lists, a list made up of pairs that start with a string becomes an
    // object. The extra braces around the entry point make an array of one object, and empty
    // arrays are spelled out because {} would give null.
    components.push_back(
        {{"id", id},
         {"displayName", std::string("Component ") + id},
         {"root", root},
         {"requiresComponents", nlohmann::json::array()},
         {"entrypoints", {{{"id", "main"}, {"kind", "executable"}, {"path", root + "/bin/tool"}}}},
         {"licenseIds", {"MIT"}},
         {"functionalChecks", nlohmann::json::array()}});
  }
  // The archive name has no extension; the tool's output is runtime.tar.zst, or runtime.tar.gz
  // with --gzip.
  return {
      {"bundleVersion", CALDERMOSS_APP_VERSION},
      {"appCompatibility", {{"minimum", CALDERMOSS_APP_VERSION}, {"maximumExclusive", "99.0.0"}}},
      {"target", {{"os", "linux"}, {"arch", "x64"}}},
      {"runtime", {{"pythonVersion", "3.12.4"}, {"nodeVersion", "22.3.0"}}},
      {"build", {{"id", "test-build"}, {"sourceDateEpoch", 1767225600}}},
      {"archiveName", "runtime"},
      {"components", std::move(components)},
      {"environment",
       {{"pathEntries", {"artifact-python/bin"}},
        {"libraryPaths", nlohmann::json::array()},
        {"fontConfigPath", "native-artifact-media/bin/tool"},
        {"cacheRoots", {"cache"}}}}};
}

// Eight components with one launcher each, a plain file, an empty directory and two links.
void make_tree(const fs::path& tree) {
  for (const char* id : kComponents) {
    fs::create_directories(tree / id / "bin");
    // The rebuild test computes the installed size from this exact text, so the two must change
    // together.
    write_file(tree / id / "bin/tool", std::string("#!/bin/sh\necho ") + id + "\n");
    // Setting permissions directly is not subject to the umask, so the launchers are 0755 wherever
    // the tests run.
    fs::permissions(tree / id / "bin/tool", fs::perms(0755));
  }
  fs::create_directories(tree / "artifact-python/lib/empty");
  write_file(tree / "artifact-python/lib/data.txt", "data\n");
  // A link's target is resolved from the link's own directory. The first stays within bin; the
  // second climbs from data-science/bin to the top of the tree and enters another component, which
  // is allowed because it never leaves the tree.
  fs::create_symlink("tool", tree / "artifact-python/bin/alias");
  fs::create_symlink("../../artifact-python/bin/tool", tree / "data-science/bin/python");
}

// Starts each test with a tree and description that build cleanly, so a refusal comes from what
// the test changed.
class BundleTool : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(tree());
    write_description(description());
  }

  fs::path tree() const { return temp_ / "tree"; }
  // The tool reads the description from this file, so a changed JSON value has no effect until it
  // is written here again.
  void write_description(const nlohmann::json& d) const {
    write_file(temp_ / "bundle.json", d.dump(2));
  }

  // Runs the tool on the current tree and description. Extra arguments go after the fixed ones,
  // and the exit status is left to the caller.
  process::RunResult make(const fs::path& out, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--description", (temp_ / "bundle.json").string(),
                                     "--tree",        tree().string(),
                                     "--out",         out.string(),
                                     "--key",         kDevKey.string(),
                                     "--key-id",      "caldermoss-runtime-dev-v1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(kTool, args);
  }

  // GoogleTest creates a fresh fixture object for each test, so no test sees another's tree or
  // output.
  TempDir temp_;
};

// Two builds of one tree give the same bytes, even when the tree's times and permission bits
// beyond the executable state differ, and the result installs.
TEST_F(BundleTool, RebuildsAreByteIdenticalAndInstall) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "zstd");
    const std::vector<std::string> extra =
        gzip ? std::vector<std::string>{"--gzip"} : std::vector<std::string>{};
    const fs::path first = temp_ / (gzip ? "gz1" : "zst1");
    const fs::path second = temp_ / (gzip ? "gz2" : "zst2");
    auto made = make(first, extra);
    ASSERT_EQ(made.status.code, 0) << made.stderr_text;

    // None of these changes touches what a bundle should record: the contents stay the same, 0600
    // still has no execute bit, and 0700 still lets the owner execute.
    fs::last_write_time(tree() / "artifact-python/lib/data.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(50));
    fs::permissions(tree() / "artifact-python/lib/data.txt", fs::perms(0600));
    fs::permissions(tree() / "source-control/bin/tool", fs::perms(0700));
    made = make(second, extra);
    ASSERT_EQ(made.status.code, 0) << made.stderr_text;

    const std::string archive = gzip ? "runtime.tar.gz" : "runtime.tar.zst";
    for (const auto& name : {archive, std::string("runtime.manifest.json"),
                             std::string("sbom.json"), std::string("LICENSES.txt")}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(read_file(first / name), read_file(second / name));
    }
    // The header's time stamp would differ between builds of different seconds.
    if (gzip) {
      // Bytes 4 to 7 of a gzip header hold the time, and zero means none is given. They are looked
      // at directly because two builds within the same second would match even with a time stamp
      // in them.
      EXPECT_EQ(read_file(first / archive).substr(4, 4), std::string(4, '\0'));
    }

    manifest::VerifiedManifest verified;
    // Using the archive name as the parent directory keeps the two rounds apart:
    // runtime.tar.zst/installed and runtime.tar.gz/installed.
    const fs::path root = install(first, temp_.path() / archive, verified);
    // symlink_status does not follow links, so the empty directory must have been installed as a
    // real one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "artifact-python/lib/empty")));
    EXPECT_EQ(fs::read_symlink(root / "data-science/bin/python"), "../../artifact-python/bin/tool");
    // Starts with the 5 bytes of "data\n". Each launcher adds 16 fixed characters and its id, so
    // slides-node gives 16 + 11 = 27, and the eight together bring the sum to 256. Links and
    // directories add nothing.
    std::uint64_t regular_bytes = 5;
    for (const char* id : kComponents)
      regular_bytes += std::string_view("#!/bin/sh\necho \n").size() + std::string_view(id).size();
    EXPECT_EQ(verified.manifest.archive.installed_bytes, regular_bytes);
  }
}

// One way to spoil a good build: change alters the tree, the description or both, and message is
// the expected reason without the program name in front.
struct Refusal {
  const char* name;
  std::function<void(const fs::path& tree, nlohmann::json& description)> change;
  const char* message;
};

// A refused tree or description ends with status 1 and the reason, and leaves no manifest behind,
// not even that of an earlier good build in the same place.
TEST_F(BundleTool, RefusesWhatCannotBeShippedAndLeavesNoManifest) {
  const Refusal cases[] = {
      {"a link leaving the tree",
       [](const fs::path& tree, nlohmann::json&) {
         // From artifact-python/bin two steps up reach the top of the tree, and the third leaves
         // it.
         fs::create_symlink("../../../outside", tree / "artifact-python/bin/escape");
       },
       "artifact-python/bin/escape: the link leads out of the tree"},
      {"an absolute link",
       [](const fs::path& tree, nlohmann::json&) {
         fs::create_symlink("/usr/bin/env", tree / "source-control/bin/env");
       },
       "source-control/bin/env: the link leads out of the tree"},
      {"a file outside every component",
       [](const fs::path& tree, nlohmann::json&) { write_file(tree / "stray.txt", "x"); },
       "stray.txt: lies outside every component root"},
      {"a named pipe",
       [](const fs::path& tree, nlohmann::json&) {
         // ASSERT_EQ returns from the enclosing function, which must return void; here that is the
         // lambda, so the loop below carries on after a failure.
         ASSERT_EQ(::mkfifo((tree / "slides-node/bin/pipe").c_str(), 0600), 0);
       },
       "slides-node/bin/pipe: neither a file, a directory nor a link"},
      {"a name that is not UTF-8",
       [](const fs::path& tree, nlohmann::json&) {
         // The byte 0xff never occurs in UTF-8. In the expected message a colon follows it and
         // ends the escape; a hexadecimal digit there would be read as part of it.
         write_file(tree / "slides-node/bin/\xff", "x");
       },
       "slides-node/bin/\xff: the name is not UTF-8"},
      {"a missing entry point",
       [](const fs::path& tree, nlohmann::json&) { fs::remove(tree / "source-control/bin/tool"); },
       "source-control: the entry point main names source-control/bin/tool, which the tree does "
       "not hold"},
      {"a missing component root",
       [](const fs::path& tree, nlohmann::json&) { fs::remove_all(tree / "motion-node"); },
       "motion-node: the component root is not a directory of the tree"},
      {"overlapping roots",
       [](const fs::path&, nlohmann::json& d) {
         // This root lies inside that of components[0], so files below artifact-python/lib would
         // belong to two components.
         d["components"][1]["root"] = "artifact-python/lib";
       },
       "data-science: the root artifact-python/lib overlaps artifact-python"},
      {"files given in the description",
       [](const fs::path&, nlohmann::json& d) {
         // Even an empty list is refused, so it is the key's presence that counts.
         d["components"][0]["files"] = nlohmann::json::array();
       },
       "the description: components[0].files: files are taken from the tree"},
      {"an archive name that climbs out",
       [](const fs::path&, nlohmann::json& d) { d["archiveName"] = "../escape"; },
       "the manifest would be refused: RUNTIME_PATH_INVALID"},
      {"another platform", [](const fs::path&, nlohmann::json& d) { d["target"]["os"] = "macos"; },
       "the manifest would be refused: RUNTIME_TARGET_MISMATCH"},
  };
  // One output directory serves all cases, so each refusal happens where a good bundle already
  // lies.
  const fs::path out = temp_ / "out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt from nothing, because a stray link or pipe from the case before would
    // cause a refusal of its own.
    fs::remove_all(tree());
    make_tree(tree());
    write_description(description());
    // This build must succeed: it puts a manifest in place, without which the check for its
    // absence below would prove nothing.
    ASSERT_EQ(make(out).status.code, 0);
    auto d = description();
    // The change works on the tree on disk and on a copy of the description, which reaches the
    // tool only through the write that follows.
    c.change(tree(), d);
    write_description(d);

    const auto result = make(out);
    EXPECT_EQ(result.status.code, 1);
    // The whole error output is compared, so an additional line or a second reason fails the case.
    EXPECT_EQ(result.stderr_text, std::string("runtime_bundle_tool: ") + c.message + "\n");
    // Without following links, even a dangling link under the manifest's name would count as left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "runtime.manifest.json")));
  }
  // Joined to the output directory, the name "../escape" would land here, one level above it.
  EXPECT_FALSE(fs::exists(temp_ / "escape.tar.zst"));
  EXPECT_FALSE(fs::exists(out / ".archive.partial"));
}

}  // namespace
