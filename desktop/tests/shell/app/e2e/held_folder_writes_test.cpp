// What a running copy writes goes into the data folder it holds, whatever was done at the folder's
// path under it: the folder, or the folder above it, moved aside with nothing put in its place,
// or swapped for a copy whose claim another program holds, so the copy keeps its own. Each of
// its writers, asked through the window as a user asks it, writes in the folder the copy holds,
// and nothing is made or changed at the path.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../../../imports/process/grant/grant_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"
#include "process/process.hpp"
#include "providers/keys/service/vault_requests.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"
#include "vault/handle/handle.hpp"
#include "vault/handle/jobs.hpp"

namespace caldermoss::app_harness {
namespace {

namespace fs = std::filesystem;
namespace grant_fixture = imports::grant_fixture;
using nlohmann::json;
using namespace std::chrono_literals;

// What was done at the data folder's path while the copy ran.
enum class Shape {
  in_place,  // nothing: the rows' own check of what each writer writes
  moved_aside,
  swapped_for_a_held_copy,
  above_moved_aside,
  above_swapped_for_a_held_copy,
};

// What the copy is asked to write.
enum class Writer {
  update_preferences,
  reporting_choices,
  project_secret,
  imported_command,
  media_attempt,
  quit,
};

struct Row {
  Shape shape;
  Writer writer;
};

// Each one's name in a test's name, and in words.
struct Named {
  std::string_view name;
  std::string_view words;
};
constexpr Named kShapes[] = {
    {"InPlace", "the data folder in place"},
    {"MovedAside", "the data folder moved aside"},
    {"SwappedForAHeldCopy",
     "the data folder swapped for a copy another program holds the claim of"},
    {"AboveMovedAside", "the folder above moved aside"},
    {"AboveSwappedForAHeldCopy",
     "the folder above swapped for a copy another program holds the claim of"},
};
constexpr Named kWriters[] = {
    {"UpdatePreferences", "the update preferences saved"},
    {"ReportingChoices", "the reporting choices saved"},
    {"ProjectSecret", "a project secret saved"},
    {"ImportedCommand", "an imported command's end kept"},
    {"MediaAttempt", "a media attempt staged"},
    {"QuitsRuntimeUse", "the quit settling the runtime's use"},
};
const Named& named(Shape shape) {
  return kShapes[static_cast<std::size_t>(shape)];
}
const Named& named(Writer writer) {
  return kWriters[static_cast<std::size_t>(writer)];
}

// By its words, not its bytes: a test's name is the same in every listing.
void PrintTo(const Row& row, std::ostream* out) {
  *out << named(row.shape).words << ", " << named(row.writer).words;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return std::string(named(info.param.shape).name) + "_" +
         std::string(named(info.param.writer).name);
}

bool moves_the_folder_above(Shape shape) {
  return shape == Shape::above_moved_aside || shape == Shape::above_swapped_for_a_held_copy;
}

bool swaps(Shape shape) {
  return shape == Shape::swapped_for_a_held_copy || shape == Shape::above_swapped_for_a_held_copy;
}

// Everything at `root` and below it, one line an entry: its kind and mode, inode, size, times of
// change and, for a file, the digest of its bytes. Empty where nothing is there.
std::map<std::string, std::string> tree_at(const fs::path& root) {
  std::map<std::string, std::string> tree;
  const auto describe = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                       std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      line += " " + digest::sha256_hex(test_support::read_file(path)).value_or("unread");
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      line += " -> " + fs::read_symlink(path, ec).string();
    }
    tree[path.lexically_relative(root).string()] = line;
  };
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return tree;
  describe(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    describe(it->path());
  return tree;
}

// The entries of `after` that are not in `before` as they were, and those gone.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, line] : after) {
    const auto was = before.find(name);
    if (was == before.end())
      out += "  made: " + name + "\n";
    else if (was->second != line)
      out += "  changed: " + name + "\n";
  }
  for (const auto& [name, line] : before) {
    if (!after.contains(name))
      out += "  gone: " + name + "\n";
  }
  return out;
}

// `cp -a from to`; the claim's file is checked by the caller.
void copy_folder(const fs::path& from, const fs::path& to) {
  process::LaunchOptions cp;
  cp.executable = fs::path("/bin/cp");
  cp.argv = {"cp", "-a", from.string(), to.string()};
  (void)process::run(std::move(cp));
}

json parsed(const fs::path& file) {
  return json::parse(test_support::read_file(file), nullptr, false);
}

class ACopyWhoseFolderMovedUnderIt : public AgentServiceTest,
                                     public ::testing::WithParamInterface<Row> {};

