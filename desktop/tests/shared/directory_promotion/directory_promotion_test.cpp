/*
 * Tests the helper mode that moves a prepared directory into its final place, as told by a JSON
 * request on standard input. A request names both parents by path, device and inode and the source
 * by name, device and inode, and the result comes back as an exit code. The fixture builds a valid
 * request from the real directories; tests then alter the request or the directories and check
 * both the code and what is left on disk. Most cases call run() in this process, and a few launch
 * the executable.
 */
#include "shared/directory_promotion/directory_promotion.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::directory_promotion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

std::string number(std::uint64_t n) {
  return std::to_string(n);
}

json identity(const fs::path& p) {
  // lstat does not follow links, so a link would yield its own identity. The numbers go out as
  // decimal strings because the request refuses a device given as a JSON number.
  struct stat st {};
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {{"device", number(st.st_dev)}, {"inode", number(st.st_ino)}};
}

class PromotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source_parent_ / "stage");
    // Owner-only access is what the mode demands of the source parent. The destination parent
    // below keeps its default permissions.
    fs::permissions(source_parent_, fs::perms::owner_all);
    write_file(source_parent_ / "stage" / "payload", "prepared");
    fs::create_directories(destination_parent_);
  }

  json parent(const fs::path& p) {
    json j = identity(p);
    j["path"] = p.string();
    return j;
  }

  // Reads the identities at the time of the call, so build the request after the last change to
  // the directories.
  json request() {
    json source = identity(source_parent_ / "stage");
    source["name"] = "stage";
    return {{"sourceParent", parent(source_parent_)},
            {"source", source},
            {"destinationParent", parent(destination_parent_)},
            {"destination", "placed"}};
  }

  // `app` in its helper mode, the request on standard input; nothing may be printed.
  int launch(const std::string& input, std::vector<std::string> extra = {}) {
    // Lies outside both parents, so it does not disturb the checks on their contents.
    const fs::path in = temp_.path() / "request";
    write_file(in, input);
    process::LaunchOptions options;
    options.executable = fs::path(CALDERMOSS_BIN_DIR) / "app";
    options.argv = {"app", "--forvale-promote-directory"};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.in =
        process::Stdio::file(unique_fd::UniqueFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC)));
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    process::RunLimits limits;
    limits.time_limit = std::chrono::seconds(30);
    auto ran = process::run(std::move(options), limits);
    EXPECT_TRUE(ran.has_value());
    if (!ran)
      return -1;
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->stdout_text, "");
    EXPECT_EQ(ran->stderr_text, "");
    // A run that ended without an exit code gives -1.
    return ran->status.code.value_or(-1);
  }

  // The same mode in this process, for the cases that need nothing of the executable.
  int direct(const std::string& input) {
    const fs::path in = temp_.path() / "request";
    write_file(in, input);
    unique_fd::UniqueFd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    return run(fd.get());
  }

  // Needs both halves, so a copy that left the source behind would not count as moved.
  bool moved() const {
    return fs::exists(destination_parent_ / "placed" / "payload") &&
           !fs::exists(source_parent_ / "stage");
  }

  test_support::TempDir temp_;
  // Made canonical because the mode refuses paths that go through a link, and the temporary
  // directory may lie behind one. temp_ must be declared first, as both paths are initialised from
  // it.
  fs::path source_parent_ = fs::canonical(temp_.path()) / "private";
  fs::path destination_parent_ = fs::canonical(temp_.path()) / "destination";
};

TEST_F(PromotionTest, MovesTheNamedDirectoryIntoPlace) {
  json r = request();
  // One leading plus is allowed in a number, so this request must still succeed.
  r["source"]["inode"] = "+" + r["source"]["inode"].get<std::string>();
  EXPECT_EQ(launch(r.dump()), promoted);
  EXPECT_TRUE(moved());
  EXPECT_EQ(read_file(destination_parent_ / "placed" / "payload"), "prepared");
}

