#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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

}  // namespace
}  // namespace caldermoss
