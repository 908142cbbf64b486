// The generator as the build runs it: a real child process over fixture directories.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace {

// status stays -1 when the launch fails or the child leaves no exit code, so it matches neither
// the 0 nor the 1 the tests expect.
struct GenRun {
  int status = -1;
  std::string err;
};

// Members are public because the refusal cases reach write and dir_ from functions outside the
// class.
class ContextGen : public ::testing::Test {
 public:
  // Creates missing parent directories and replaces an existing file; binary mode keeps the bytes
  // as given.
  void write(const std::filesystem::path& rel, const std::string& content) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }

  // A file that cannot be opened reads as an empty string, so later searches in it find nothing.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  GenRun gen(std::vector<std::string> args) {
    caldermoss::process::LaunchOptions options;
    options.executable = std::filesystem::path(CALDERMOSS_BIN_DIR) / "context_gen";
    // argv[0] is the program itself; the generator's own arguments follow it.
    options.argv.push_back(std::string(CALDERMOSS_BIN_DIR) + "/context_gen");
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.err = caldermoss::process::Stdio::pipe();
    GenRun run;
    auto ran =
        caldermoss::process::run(std::move(options), {.time_limit = std::chrono::seconds(60)});
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    if (ran) {
      EXPECT_FALSE(ran->timed_out);
      run.status = ran->status.code.value_or(-1);
      run.err = std::move(ran->stderr_text);
    }
    return run;
  }

  // out.cpp lies beside web, not in it, so the result of one run is not an input of the next.
  GenRun assets() {
    return gen({"assets", (dir_ / "web").string(), "caldermoss-forvale@0.9.0",
                (dir_ / "out.cpp").string()});
  }

  GenRun commands(const std::string& list) {
    write("commands.txt", list);
    return gen({"commands", (dir_ / "commands.txt").string(), (dir_ / "out.hpp").string(),
                (dir_ / "out.cpp").string()});
  }

  // Must stay declared before dir_, which is initialised from it.
  caldermoss::test_support::TempDir temp_;
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(ContextGen, ManifestListsPageScriptsButNotWorkers) {
  write("web/index.html", "<!doctype html>");
  write("web/assets/app.js", "console.log(1)");
  // Same content as app.js, hence the same hash. The four hashes expected below are app, same and
  // the two workers; the stylesheet adds none.
  write("web/assets/same.js", "console.log(1)");
  write("web/assets/pdf.worker.mjs", "self.onmessage = null");
  write("web/assets/encoding-worker.js", "postMessage(0)");
  write("web/assets/app.css", "body{}");
  ASSERT_EQ(assets().status, 0);
  const std::string out = read(dir_ / "out.cpp");

  // The manifest is JSON inside a C++ string literal, so its quotes appear with backslashes in the
  // generated source.
  EXPECT_NE(out.find(R"(\"filename\":\"assets/app.js\")"), std::string::npos);
  EXPECT_NE(out.find(R"(\"filename\":\"assets/same.js\")"), std::string::npos);
  EXPECT_EQ(out.find(R"(\"filename\":\"assets/pdf.worker.mjs\")"), std::string::npos);
  EXPECT_EQ(out.find(R"(\"filename\":\"assets/encoding-worker.js\")"), std::string::npos);
  // Every script is hashed, workers included, and identical scripts keep both entries.
  EXPECT_NE(out.find("constexpr std::array<std::string_view, 4> kScriptHashes"), std::string::npos);
  EXPECT_NE(out.find("\"/forvale-diagnostics.json\", {"), std::string::npos);
}

TEST_F(ContextGen, BuildIdFollowsEveryByteOfTheFrontEnd) {
  // Runs the generator afresh each time and cuts out the 64 characters after the tag. A missing
  // tag gives an empty string, which the size check rejects.
  auto build_id = [&] {
    EXPECT_EQ(assets().status, 0);
    const std::string out = read(dir_ / "out.cpp");
    const std::string tag = R"(\"buildId\":\")";
    auto at = out.find(tag);
    return at == std::string::npos ? std::string() : out.substr(at + tag.size(), 64);
  };
  write("web/index.html", "<p>a</p>");
  write("web/x", "yz");
  const std::string first = build_id();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same files must give the same id on a second run.
  EXPECT_EQ(build_id(), first);

  // Moving a byte from a content into a key is still a different front end.
  std::filesystem::remove(dir_ / "web/x");
  // "x" with "yz" and "xy" with "z" both join to "xyz", so an id over plainly joined names and
  // contents would not change.
  write("web/xy", "z");
  EXPECT_NE(build_id(), first);
}

TEST_F(ContextGen, RefusesFrontEndsItCannotEmbedSafely) {
  struct Case {
    const char* what;
    void (*prepare)(ContextGen&);
    const char* message;
  };
  const Case cases[] = {
      {"no entry page", [](ContextGen& t) { t.write("web/assets/app.js", "1"); },
       "has no index.html"},
      {"link out of the tree",
       [](ContextGen& t) {
         // With an entry page in place, the link is the one thing left to refuse.
         t.write("web/index.html", "x");
         t.write("secret.txt", "s");
         std::filesystem::create_symlink(t.dir_ / "secret.txt", t.dir_ / "web/leak.txt");
       },
       "is not a regular file"},
      {"own diagnostics file",
       [](ContextGen& t) {
         t.write("web/index.html", "x");
         t.write("web/forvale-diagnostics.json", "{}");
       },
       "is made by the build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case wrote, so each refusal has a single cause.
    std::filesystem::remove_all(dir_ / "web");
    c.prepare(*this);
    auto run = assets();
    // Exactly 1, so a crash or failed launch, reported as -1, does not pass for a refusal.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.cpp"));
  }
}

TEST_F(ContextGen, RefusesABadCommandList) {
  struct Case {
    const char* list;
    const char* message;
  };
  // The first list shows that a name counts as repeated even under another subsystem, and that the
  // message gives the line of the second entry.
  const Case cases[] = {
      {"3 get_project\n4 get_project\n", "line 2: 'get_project' listed twice"},
      {"3 Get_project\n", "bad command name"},
      {"3 get-project\n", "bad command name"},
      {"3 get__project\n", "bad command name"},
      {"3 get_project_\n", "bad command name"},
      {"0 get_project\n", "bad subsystem"},
      {"get_project\n", "expected '<subsystem> <name>'"},
      {"3 get_project extra\n", "expected '<subsystem> <name>'"},
      {"# only a comment\n", "no commands listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto run = commands(c.list);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A refused list must leave no header behind; commands passes the same output path in every
    // case.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.hpp"));
  }
}

TEST_F(ContextGen, SortsTheCommandListItIsGiven) {
  ASSERT_EQ(commands("# comment\n9 b_cmd\n3 a_cmd\n").status, 0);
  const std::string header = read(dir_ / "out.hpp");
  const auto a = header.find("\"a_cmd\"");
  const auto b = header.find("\"b_cmd\"");
  // npos is the largest value, so a missing name could otherwise satisfy the comparison of
  // positions.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_NE(header.find("kCommandCount = 2;"), std::string::npos);
  const std::string source = read(dir_ / "out.cpp");
  EXPECT_LT(source.find("\"allow-a-cmd\""), source.find("\"allow-b-cmd\""));
  // With the line before, this gives the order allow-a, allow-b, deny-a: all allow texts come
  // before the first deny text.
  EXPECT_LT(source.find("\"allow-b-cmd\""), source.find("\"deny-a-cmd\""));
}

}  // namespace
