/*
 * Runs a copy of the CI script in a throwaway checkout where the tools it calls are replaced by
 * small recorders. The fixture builds that checkout once per test, and each run gets a temporary
 * folder of its own, from which the list of calls and the script's log are read back. The test
 * then compares output, calls and log between a run as root, when it has root, and a run as an
 * ordinary user.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

namespace fs = std::filesystem;

const fs::path kCiRun = fs::path(CALDERMOSS_SOURCE_DIR) / ".ci" / "run";

// `.ci/run` in a checkout of stand-ins: each program and script it calls writes down its name and
// ends well.
class CiRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / ".ci");
    fs::copy_file(kCiRun, root_ / ".ci" / "run");
    for (const char* folder : {"scripts", "bin"})
      fs::create_directory(root_ / folder);
    for (const char* program :
         {"scripts/test-as-ordinary-user", "scripts/compare-test-discoveries",
          "scripts/check-thread-safety", "scripts/check-layout", "scripts/check-thread-makers",
          "bin/make", "bin/cmake", "bin/ctest"}) {
      test_support::write_file(root_ / program,
                               "#!/bin/sh\necho \"" + std::string(program) + "\" >>\"$CALLED\"\n");
      // The shell must read a script as well as execute it, so other users need both permissions.
      fs::permissions(root_ / program, fs::perms::owner_all | fs::perms::group_all |
                                           fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(dir_.path(), fs::perms::all);
  }

  // What it wrote, which of its stand-ins it called and its log, run as `user` (as this process
  // where none is given) with a temporary folder of its own.
  struct Ran {
    std::string said;
    std::string called;
    std::string log;
  };
  Ran run_as(std::optional<uid_t> user) {
    // The counter gives tmp1, tmp2 and so on, which keeps the calls and log of one run out of the
    // next.
    const fs::path tmp = root_ / ("tmp" + std::to_string(++runs_));
    fs::create_directory(tmp);
    // This process owns the folder, but a run as another user has to create files in it.
    fs::permissions(tmp, fs::perms::all);
    const fs::path called = tmp / "called";
    std::vector<std::string> argv = {(root_ / ".ci" / "run").string()};
    if (user) {
      const std::string id = std::to_string(*user);
      // Goes in front of the script's path, so setpriv becomes the program to launch and starts
      // the script with the new ids. The executable is read from argv.front() below and must
      // therefore be set after this.
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    process::LaunchOptions options;
    options.executable = fs::path(argv.front());
    options.argv = argv;
    options.environment = {"PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                           "TMPDIR=" + tmp.string(), "CALLED=" + called.string()};
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    process::RunLimits limits;
    limits.time_limit = std::chrono::seconds(60);
    auto ran = process::run(std::move(options), limits);
    if (!ran)
      throw std::runtime_error(ran.error().message);
    EXPECT_EQ(ran->status.code, 0) << ran->stderr_text;
    Ran out{ran->stdout_text, test_support::read_file(called), ""};
    // Only the start of the log's name is known here, so the folder is searched; without a match
    // `log` stays empty.
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("caldermoss-ci-"))
        out.log = test_support::read_file(entry.path());
    }
    return out;
  }

  // Another user must reach the checkout.
  const test_support::ReachableTemporaryRoot reachable_;
  test_support::TempDir dir_;
  int runs_ = 0;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  fs::path root_ = dir_ / "checkout";
};

// As root both ordinary-user passes run; as an ordinary user they are left out, and one line
// says so and why.
TEST_F(CiRunTest, SaysWhichStepsItLeavesOutAsAnOrdinaryUser) {
  const std::string left_out =
      ".ci/run: leaves out both ordinary-user passes (of build/ci and build/release-tests): not "
      "root, and this run is an ordinary user's own already\n";
  // Stays empty when the test is not root, and run_as then keeps the current user, who is already
  // an ordinary one.
  std::optional<uid_t> as;
  if (::geteuid() == 0) {
    SCOPED_TRACE("as root");
    const Ran ran = run_as(std::nullopt);
    EXPECT_EQ(ran.said.find("leaves out"), std::string::npos) << ran.said;
    std::size_t passes = 0;
    // Counts the recorded calls by searching on from one past the last match; one pass for each of
    // the two builds makes 2.
    for (auto at = ran.called.find("scripts/test-as-ordinary-user"); at != std::string::npos;
         at = ran.called.find("scripts/test-as-ordinary-user", at + 1))
      ++passes;
    EXPECT_EQ(passes, 2u) << ran.called;
    // Skips only the second half: the root checks above have already run, and a failure there
    // still counts.
    if (const auto lacking = test_support::lacks_another_user(4242); !lacking.empty())
      GTEST_SKIP() << lacking;
    as = 4242;
  }
  SCOPED_TRACE("as an ordinary user");
  const Ran ran = run_as(as);
  // Compares the start of the output, so the notice must come before anything else the script
  // prints.
  EXPECT_EQ(ran.said.substr(0, left_out.size()), left_out);
  EXPECT_EQ(ran.called.find("test-as-ordinary-user"), std::string::npos) << ran.called;
  // Shows that the script did go on to its other steps; otherwise the missing pass above could
  // just mean that it called nothing.
  EXPECT_NE(ran.called.find("bin/make"), std::string::npos) << ran.called;
  EXPECT_EQ(ran.log.substr(0, left_out.size()), left_out) << "not in its log";
}

}  // namespace
}  // namespace caldermoss
