#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

extern char** environ;

namespace caldermoss::platform {
namespace {

using nlohmann::json;

const std::string kHelper = std::string(CALDERMOSS_BIN_DIR) + "/framework_instance_helper";

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  std::string line() {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, out) == nullptr)
      return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n')
      s.pop_back();
    return s;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    if (out)
      std::fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

// Starts the helper with its own XDG_RUNTIME_DIR, stdout on a pipe.
std::unique_ptr<Child> spawn_helper(const std::filesystem::path& runtime,
                                    std::vector<std::string> extra) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> args = {kHelper, "com.example.caldermoss.instance"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = {"XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env_s.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> envp;
  for (auto& e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  auto child = std::make_unique<Child>();
  EXPECT_EQ(::posix_spawn(&child->pid, kHelper.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  child->out = ::fdopen(fds[0], "r");
  return child;
}

// Leaves a socket file behind with nobody listening on it.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(PlatformSingleInstance, SecondLaunchHandsOverAndEnds) {
  testing::TempDir runtime;
  auto socket = runtime.path() / "com.example.caldermoss.instance.instance";
  make_stale_socket(socket);

  auto first = spawn_helper(runtime.path(), {});
  ASSERT_EQ(first->line(), "ready");
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = spawn_helper(runtime.path(), {"--caldermoss-save-for-uninstall", "tok"});
  EXPECT_EQ(second->wait(), 0);  // handed over, ended with 0 and printed nothing
  auto got = json::parse(first->line());
  EXPECT_EQ(got["args"], json::array({kHelper, "com.example.caldermoss.instance",
                                      "--caldermoss-save-for-uninstall", "tok"}));
  EXPECT_FALSE(got["cwd"].get<std::string>().empty());
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));  // removed when the loop ended
}

TEST(PlatformSingleInstance, OtherUsersAreIgnored) {
  if (::getuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0755);
  auto socket = runtime.path() / "com.example.caldermoss.instance.instance";
  auto first = spawn_helper(runtime.path(), {});
  ASSERT_EQ(first->line(), "ready");
  ::chmod(socket.c_str(), 0777);  // let the other user reach the socket itself

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    auto r = hand_over_to_running_instance(socket, {"intruder"}, "/");
    ::_exit(r && *r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // refused, not taken

  auto r = hand_over_to_running_instance(socket, {"owner"}, "/work");
  ASSERT_TRUE(r && *r);
  auto got = json::parse(first->line());
  EXPECT_EQ(got["args"], json::array({"owner"}));  // the intruder's launch never arrived
  EXPECT_EQ(first->wait(), 0);
}

TEST(PlatformSingleInstance, NobodyListening) {
  testing::TempDir dir;
  auto r = hand_over_to_running_instance(dir.path() / "none.sock", {"a"}, "/");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace caldermoss::platform
