#include "maintenance/handoff/handoff.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"

namespace caldermoss::maintenance {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Taken while the program loads, before anything of it runs: the parent that started it.
const pid_t kParentAtStart = ::getppid();

// All of `bytes` down a pipe whose reader may be gone. That must come back as an error, not as
// the SIGPIPE that would end this process: the signal is held back for this thread and taken
// before the mask is restored.
bool write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const bool written = owned_files::write_all(fd, bytes).has_value();
  if (!written) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// The child notes its parent while it loads and reads the receipt only after that: once the pipe
// is empty, this process may end without the child mistaking its new parent for the one that
// wrote. A child that never reads is not waited for past the deadline.
void wait_until_taken(int fd, const ExitWait& taken) {
  const auto deadline = std::chrono::steady_clock::now() + taken.deadline;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued == 0)
      return;
    if (std::chrono::steady_clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(taken.step);
  }
}

}  // namespace

std::expected<void, std::string> wait_for_exit(std::int32_t pid, const ExitWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.deadline;
  for (;;) {
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      return {};
    // Any other answer (no permission, say) means the process is still there.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(texts::kSaving);
    std::this_thread::sleep_for(wait.step);
  }
}

namespace handoff {

namespace {

namespace record = json::record;

struct ActionName {
  using type = Action;
  static record::Read<Action> read(const json::Value& v) { return read_action(v); }
  static void write(Action action, json::Value& out) { out = write_action(action); }
};

// Exactly the challenge's bytes, each a number from 0 to 255.
struct Challenge {
  using type = std::array<std::uint8_t, kChallengeSize>;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(bytes, record::List<record::Int<std::uint8_t>>::read(v, path));
    if (bytes.size() != kChallengeSize)
      return std::unexpected(json::ReadError::invalid(std::string(path), "not 32 bytes"));
    type out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  static void write(const type& bytes, json::Value& out) {
    out = json::Value::array();
    for (std::uint8_t byte : bytes)
      out.push_back(byte);
  }
};

constexpr auto kReceipt = record::fields<Receipt>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Int<std::uint32_t>>("parent", &Receipt::parent),
    record::required<record::Int<std::uint32_t>>("child", &Receipt::child),
    record::required<ActionName>("action", &Receipt::action),
    record::required<Challenge>("challenge", &Receipt::challenge));

}  // namespace

std::string write_receipt(const Receipt& receipt) {
  // Only numbers and a fixed name: nothing that could fail to write.
  return json::write(record::write(kReceipt, receipt)).value_or(std::string());
}

std::expected<Receipt, std::string> read_receipt(std::string_view bytes) {
  auto read = record::read_text(kReceipt, bytes,
                                {.max_bytes = kInputCap, .numbers = json::Numbers::integers_only});
  if (!read)
    return fail(texts::kSaving);
  return *read;
}

std::filesystem::path receipt_path(const std::filesystem::path& data_dir, std::uint32_t child) {
  return data_dir / (".maintenance-" + std::to_string(child) + ".receipt");
}

std::expected<void, std::string> authorize(const std::filesystem::path& data_dir,
                                           std::int32_t child, Action action,
                                           unique_fd::UniqueFd pipe, const ExitWait& taken) {
  Receipt receipt{
      static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(child), action, {}};
  if (!random::fill(std::as_writable_bytes(std::span(receipt.challenge))))
    return fail(texts::kCleanup);
  const std::string bytes = write_receipt(receipt);
  const auto file = receipt_path(data_dir, receipt.child);
  if (!secret_vault::filesystem::write_private_new(file, std::as_bytes(std::span(bytes))))
    return fail(texts::kCleanup);

  const bool sent = write_to_pipe(pipe.get(), bytes);
  if (sent)
    wait_until_taken(pipe.get(), taken);
  pipe.reset();
  if (sent)
    return {};
  CALDERMOSS_CHECK(files::remove(file));
  return fail(texts::kCleanup);
}

pid_t parent_at_start() {
  return kParentAtStart;
}

std::expected<Action, std::string> wait(const std::filesystem::path& data_dir, pid_t parent,
                                        int input, const ExitWait& exit_wait) {
  std::string bytes(kInputCap, '\0');
  std::size_t got = 0;
  while (got < kInputCap) {
    const ssize_t n = ::read(input, bytes.data() + got, kInputCap - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(texts::kSaving);
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  CALDERMOSS_TRY(receipt, read_receipt(bytes));
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (receipt.child != self || receipt.parent == 0 || receipt.parent == self || parent <= 0 ||
      receipt.parent != static_cast<std::uint32_t>(parent))
    return fail(texts::kSaving);

  const auto file = receipt_path(data_dir, self);
  {
    // The file's copy is wiped when this block ends.
    auto stored = secret_vault::filesystem::read_private(file);
    if (!stored || stored->reveal() != bytes)
      return fail(texts::kSaving);
  }
  if (!files::remove(file))
    return fail(texts::kSaving);

  CALDERMOSS_CHECK(wait_for_exit(static_cast<std::int32_t>(receipt.parent), exit_wait));
  return receipt.action;
}

}  // namespace handoff
}  // namespace caldermoss::maintenance
