// Importing a local repository: our copy of its committed content into an owned project (the
// owned directory, the filtered checkout of the selected commit, the verification of every file
// as a Git blob before and after publication, the commit's own listing, the marker and the
// promotion) against `cp -a` of the working tree followed by `sha256sum` of every file, on one
// generated repository of about 1 GB in 20,000 files.
//
// The history itself is the import service's to copy; the time its stand-in spends moving the
// object files is taken out of our figure and reported as `history_s`.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imports/source/copy/acquire/source_copy_acquire.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace caldermoss::imports;
using namespace caldermoss;
using caldermoss::source_fault::InspectionControl;
using caldermoss::source_fault::SourceFault;
using source_copy_acquire::ApprovedReview;
using Clock = std::chrono::steady_clock;

// Times copying a committed repository into a project against a plain copy plus hashing. source()
// builds one Git repository on first use, 200 × 100 files of 51,200 bytes (1,024,000,000 in all),
// and records its commit, tree and file list; both cases reuse it. For each acquisition a fresh
// Review answers from those records, plan_for() lays out the target paths, and a callback on the
// grant copies the objects while timing itself. Both cases clock the work by hand and pass it to
// SetIterationTime, so clearing the last run's output isn't counted.
constexpr int kDirectories = 200;
constexpr int kFilesPerDirectory = 100;
constexpr std::size_t kFileBytes = 50 * 1024;

// Shared so that both sides agree: kImport goes into the stored source and the plan, kReview into
// the receipt and the grant.
const std::string kImport = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kOperation = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
const std::string kReview = "9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d";

std::string file_bytes(std::uint64_t seed) {
  std::string out(kFileBytes, '\0');
  // Seed 0 starts from 1, since xorshift started at zero yields nothing but zeros. 50 KiB makes 25
  // blocks of 2048 bytes, 13 of noise and 12 of text.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  const std::string text = "def handler(request):\n    return render(request, context)\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((i / 2048) % 2 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = static_cast<char>(x & 0xff);
    } else {
      out[i] = text[i % text.size()];
    }
  }
  return out;
}

std::string run_or_throw(std::vector<std::string> argv, const fs::path& cwd = {}) {
  process::LaunchOptions options;
  options.executable = *process::find_program(argv[0], "/usr/bin:/bin");
  options.argv = std::move(argv);
  // A HOME that doesn't exist and GIT_CONFIG_NOSYSTEM keep user and system Git settings out of the
  // repository; a commit also needs the author and committer given here.
  options.environment = {"PATH=/usr/bin:/bin",       "LC_ALL=C",
                         "HOME=/nonexistent",        "GIT_CONFIG_NOSYSTEM=1",
                         "GIT_AUTHOR_NAME=Bench",    "GIT_AUTHOR_EMAIL=bench@example.invalid",
                         "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=bench@example.invalid"};
  if (!cwd.empty())
    options.working_directory = cwd;
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  // Taken before options is moved into run(), for use in the error text, such as "git init failed:
  // ...".
  const std::string program =
      options.argv.size() > 1 ? options.argv[0] + " " + options.argv[1] : options.argv[0];
  process::RunLimits limits;
  limits.output_cap = 64u << 20;
  limits.time_limit = std::chrono::seconds(600);
  auto result = process::run(std::move(options), limits);
  if (!result || result->status.code != 0)
    throw std::runtime_error(program + " failed: " + (result ? result->stderr_text : ""));
  return std::move(result->stdout_text);
}

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return run_or_throw(std::move(args), dir);
}

void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes and the script isn't still open for writing when it is run, which Linux would
  // refuse.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The import runtime's layout around this machine's Git.
struct RuntimeTree {
  test_support::TempDir dir;
  fs::path root;
  RuntimeTree() {
    root = fs::canonical(dir.path()) / "runtime";
    fs::create_directories(root / "lib");
    // Forwards to the system's Git; exec replaces the shell, so exit status and signals are Git's
    // own.
    write_executable(root / "source-control/bin/git", "#!/bin/sh\nexec /usr/bin/git \"$@\"\n");
    write_executable(root / "tools/bin/gh", "#!/bin/sh\nexit 1\n");
    for (const char* helper :
         {"git-pack-objects", "git-index-pack", "git-unpack-objects", "git-remote-https"}) {
      write_executable(root / "source-control/libexec/git-core" / helper,
                       std::string("#!/bin/sh\nexec /usr/lib/git-core/") + helper + " \"$@\"\n");
    }
    fs::create_directories(root / "native-artifact-media/ssl");
    std::ofstream(root / "native-artifact-media/ssl/cacert.pem")
        << "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    // Sets each directory below the top to 0755, whatever umask the process has.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_directory())
        ::chmod(entry.path().c_str(), 0755);
    }
  }
};