TEST_F(PromotionTest, RefusesRequestsThatDoNotNameExactlyThisDirectory) {
  // Leads to the right directory with the right device and inode, so the refusal comes from the
  // link in the path alone.
  fs::create_directory_symlink(source_parent_, temp_.path() / "alias");
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // The path ending in ".." also resolves to the real source parent and is refused for its
  // spelling. Both "a/b" and ".." fail as destinations because the name must be a single entry
  // inside the parent.
  const Case cases[] = {
      {"device as a number", [](json& r) { r["source"]["device"] = 1; }},
      {"source inode of another directory",
       [&](json& r) { r["source"]["inode"] = identity(destination_parent_)["inode"]; }},
      {"parent device of another volume", [](json& r) { r["sourceParent"]["device"] = "0"; }},
      {"path through a link",
       [&](json& r) { r["sourceParent"]["path"] = (temp_.path() / "alias").string(); }},
      {"path with a trailing ..",
       [&](json& r) { r["sourceParent"]["path"] = (source_parent_ / "stage" / "..").string(); }},
      {"relative path", [](json& r) { r["destinationParent"]["path"] = "destination"; }},
      {"member named differently",
       [](json& r) {
         r["dest"] = r["destination"];
         r.erase("destination");
       }},
      {"extra member", [](json& r) { r["source"]["mode"] = "0700"; }},
      {"missing member", [](json& r) { r["destinationParent"].erase("inode"); }},
      {"destination with a slash", [](json& r) { r["destination"] = "a/b"; }},
      {"destination ..", [](json& r) { r["destination"] = ".."; }},
      {"source name empty", [](json& r) { r["source"]["name"] = ""; }},
      {"no such source", [](json& r) { r["source"]["name"] = "other"; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid request; the source is still in place because every case
    // before it was refused.
    json r = request();
    c.change(r);
    EXPECT_EQ(direct(r.dump()), refused) << c.what;
    EXPECT_TRUE(fs::exists(source_parent_ / "stage" / "payload")) << c.what;
    // symlink_status also notices a dangling link, which plain exists would report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination_parent_ / "placed"))) << c.what;
  }
  const std::string text = request().dump();
  // Text after the JSON value is refused, although trailing spaces are accepted.
  EXPECT_EQ(direct(text + " x"), refused);
  EXPECT_EQ(direct(R"({"destination":"a","destination":"b"})"), refused);
}

TEST_F(PromotionTest, TheSourceParentMustBePrivate) {
  fs::permissions(source_parent_, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  EXPECT_EQ(direct(request().dump()), refused);
  // With just the permissions put back the same request succeeds, so they were the sole reason for
  // the refusal.
  fs::permissions(source_parent_, fs::perms::owner_all);
  EXPECT_EQ(direct(request().dump()), promoted);
}

TEST_F(PromotionTest, AnExistingDestinationIsNeverReplaced) {
  write_file(destination_parent_ / "placed", "theirs");
  EXPECT_EQ(direct(request().dump()), destination_exists);
  EXPECT_EQ(read_file(destination_parent_ / "placed"), "theirs");
  fs::remove(destination_parent_ / "placed");
  // An empty directory is the telling case, since a plain rename would silently replace it.
  fs::create_directory(destination_parent_ / "placed");
  EXPECT_EQ(direct(request().dump()), destination_exists);
  EXPECT_TRUE(fs::is_empty(destination_parent_ / "placed"));
  EXPECT_TRUE(fs::exists(source_parent_ / "stage" / "payload"));
}

TEST_F(PromotionTest, InputSizeAndArguments) {
  std::string text = request().dump();
  // Pads the request with spaces to exactly the limit, which is still accepted; one byte more is
  // not.
  text.resize(kMaxRequestBytes, ' ');
  std::string over = text + " ";
  // The refused size goes first, because the accepted one moves the source away.
  EXPECT_EQ(direct(over), refused);
  EXPECT_EQ(direct(text), promoted);

  // A surplus argument ends the mode before standard input is read: a pipe nobody writes would
  // otherwise keep it waiting until the time limit.
  process::LaunchOptions options;
  options.executable = fs::path(CALDERMOSS_BIN_DIR) / "app";
  options.argv = {"app", "--forvale-promote-directory", "more"};
  options.in = process::Stdio::pipe();
  process::RunLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  auto ran = process::run(std::move(options), limits);
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->status.code, refused);
  // Without the surplus argument the input is read, and an empty object is refused for its missing
  // members.
  EXPECT_EQ(launch("{}"), refused);
}

TEST_F(PromotionTest, ParentsOnDifferentVolumes) {
  const fs::path volume = destination_parent_;
  const pid_t pid = ::fork();
  // The child mounts a tmpfs over the destination in a mount namespace of its own, made private so
  // the mount does not spread to the rest of the system. The request is built after the mount, so
  // it carries the identity of the new volume and fails for crossing devices, not for a mismatch.
  // Exit code 77 means the mounts were not permitted. _exit skips destructors, so the child does
  // not remove the directories the parent still uses.
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", volume.c_str(), "tmpfs", 0, nullptr) != 0)
      ::_exit(77);
    ::_exit(direct(request().dump()));
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls with a deadline, so a stuck child fails the test instead of hanging it.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), cross_device);
  EXPECT_TRUE(fs::exists(source_parent_ / "stage" / "payload"));
}

TEST(PromotionNumbers, DecimalWithAtMostOnePlus) {
  EXPECT_EQ(parse_number("0"), 0u);
  EXPECT_EQ(parse_number("+42"), 42u);
  // The largest 64-bit value passes; one more, in the list below, would overflow and is refused
  // rather than wrapped.
  EXPECT_EQ(parse_number("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "0x1", "18446744073709551616", "1e3"})
    EXPECT_FALSE(parse_number(bad).has_value()) << bad;
  // Both numbers must match, compared by value: "+7" equals 7, but in the next line "9" against 8
  // fails although the first pair agrees.
  EXPECT_TRUE(verify_identity("+7", "9", 7, 9));
  EXPECT_FALSE(verify_identity("7", "9", 7, 8));
}

}  // namespace
}  // namespace caldermoss::directory_promotion
