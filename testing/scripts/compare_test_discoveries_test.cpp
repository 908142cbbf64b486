#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(CALDERMOSS_SOURCE_DIR) / "scripts" / "compare-test-discoveries";

void write_program(const fs::path& path, const std::string& body) {
  test_support::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// The process id a shell wrote to `file`, once its line is whole.
bool read_pid(const fs::path& file, pid_t& pid) {
  const std::string text = test_support::read_file(file);
  if (text.empty() || text.back() != '\n')
    return false;
  pid = std::stoi(text);
  return true;
}

// The comparison passes only when every program was listed twice and compared: a program that
// cannot list its tests fails it, and so does a run whose steps never ran (started as
// `sh <copy>` from a copy without its execute bit, it cannot start itself for each program).
TEST(CompareTestDiscoveries, PassesOnlyWhenEveryProgramWasCompared) {
  struct Row {
    const char* name;
    bool as_copy_without_execute_bit;
    bool one_cannot_list;
    int code;
    std::string said;     // on standard output
    std::string ends_in;  // the last line of standard error
  };
  const test_support::TempDir dir;
  const fs::path bin = dir / "bin";
  const std::string where = bin.string();
  const Row rows[] = {
      {"every program lists the same names twice", false, false, 0,
       "compare-test-discoveries: 2 test programs in " + where + " list the same names twice\n",
       ""},
      {"a program cannot list its tests", false, true, 1,
       "broken_tests: cannot list its tests (listing 1 ended with status 3)\n  no listing\n",
       "compare-test-discoveries: 1 of 2 test programs in " + where +
           " fail the comparison (above)\n"},
      {"started from a copy without its execute bit", true, false, 1, "",
       "compare-test-discoveries: 2 of 2 test programs in " + where +
           " were not compared: their steps did not run\n"},
  };
  const fs::path copy = dir / "copy" / "compare-test-discoveries";
  fs::create_directories(copy.parent_path());
  fs::copy_file(kScript, copy);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(bin);
    fs::create_directories(bin);
    write_program(bin / "good_tests", "printf 'Suite.\\n  Case\\n'\n");
    write_program(bin / "broken_tests", row.one_cannot_list ? "echo 'no listing' >&2\nexit 3\n"
                                                            : "printf 'Other.\\n  Row\\n'\n");
    process::LaunchOptions options;
    if (row.as_copy_without_execute_bit) {
      options.executable = fs::path("/bin/sh");
      options.argv = {"sh", copy.string(), where};
    } else {
      options.executable = kScript;
      options.argv = {kScript.string(), where};
    }
    options.environment = {"PATH=/usr/bin:/bin", "JOBS=2"};
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    process::RunLimits limits;
    limits.time_limit = std::chrono::seconds(60);
    auto ran = process::run(std::move(options), limits);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, row.code) << ran->stderr_text;
    EXPECT_EQ(ran->stdout_text, row.said);
    const std::string& err = ran->stderr_text;
    const auto last = err.rfind('\n', err.size() < 2 ? 0 : err.size() - 2);
    EXPECT_EQ(last == std::string::npos ? err : err.substr(last + 1), row.ends_in) << err;
  }
}

// However the comparison is cancelled, it ends the listing it started before it ends, also one
// that ignores TERM, and leaves no temporary folder behind.
TEST(CompareTestDiscoveries, ACancelEndsItsListingsAndRemovesItsFolder) {
  enum class Shape { term_to_it, ctrl_c_to_its_group, hup_to_it, its_parent_ends, its_reader_went };
  struct Row {
    const char* name;
    Shape shape;
    int code;  // of the comparison, when it is our child
  };
  const Row rows[] = {
      {"TERM to the comparison alone", Shape::term_to_it, 143},
      {"Ctrl-C to the comparison's group", Shape::ctrl_c_to_its_group, 130},
      {"HUP to the comparison alone", Shape::hup_to_it, 129},
      {"the end of the comparison's parent", Shape::its_parent_ends, 0},
      {"TERM after the reader of its messages went away", Shape::its_reader_went, 143},
  };
  const test_support::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path listing = dir / "listing";
  const fs::path started = dir / "started";
  fs::create_directories(bin);
  write_program(bin / "deaf_tests",
                "trap '' TERM\necho $$ >'" + listing.string() + "'\nexec sleep 300\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test_support::TempDir tmp;
    fs::remove(listing);
    fs::remove(started);
    process::LaunchOptions options;
    if (row.shape == Shape::its_parent_ends) {
      // A go-between that starts the comparison, names it and waits for it, killed below.
      options.executable = fs::path("/bin/sh");
      options.argv = {"sh",
                      "-c",
                      "\"$0\" \"$1\" & echo $! >\"$2\"; wait",
                      kScript.string(),
                      bin.string(),
                      started.string()};
    } else {
      options.executable = kScript;
      options.argv = {kScript.string(), bin.string()};
    }
    options.environment = {"PATH=/usr/bin:/bin", "JOBS=2", "TMPDIR=" + tmp.path().string()};
    if (row.shape == Shape::its_reader_went) {
      options.out = process::Stdio::pipe();
      options.err = process::Stdio::pipe();
    }
    auto child = process::Child::spawn(std::move(options));
    ASSERT_TRUE(child) << child.error().message;
    pid_t listed = -1;
    ASSERT_TRUE(test_support::eventually([&] { return read_pid(listing, listed); }))
        << "the listing never started";
    pid_t comparison = child->pid();
    switch (row.shape) {
      case Shape::term_to_it:
        ::kill(comparison, SIGTERM);
        break;
      case Shape::hup_to_it:
        ::kill(comparison, SIGHUP);
        break;
      case Shape::ctrl_c_to_its_group:
        child->signal_group(SIGINT);
        break;
      case Shape::its_parent_ends:
        // Named by the go-between, which may not have written it yet.
        ASSERT_TRUE(test_support::eventually([&] { return read_pid(started, comparison); }));
        ::kill(child->pid(), SIGKILL);
        break;
      case Shape::its_reader_went:
        // As when the same Ctrl-C ended the tee its messages go to.
        (void)child->take_stdout();
        (void)child->take_stderr();
        ::kill(comparison, SIGTERM);
        break;
    }
    // A listing that ignores TERM is killed after a grace of a few seconds; the bound is for a
    // slow runner.
    const auto deadline =
        async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(60));
    auto status = child->wait(deadline);
    ASSERT_TRUE(status);
    if (row.shape == Shape::its_parent_ends) {
      EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(comparison); },
                                           std::chrono::seconds(60)))
          << "the comparison goes on without its parent";
    } else {
      EXPECT_EQ(status->code, row.code);
    }
    EXPECT_TRUE(test_support::process_ended(listed))
        << "the listing " << listed << " outlived the comparison";
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0)
        << "the comparison left its temporary folder";
    if (!test_support::process_ended(listed))
      ::kill(listed, SIGKILL);
  }
}

}  // namespace
}  // namespace caldermoss