struct Source {
  test_support::TempDir dir;
  fs::path repo;
  std::vector<std::string> paths;
  source_copy_git::CopyGitFacts facts;
  source_copy_verification::FileListing expected;

  Source() {
    repo = dir / "repo";
    fs::create_directories(repo);
    // The branch name is fixed because refs/heads/main is recorded below, whatever Git's own
    // default is. An empty --template leaves out sample hooks and other template files.
    git(repo, {"init", "-q", "--initial-branch=main", "--template="});
    for (int d = 0; d < kDirectories; ++d) {
      const std::string sub = "src/pkg" + std::to_string(d);
      fs::create_directories(repo / sub);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        const std::string path = sub + "/module" + std::to_string(f) + ".py";
        // Each file gets its own seed (directory 2, file 5 gives 205); equal contents would
        // collapse into a single Git blob.
        test_support::write_file(
            repo / path, file_bytes(static_cast<std::uint64_t>(d * kFilesPerDirectory + f)));
        paths.push_back(path);
      }
    }
    git(repo, {"add", "--all"});
    // Packed now, in the foreground: an automatic collection in the background would move the
    // objects while they are being copied.
    git(repo, {"-c", "gc.auto=0", "commit", "-q", "-m", "content"});
    git(repo, {"gc", "-q"});
    facts.selected_ref = "refs/heads/main";
    // Drops the newline after the 40 hex digits of the id.
    facts.commit = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
    facts.tree = git(repo, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    std::istringstream lines(git(repo, {"ls-tree", "-r", "-l", "HEAD"}));
    std::string mode, type, id, size, path;
    // A line is mode, type, id, size, a tab and the path. std::ws skips the tab and getline takes
    // the rest, spaces included. The mode is octal text: 100644 becomes 33188.
    while (lines >> mode >> type >> id >> size && std::getline(lines >> std::ws, path))
      facts.files[path] = {id, static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8)),
                           std::stoull(size)};
    expected = facts.files;
  }
};

Source& source() {
  static Source s;
  return s;
}

// Answers acquire() from fixed values and from source(), so reviewing adds next to nothing to the
// figure: verify_source() accepts at once and expected_files() hands back a copy of the list read
// at setup. The pointer from git_facts() stays valid because source() lives until the process
// ends.
class Review : public ApprovedReview {
 public:
  explicit Review(const RuntimeTree& tree) {
    stored_.import_ref = kImport;
    stored_.revision = 4;
    stored_.source_revision = 3;
    runtime_ = source_import_runtime::NativeImportRuntime::capture_paths(
                   tree.root, tree.root / "source-control/bin/git", tree.root / "tools/bin/gh",
                   {tree.root / "lib"})
                   .value();
  }
  const source_types::StoredSource& stored_source() const override { return stored_; }
  std::optional<source_copy_acquire::ApprovalReceipt> receipt() const override {
    return source_copy_acquire::ApprovalReceipt{kReview, std::string(64, 'e')};
  }
  std::optional<fs::path> boundary_root() const override { return source().repo; }
  const source_copy_git::CopyGitFacts* git_facts() const override { return &source().facts; }
  std::optional<std::string> git_metadata() const override { return std::nullopt; }
  std::optional<std::string> github_publishing() const override { return std::nullopt; }
  std::span<const source_inventory::NativeEntry> changed_entries() const override { return {}; }
  const std::set<std::string>& approved_paths() const override { return approved_; }
  std::expected<source_copy_verification::FileListing, SourceFault> expected_files(
      const InspectionControl&) const override {
    return source().expected;
  }
  std::expected<void, SourceFault> verify_source(bool, const InspectionControl&) override {
    return {};
  }
  std::expected<file_access::SourceDirectory, SourceFault> held_root() override {
    // Opens the repository anew on each call, so every caller owns a separate directory handle.
    return file_access::SourceDirectory::open_matching(source().repo,
                                                       file_access::identities_equal);
  }
  const source_import_runtime::NativeImportRuntime& runtime() const override { return runtime_; }
  caldermoss::source_git_process::GitProcess& git_process() override { return process_; }
  void replace_scratch(file_access::SourceDirectory) override {}

