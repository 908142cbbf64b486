#include "test_support/fuse_mount.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {
namespace {

constexpr const char* kBindfs = "/usr/bin/bindfs";
constexpr const char* kFusermount = "/usr/bin/fusermount3";

// A FUSE mount at `at` that was not there when it read `before`: the folder holding `at` may be
// on FUSE itself.
bool fuse_at(const std::filesystem::path& at, dev_t before) {
  struct statfs fs {};
  struct stat st {};
  return ::statfs(at.c_str(), &fs) == 0 &&
         static_cast<unsigned long>(fs.f_type) == FUSE_SUPER_MAGIC &&
         ::stat(at.c_str(), &st) == 0 && st.st_dev != before;
}

// What the daemon wrote before it ended: its reason.
std::string written(int file) {
  std::string text(4096, '\0');
  const ssize_t n = ::pread(file, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace

std::expected<std::unique_ptr<FuseMount>, std::string> FuseMount::bind(
    const std::filesystem::path& backing, const std::filesystem::path& at,
    const std::vector<std::string>& options) {
  if (!std::filesystem::exists(kBindfs))
    return std::unexpected(
        std::string("needs bindfs for a FUSE mount of its own (scripts/install-deps)"));
  // A file, not a pipe: a daemon that says much while it runs never waits on a reader.
  unique_fd::UniqueFd said(::memfd_create("bindfs-stderr", MFD_CLOEXEC));
  unique_fd::UniqueFd given(said ? ::fcntl(said.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!given)
    return std::unexpected(std::string("needs a file for the FUSE daemon's messages: ") +
                           std::strerror(errno));
  struct stat unmounted {};
  if (::stat(at.c_str(), &unmounted) != 0)
    return std::unexpected("needs a folder to mount on at " + at.string() + " (" +
                           std::strerror(errno) + ")");
  process::LaunchOptions launch;
  launch.executable = std::filesystem::path(kBindfs);
  // In the foreground, so that it is the process tied to the test; auto_unmount lets the mount
  // go when it ends, however it ends.
  launch.argv = {kBindfs, "-f", "-o", "auto_unmount"};
  launch.argv.insert(launch.argv.end(), options.begin(), options.end());
  launch.argv.push_back(backing.string());
  launch.argv.push_back(at.string());
  launch.environment = {"PATH=/usr/bin:/bin"};
  launch.err = process::Stdio::file(std::move(given));
  end_with_this_process(launch, "KILL");
  auto daemon = process::Child::spawn(std::move(launch));
  if (!daemon)
    return std::unexpected("needs bindfs to start: " + daemon.error().message);
  bool ended = false;
  const bool mounted = eventually(
      [&] {
        const auto gone = daemon->leader_exited();
        ended = !gone || *gone;
        return ended || fuse_at(at, unmounted.st_dev);
      },
      std::chrono::seconds(20));
  if (!mounted || ended) {
    (void)daemon->kill();
    const std::string why = written(said.get());
    return std::unexpected(
        "needs a FUSE mount of its own (bindfs: " +
        (why.empty() ? std::string(mounted ? "ended" : "no mount within 20 s") : why) + ")");
  }
  return std::unique_ptr<FuseMount>(new FuseMount(at, std::move(*daemon)));
}

FuseMount::~FuseMount() {
  // Let go lazily, so that a file the row left open does not keep the mount; the daemon ends
  // once the kernel lets it go.
  bool let_go = false;
  if (std::filesystem::exists(kFusermount)) {
    process::LaunchOptions unmount;
    unmount.executable = std::filesystem::path(kFusermount);
    unmount.argv = {kFusermount, "-u", "-z", at_.string()};
    unmount.environment = {"PATH=/usr/bin:/bin"};
    const auto run = process::run(std::move(unmount), {.time_limit = std::chrono::seconds(20)});
    let_go = run && run->status.success();
  }
  if (!let_go)
    (void)::umount2(at_.c_str(), MNT_DETACH);
  (void)daemon_.wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(20)));
}

}  // namespace caldermoss::test_support