TEST_P(ACopyWhoseFolderMovedUnderIt, WritesInTheFolderItHoldsAndNothingAtThePath) {
  const Row row = GetParam();
  Sandbox box;
  json scripted =
      json::array({test_support::scripted_route("GET", "/projects/p1", 200, {{"id", "p1"}})});
  std::vector<std::string> extra;
  // A video asked of a provider faked on this machine, its key saved before the copy starts, and
  // its stage made where the agent service makes it.
  std::optional<test_support::TogetherFake> provider;
  const std::string attempt = "0b6f3c2e-7a41-4d2b-9e85-3c1f0a9d7e64";
  const std::string attempt_route = "/media-generation/native/" + attempt + "/";
  if (row.writer == Writer::media_attempt) {
    provider.emplace();
    provider->done_on_submission();
    {
      auto vault = secret_vault_handle::SecretVault::open(box.data_dir());
      ASSERT_TRUE(provider_keys::vault_requests::save(
          vault, "together", secret::SecretString::copy_of("together-key-of-a-moved-folder")));
    }
    const fs::path stage = box.data_dir() / "media-generation-staging" / attempt;
    fs::create_directories(stage / "inputs");
    scripted.push_back(test_support::scripted_route(
        "POST", attempt_route + "claim", 200,
        {{"attemptId", attempt},
         {"operation", "together_video"},
         {"modality", "video"},
         {"model", "ByteDance/Seedance-2.5"},
         {"mode", "text_to_video"},
         {"prompt", "a lighthouse at dusk"},
         {"output", {{"format", "mp4"}, {"resolution", "720p"}, {"durationSeconds", 8}}},
         {"inputs", json::array()},
         {"storeInteraction", false},
         {"staging",
          {{"outputPath", (stage / "output.mp4").string()}, {"maxOutputBytes", 1 << 20}}},
         {"deadlineAt", "2099-01-01T00:00:00Z"}}));
    const fs::path endpoints = box.root() / "endpoints.json";
    test_support::write_file(endpoints, json{{"together", test_support::MediaFake::base_url()},
                                             {"caFile", provider->ca_file().string()}}
                                            .dump());
    const fs::path hosts = box.root() / "media-hosts.json";
    test_support::write_file(
        hosts, json{{"allowLoopback", true}, {"hosts", {{"localhost", provider->port()}}}}.dump());
    extra = {"CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + endpoints.string(),
             "CALDERMOSS_TEST_MEDIA_HOSTS=" + hosts.string()};
  }
  const fs::path routes = box.root() / "routes.json";
  write_file_atomically(routes, scripted.dump());
  // Where the agent service takes an imported command's grant from, and its lines.
  const fs::path grants = box.root() / "grants";
  fs::create_directory(grants);
  const fs::path events = box.root() / "events.jsonl";
  test_support::write_file(events, "");
  extra.insert(extra.end(), {"DEV_SIDECAR_ROUTES=" + routes.string(),
                             "DEV_SIDECAR_PROCESS_GRANTS=" + grants.string(),
                             "DEV_SIDECAR_EVENTS=" + events.string()});
  Child app({}, box.env(true, extra));
  auto bridge = Bridge::connect(box.socket(), app);
  ASSERT_TRUE(bridge.has_value()) << app.stderr_text();
  wait_healthy(*bridge);
  // Its set-up has ended: what it writes from here on is what it is asked to.
  ASSERT_TRUE(wait_runtime_ready(*bridge));
  std::string stderr_said;

  const fs::path data = fs::canonical(box.data_dir());
  // What the writer needs to know before the move: a revision to save over, this run's record.
  std::uint64_t revision = 0;
  fs::path use_record;
  switch (row.writer) {
    case Writer::update_preferences: {
      auto policy = bridge->call("get_app_update_policy");
      ASSERT_EQ(policy["ok"], true) << policy.dump();
      revision = policy["result"]["preferenceRevision"].get<std::uint64_t>();
      break;
    }
    case Writer::reporting_choices: {
      auto choices = bridge->call("get_product_operations_preferences");
      ASSERT_EQ(choices["result"]["status"], "ready") << choices.dump();
      revision = choices["result"]["revision"].get<std::uint64_t>();
      break;
    }
    case Writer::project_secret:
    case Writer::media_attempt:
      break;
    case Writer::imported_command: {
      // Granted to this run, by the generation its ready request names.
      json ready;
      ASSERT_TRUE(test_support::eventually([&] {
        for (const auto& r : test_support::read_json_lines(box.agent_log())) {
          if (r.value("path", "") == "/project-imports/process/native/ready")
            ready = json::parse(r["body"].get<std::string>(), nullptr, false);
        }
        return ready.is_object();
      })) << "the premise: the imported commands' service is ready";
      test_support::write_file(
          grants / (grant_fixture::kJob + ".json"),
          grant_fixture::grant(grant_fixture::kJob, ready["nativeGeneration"]).dump());
      break;
    }
    case Writer::quit:
      for (const auto& entry : fs::directory_iterator(data / "managed-runtime")) {
        const auto record = parsed(entry.path());
        if (entry.path().filename().string().starts_with("runtime-use-") && record.is_object() &&
            record.contains("owner") && record["owner"].contains("active"))
          use_record = entry.path().lexically_relative(data);
      }
      ASSERT_FALSE(use_record.empty()) << "the premise: this run's use of the runtime is recorded";
      break;
  }

  // The folder moved, the folder at its path now and the one the copy holds.
  const fs::path moved = moves_the_folder_above(row.shape) ? data.parent_path() : data;
  const fs::path aside = moved.string() + ".old";
  const fs::path held = row.shape == Shape::in_place ? data
                        : moved == data              ? aside
                                                     : aside / data.filename();
  std::optional<test_support::OtherProcessLock> program;
  if (row.shape != Shape::in_place) {
    if (swaps(row.shape)) {
      const fs::path copy = moved.string() + ".copy";
      copy_folder(moved, copy);
      const fs::path claim = (moved == data ? copy : copy / data.filename()) / ".instance";
      ASSERT_TRUE(fs::is_regular_file(claim));
      // A program that is no copy holds the claim of what is put at the path: the copy cannot
      // take it there, and keeps its own.
      program.emplace(claim, test_support::OtherProcessLock::Kind::posix);
      fs::rename(moved, aside);
      fs::rename(copy, moved);
      const std::string line = "Another program (process " + std::to_string(program->pid()) +
                               ") took this data folder's claim file " +
                               (data / ".instance").string() +
                               " while this copy ran, and is not Caldermoss. Close that program "
                               "(a backup or sync tool, say); this copy takes the claim back once "
                               "it lets go.\n";
      ASSERT_TRUE(test_support::eventually(
          [&] {
            stderr_said += app.stderr_so_far();
            return stderr_said.find(line) != std::string::npos;
          },
          20s))
          << "the premise: the copy keeps its claim beside the program's\n"
          << stderr_said;
    } else {
      fs::rename(moved, aside);
    }
  }
  const auto before = tree_at(moved);

  std::string secret;
  std::string imported_end;
  std::string media_result;
  std::optional<std::map<std::string, std::string>> after;
  switch (row.writer) {
    case Writer::update_preferences: {
      auto saved =
          bridge->call("save_app_update_preferences",
                       {{"input", {{"autoDownload", true}, {"expectedRevision", revision}}}});
      EXPECT_EQ(saved["ok"], true) << saved.dump();
      EXPECT_EQ(saved["result"]["autoDownload"], true) << saved.dump();
      break;
    }
    case Writer::reporting_choices: {
      auto saved = bridge->call("save_product_operations_preferences",
                                {{"choices", {{"usage", false}, {"diagnostics", false}}},
                                 {"expectedRevision", revision}});
      EXPECT_EQ(saved["result"]["status"], json("ready")) << saved.dump();
      EXPECT_EQ(saved["result"]["saved"], json({{"usage", false}, {"diagnostics", false}}))
          << saved.dump();
      EXPECT_EQ(saved["result"]["revision"], revision + 1) << saved.dump();
      break;
    }
    case Writer::project_secret: {
      secret = "value-of-" + std::string(named(row.shape).name);
      auto saved = bridge->call("save_project_secret",
                                {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", secret}});
      EXPECT_EQ(saved["ok"], true) << saved.dump();
      EXPECT_EQ(saved["result"]["key"], json("API_KEY")) << saved.dump();
      break;
    }
    case Writer::imported_command: {
      std::ofstream(events, std::ios::app)
          << R"({"type":"project.import.process_requested","jobRef":")" << grant_fixture::kJob
          << "\"}\n";
      // Its workspace is not there: the command fails before a program starts, and its end is
      // kept and sent.
      EXPECT_TRUE(test_support::eventually(
          [&] {
            for (const auto& r : test_support::read_json_lines(box.agent_log())) {
              if (r.value("path", "") == "/project-imports/process/native/append")
                imported_end = r["body"].get<std::string>();
            }
            return !imported_end.empty();
          },
          30s))
          << "the command's end was not sent";
      const auto sent = json::parse(imported_end, nullptr, false);
      EXPECT_EQ(sent.value("/event/kind"_json_pointer, json()), json("exit")) << imported_end;
      EXPECT_EQ(sent.value("/event/exitCode"_json_pointer, json()), json(1)) << imported_end;
      break;
    }
    case Writer::media_attempt: {
      std::ofstream(events, std::ios::app)
          << json{{"type", "media.generation.requested"}, {"attemptId", attempt}}.dump() << '\n';
      EXPECT_TRUE(test_support::eventually(
          [&] {
            for (const auto& r : box.requests()) {
              if (r["method"] == "POST" && r["path"] == attempt_route + "result")
                media_result = r["body"].get<std::string>();
            }
            return !media_result.empty();
          },
          60s))
          << "the attempt's result was not posted; the agent service was asked for" <<
          [&] {
            std::string paths;
            for (const auto& r : box.requests())
              paths += " " + r.value("method", "") + " " + r.value("path", "");
            return paths;
          }()
          << "\n"
          << app.stderr_so_far();
      EXPECT_TRUE(media_result.starts_with(R"({"status":"completed","output":)")) << media_result;
      break;
    }
    case Writer::quit:
      break;
  }
  if (row.writer != Writer::quit)
    after = tree_at(moved);

  app.terminate();
  const auto status = app.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the app did not exit";
  stderr_said += app.stderr_text();
  if (row.writer == Writer::quit) {
    after = tree_at(moved);
    EXPECT_EQ(*status, 0) << stderr_said;
    EXPECT_EQ(stderr_said.find("Local runtime process settlement could not be recorded."),
              std::string::npos)
        << stderr_said;
  }

  // Written in the folder the copy holds.
  switch (row.writer) {
    case Writer::update_preferences: {
      auto stored = parsed(held / "app-updates" / "preferences.json");
      EXPECT_EQ(stored["autoDownload"], true) << stored.dump();
      EXPECT_EQ(stored["revision"], revision + 1) << stored.dump();
      break;
    }
    case Writer::reporting_choices: {
      auto stored = parsed(held / "product-operations" / "preferences.json");
      EXPECT_EQ(stored["usage"], false) << stored.dump();
      EXPECT_EQ(stored["diagnostics"], false) << stored.dump();
      EXPECT_EQ(stored["revision"], revision + 1) << stored.dump();
      break;
    }
    case Writer::project_secret: {
      auto vault = secret_vault::Vault::open(held);
      ASSERT_TRUE(vault) << "the vault of the folder the copy holds";
      auto stored =
          secret_vault_handle::jobs::value_for_view(*vault, std::nullopt, "p1", "API_KEY");
      ASSERT_TRUE(stored) << "the secret is not in the folder the copy holds";
      EXPECT_EQ(stored->reveal(), secret);
      break;
    }
    case Writer::imported_command: {
      const fs::path processes = held / "project-imports-native" / "processes";
      const fs::path claim = processes / "claims" / grant_fixture::kJob;
      EXPECT_TRUE(fs::is_regular_file(claim / "reserved.json"));
      EXPECT_TRUE(fs::is_regular_file(claim / "decision.json"));
      // Kept by its guard, or, where the run was refused before it had one (the runtime's programs
      // are handed on by their path, and nothing may be there), by its claim.
      const fs::path guard =
          processes / grant_fixture::grant()["processGrant"]["markerRef"].get<std::string>();
      const fs::path kept = fs::exists(guard) ? guard : claim;
      EXPECT_EQ(test_support::read_file(kept / "process-terminal.json"), imported_end) << kept;
      break;
    }
    case Writer::media_attempt: {
      const fs::path stage = held / "media-generation-staging" / attempt;
      EXPECT_EQ(test_support::read_file(stage / "output.mp4"), provider->video());
      EXPECT_TRUE(fs::exists(stage / "native.settled"));
      break;
    }
    case Writer::quit: {
      auto stored = parsed(held / use_record);
      EXPECT_EQ(stored["owner"], json("settled")) << stored.dump();
      break;
    }
  }
  // And nothing at the path: no folder made again there, the copy put there as it was.
  if (row.shape != Shape::in_place) {
    EXPECT_EQ(changes(before, *after), "") << "at " << moved.string();
  }
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Shape shape : {Shape::in_place, Shape::moved_aside, Shape::swapped_for_a_held_copy,
                            Shape::above_moved_aside, Shape::above_swapped_for_a_held_copy}) {
    for (const Writer writer :
         {Writer::update_preferences, Writer::reporting_choices, Writer::project_secret,
          Writer::imported_command, Writer::media_attempt, Writer::quit})
      out.push_back({shape, writer});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EachWriter, ACopyWhoseFolderMovedUnderIt, ::testing::ValuesIn(rows()),
                         row_name);

}  // namespace
}  // namespace caldermoss::app_harness