 private:
  source_types::StoredSource stored_;
  std::set<std::string> approved_;
  source_import_runtime::NativeImportRuntime runtime_;
  caldermoss::source_git_process::GitProcess process_;
};

source_copy_types::CopyPlan plan_for(const fs::path& projects) {
  source_copy_types::CopyPlan plan;
  plan.kind = "import_copy";
  plan.operationId = kOperation;
  plan.importRef = kImport;
  plan.projectId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  plan.workspaceGrantId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  plan.workspaceRootId = "e02fd0e4-00fd-490e-9ab1-45fbfa2a7bd5";
  plan.projectName = "Bench";
  plan.projectPath = projects / "bench";
  // The pending directory sits beside the final project path under the same parent, with the
  // staging tree inside it.
  plan.operationPath = projects / (".caldermoss-copy-" + kOperation + ".pending");
  plan.stagingPath = plan.operationPath / "tree";
  plan.sourceRevision = 3;
  plan.markerNonce = "550e8400-e29b-41d4-a716-446655440000";
  plan.phase = "copying";
  return plan;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_AcquireRepository(benchmark::State& state) {
  auto& s = source();
  RuntimeTree runtime_tree;
  const fs::path projects = fs::canonical(s.dir.path()) / "projects";
  double history = 0;
  for (auto _ : state) {
    // The last run's project has to go first, since the plan names the same paths every time.
    fs::remove_all(projects);
    fs::create_directories(projects);
    Review review(runtime_tree);
    source_copy_acquire::AcquisitionGrant grant;
    grant.plan = plan_for(projects);
    grant.native_generation = "0f8fad5b-d9cb-469f-a165-70867728950e";
    grant.nonce = std::string(64, 'a');
    grant.review_ref = kReview;
    // Written by the callback through its reference capture; it stays zero if acquire() never
    // calls it.
    Clock::duration in_history{};
    // The import service's part: the repository's objects into the workspace, as files.
    grant.history = [&](const json::Value& request) -> std::expected<void, SourceFault> {
      const auto start = Clock::now();
      const fs::path destination = request.at("destinationPath").get<std::string>();
      git(destination, {"init", "-q"});
      // git init has already made .git/objects, so the trailing /. copies the contents into it;
      // without it cp would create objects/objects.
      run_or_throw({"cp", "-a", (s.repo / ".git/objects").string() + "/.",
                    (destination / ".git/objects").string()});
      in_history = Clock::now() - start;
      return {};
    };
    auto control = InspectionControl::create(std::stop_token{}, {}).value();
    const auto start = Clock::now();
    auto copy = source_copy_acquire::acquire(grant, review, control);
    const auto total = Clock::now() - start;
    if (!copy) {
      state.SkipWithError(copy.error().user_text().c_str());
      break;
    }
    history += seconds(in_history);
    // A run of 9 s with 2 s in the callback counts as 7 s, and the 2 s go to history_s.
    state.SetIterationTime(seconds(total - in_history));
  }
  state.counters["history_s"] = benchmark::Counter(history, benchmark::Counter::kAvgIterations);
  state.counters["files"] = static_cast<double>(s.paths.size());
}

void BM_CpThenSha256sum(benchmark::State& state) {
  auto& s = source();
  const fs::path dest = fs::canonical(s.dir.path()) / "cp";
  for (auto _ : state) {
    // dest must be gone: given an existing directory, cp -a would copy into dest/repo, and the
    // hashing below would read the earlier run's files.
    fs::remove_all(dest);
    const auto start = Clock::now();
    run_or_throw({"cp", "-a", s.repo.string(), dest.string()});
    // Batches keep each argument list short: 20,000 paths make 10 sha256sum runs, one after
    // another, and min() ends a last batch that isn't full.
    for (std::size_t i = 0; i < s.paths.size(); i += 2000) {
      std::vector<std::string> argv = {"sha256sum", "--"};
      for (std::size_t j = i; j < std::min(i + 2000, s.paths.size()); ++j)
        argv.push_back((dest / s.paths[j]).string());
      run_or_throw(std::move(argv));
    }
    state.SetIterationTime(seconds(Clock::now() - start));
  }
  state.counters["files"] = static_cast<double>(s.paths.size());
}

// UseManualTime takes the figure from SetIterationTime, so each completed pass of a loop has to
// set it.
BENCHMARK(BM_AcquireRepository)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CpThenSha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
