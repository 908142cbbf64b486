/*
 * Runs one child from spawn to exit status on the caller's thread, in a polling loop. Each pass
 * checks the stop conditions, takes at most one input message, writes what stdin accepts and sends
 * stdout and stderr through their maskers to the sink. Once the leader has exited, the slot is
 * stopped and the pipes are read to their end before the status is returned. An error after the
 * spawn goes through one cleanup path that also ends the child.
 */
#include "source_stream_process/source_stream_process.hpp"

#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::source_stream_process {
namespace {

using Kind = SourceFault::Kind;
using std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
constexpr auto kPass = std::chrono::milliseconds(5);
// Applied twice on the failure path, to writing the Claude interrupt and to waiting for the exit,
// so a failing Claude run can spend about 4 seconds before its slot is stopped.
constexpr auto kAgentExitWait = std::chrono::seconds(2);
constexpr auto kAgentExitPoll = std::chrono::milliseconds(10);
// Exit code 1 without a signal, as wait(2) encodes it (core-dump bit cleared).
constexpr std::int32_t kExitedWithOne = 256;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Holds output before masking, so it is wiped on every way out of its scope. A plain memset of an
// object about to die may be optimised away; explicit_bzero is not.
struct WipedChunk {
  std::array<char, kReadChunk> bytes{};
  ~WipedChunk() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

// The state of one run; everything secret in it is zeroed when it is released.
class StreamRun {
 public:
  StreamRun(GitProcess& slot, const StreamLaunch& launch,
            async_runtime::Channel<StreamInput>& inputs, const InspectionControl& control,
            const StreamProtocol& protocol, const StreamSink& sink)
      : slot_(slot),
        launch_(launch),
        inputs_(inputs),
        control_(control),
        protocol_(protocol),
        sink_(sink) {}

  std::expected<std::int32_t, SourceFault> run(Command command) {
    if (control_.cancel_requested())
      return fault(Kind::Cancelled);
    if (!slot_.empty())
      return fault(Kind::ShutdownUnconfirmed);
    auto options = std::move(command).launch(process::Stdio::pipe(), process::Stdio::pipe(),
                                             process::Stdio::pipe());
    CALDERMOSS_CHECK(slot_.spawn(std::move(options)));
    auto result = supervise();
    // A child exists from here on, so an error must pass through fail, which ends it; returning it
    // directly would leave the child running in the slot.
    if (!result)
      return fail(result.error());
    return result;
  }

 private:
  std::expected<std::int32_t, SourceFault> supervise() {
    CALDERMOSS_CHECK(emit(StreamEvent::Kind::started));
    auto* child = slot_.child();
    out_ = child->take_stdout();
    err_ = child->take_stderr();
    if (!out_ || !err_)
      return fault(Kind::EvidenceIncomplete);
    // One thread serves all three pipes. If one of them blocked, the loop could neither serve the
    // others nor notice a cancel or the time limit.
    CALDERMOSS_CHECK(source_git_process::nonblocking(out_.get()));
    CALDERMOSS_CHECK(source_git_process::nonblocking(err_.get()));
    in_ = child->take_stdin();
    if (!in_)
      return fault(Kind::EvidenceIncomplete);
    CALDERMOSS_CHECK(source_git_process::nonblocking(in_.get()));

    const auto& env = launch_.project_environment;
    out_mask_ = protocol_.masker(env, launch_.output_mode, launch_.provider);
    err_mask_ = protocol_.masker(env, OutputMode::text, std::nullopt);
    // Nothing has to be rewritten in these cases, so input may be delivered at once. Codex with a
    // non-empty environment waits for its rewriter, and a run without a provider gets no
    // delivery_ready event.
    if (launch_.provider == StreamProvider::claude_code_cli ||
        (launch_.provider == StreamProvider::codex_cli && env.empty())) {
      CALDERMOSS_CHECK(emit(StreamEvent::Kind::delivery_ready));
      ready_sent_ = true;
    } else if (launch_.provider == StreamProvider::codex_cli) {
      CALDERMOSS_TRY_ASSIGN(codex_, protocol_.codex(env));
    }

    // Cleared only when streaming succeeds. An error leaves it set, which tells fail that the
    // child was being streamed and may be sent the interrupt.
    in_loop_ = true;
    CALDERMOSS_CHECK(stream_owned());
    in_loop_ = false;
    return finish();
  }

  std::expected<void, SourceFault> stream_owned() {
    const auto started = steady_clock::now();
    for (;;) {
      if (control_.cancel_requested())
        return fault(Kind::Cancelled);
      if (launch_.timeout_ms &&
          steady_clock::now() - started >= std::chrono::milliseconds(*launch_.timeout_ms)) {
        return fault(Kind::GithubTimeout);
      }
      // The next message is taken only when the previous one is fully written, which keeps the
      // bytes in order and leaves further input in the channel while the child reads slowly.
      if (pending_.empty())
        CALDERMOSS_CHECK(receive());
      if (!pending_.empty())
        CALDERMOSS_CHECK(write_pending());
      if (!ready_sent_ && pending_.empty() && codex_ && codex_->ready()) {
        CALDERMOSS_CHECK(emit(StreamEvent::Kind::delivery_ready));
        ready_sent_ = true;
      }
      // Closing stdin is how the child learns of the end of input. Bytes still pending, including
      // those from the rewriter's final push, must be written first.
      if (input_ended_ && pending_.empty())
        in_.reset();
      CALDERMOSS_CHECK(drain(out_, *out_mask_, StreamEvent::Kind::stdout_data));
      CALDERMOSS_CHECK(drain(err_, *err_mask_, StreamEvent::Kind::stderr_data));
      CALDERMOSS_TRY(exited, slot_.leader_exited());
      if (exited)
        return {};
      // A cancel ends the pause between passes at once.
      (void)async_runtime::sleep_for(async_runtime::steady_clock(), kPass, control_.cancel_token());
      if (control_.cancel_token().stop_requested())
        return fault(Kind::Cancelled);
    }
  }

  std::expected<void, SourceFault> receive() {
    auto message = inputs_.try_receive();
    if (!message)
      return {};
    // sequence_ holds the last accepted number. The first message must carry 1; after 2, another 2
    // or a 4 is EvidenceIncomplete. End and cancel messages are held to this too, because the
    // number is checked before the kind.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max())
      return fault(Kind::LimitExceeded);
    ++sequence_;
    if (message->sequence != sequence_)
      return fault(Kind::EvidenceIncomplete);
    switch (message->kind) {
      case StreamInput::Kind::cancel:
        return fault(Kind::Cancelled);
      case StreamInput::Kind::end:
        if (input_ended_)
          return fault(Kind::EvidenceIncomplete);
        if (message->provider_shutdown && launch_.provider != StreamProvider::claude_code_cli)
          return fault(Kind::EvidenceIncomplete);
        provider_shutdown_ = message->provider_shutdown;
        if (codex_) {
          CALDERMOSS_TRY_ASSIGN(pending_, codex_->push({}, true));
        }
        input_ended_ = true;
        return {};
      case StreamInput::Kind::input:
        break;
    }
    if (input_ended_)
      return fault(Kind::EvidenceIncomplete);
    const auto data = message->data.reveal();
    // The masker learns the request id before the bytes go to the child and can be answered. data
    // is a view of the message's buffer, so it is read before the move below.
    if (launch_.provider == StreamProvider::claude_code_cli && protocol_.claude_interrupt_id) {
      if (auto id = protocol_.claude_interrupt_id(data))
        out_mask_->expect_interrupt(std::move(*id));
    }
    if (codex_) {
      CALDERMOSS_TRY_ASSIGN(pending_, codex_->push(data, false));
    } else {
      pending_ = std::move(message->data);
    }
    return {};
  }

  // Makes one write attempt. If 10000 bytes are pending and the pipe takes 4096, the other 5904
  // stay in pending_ for the next pass; a full pipe leaves pending_ unchanged.
  std::expected<void, SourceFault> write_pending() {
    if (!in_)
      return fault(Kind::EvidenceIncomplete);
    auto n = process::write_without_sigpipe(in_.get(), pending_.reveal());
    if (!n) {
      if (n.error() == std::errc::resource_unavailable_try_again)
        return {};
      return fault(Kind::EvidenceIncomplete);
    }
    if (*n == 0)
      return fault(Kind::EvidenceIncomplete);
    // The rest moves to the front of a fresh buffer; the old one is zeroed as it goes.
    pending_ = secret::SecretBuffer(pending_.bytes().subspan(*n));
    return {};
  }

  std::expected<bool, SourceFault> drain(unique_fd::UniqueFd& fd, StreamMasker& mask,
                                         StreamEvent::Kind kind) {
    // However the reading stops, the reader waits next or ends.
    struct Rest {
      StreamMasker& mask;
      ~Rest() { mask.rest(); }
    } rest{mask};
    WipedChunk chunk;
    for (;;) {
      ssize_t n;
      do {
        n = ::read(fd.get(), chunk.bytes.data(), chunk.bytes.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return false;
        return fault(Kind::EvidenceIncomplete);
      }
      if (n == 0)
        return true;
      const auto got = static_cast<std::uint64_t>(n);
      // Both streams add to one total, checked before the chunk is masked. With a maximum of 10000
      // and 8192 already read, a chunk of 2000 makes 10192 and fails the run without being
      // emitted; a total of exactly 10000 passes.
      if (launch_.maximum_output_bytes) {
        if (total_ > std::numeric_limits<std::uint64_t>::max() - got)
          return fault(Kind::LimitExceeded);
        total_ += got;
        if (total_ > *launch_.maximum_output_bytes)
          return fault(Kind::LimitExceeded);
      }
      auto pieces = mask.push(std::string_view(chunk.bytes.data(), got), false);
      ::explicit_bzero(chunk.bytes.data(), chunk.bytes.size());
      if (!pieces)
        return std::unexpected(pieces.error());
      CALDERMOSS_CHECK(emit_all(kind, std::move(*pieces)));
    }
  }

  std::expected<std::int32_t, SourceFault> finish() {
    CALDERMOSS_CHECK(slot_.stop(control_.limits().stop_grace));
    const auto status = slot_.exit_status();
    if (!status)
      return fault(Kind::EvidenceIncomplete);
    if (launch_.provider) {
      // An agent must have had its end message and exit with 0. Claude may also exit with 1 after
      // an acknowledged interrupt: 256 passes, and so does 384 with the core-dump bit, but 512
      // (exit code 2) does not. Without a provider any status is returned.
      const bool accepted =
          input_ended_ &&
          (*status == 0 || (launch_.provider == StreamProvider::claude_code_cli &&
                            provider_shutdown_ && (*status & ~0x80) == kExitedWithOne));
      if (!accepted)
        return fault(Kind::ShutdownUnconfirmed);
    }
    CALDERMOSS_TRY(out_done, drain(out_, *out_mask_, StreamEvent::Kind::stdout_data));
    CALDERMOSS_TRY(err_done, drain(err_, *err_mask_, StreamEvent::Kind::stderr_data));
    // After the stop, a pipe that is empty but not at end of file still has its write end open in
    // some process, so the run cannot count as finished.
    if (!out_done || !err_done)
      return fault(Kind::ShutdownUnconfirmed);
    CALDERMOSS_TRY(out_rest, last_push(*out_mask_));
    CALDERMOSS_CHECK(emit_all(StreamEvent::Kind::stdout_data, std::move(out_rest)));
    CALDERMOSS_TRY(err_rest, last_push(*err_mask_));
    CALDERMOSS_CHECK(emit_all(StreamEvent::Kind::stderr_data, std::move(err_rest)));
    return *status;
  }

  // A mask's final push, and its rest after it, however the push went.
  static std::expected<std::vector<std::string>, SourceFault> last_push(StreamMasker& mask) {
    auto rest = mask.push({}, true);
    mask.rest();
    return rest;
  }

  // Returns the reason it was given, unless ending the child fails in its turn. The interrupt
  // needs stdin open, so it goes out before the pipes are closed.
  std::expected<std::int32_t, SourceFault> fail(SourceFault reason) {
    if (in_loop_ && launch_.provider == StreamProvider::claude_code_cli && in_) {
      // Written in full unless the pipe fails or stays full for the agent's whole exit wait.
      std::string_view rest = kClaudeInterrupt;
      const auto until = steady_clock::now() + kAgentExitWait;
      while (!rest.empty() && steady_clock::now() < until) {
        auto n = process::write_without_sigpipe(in_.get(), rest);
        if (n && *n > 0) {
          rest.remove_prefix(*n);
        } else if (!n && n.error() == std::errc::resource_unavailable_try_again) {
          std::this_thread::sleep_for(kAgentExitPoll);
        } else {
          break;
        }
      }
    }
    // The pending input is released before the waits below, not after them. With the read ends
    // closed, a child that keeps writing gets an error or SIGPIPE instead of blocking on a full
    // pipe.
    out_mask_.reset();
    err_mask_.reset();
    codex_.reset();
    pending_.clear();
    in_.reset();
    out_.reset();
    err_.reset();
    if (slot_.empty())
      return std::unexpected(reason);
    if (launch_.provider) {
      // The agent gets a moment to end by itself once its input is closed.
      const auto until = steady_clock::now() + kAgentExitWait;
      for (;;) {
        auto exited = slot_.leader_exited();
        if (!exited)
          return std::unexpected(exited.error());
        if (*exited || steady_clock::now() >= until)
          break;
        std::this_thread::sleep_for(kAgentExitPoll);
      }
    }
    // A failed stop replaces the reason, since the child may still be there. Cancelled is kept
    // regardless, so a caller that sees it cannot assume an empty slot.
    if (auto stopped = slot_.stop(control_.limits().stop_grace);
        !stopped && reason.kind() != Kind::Cancelled) {
      return std::unexpected(stopped.error());
    }
    return std::unexpected(reason);
  }

  std::expected<void, SourceFault> emit(StreamEvent::Kind kind, std::string data = {}) {
    return sink_(StreamEvent{kind, std::move(data)});
  }

  std::expected<void, SourceFault> emit_all(StreamEvent::Kind kind,
                                            std::vector<std::string> pieces) {
    for (auto& piece : pieces) {
      if (!piece.empty())
        CALDERMOSS_CHECK(emit(kind, std::move(piece)));
    }
    return {};
  }

  GitProcess& slot_;
  const StreamLaunch& launch_;
  async_runtime::Channel<StreamInput>& inputs_;
  const InspectionControl& control_;
  const StreamProtocol& protocol_;
  const StreamSink& sink_;

  unique_fd::UniqueFd in_;
  unique_fd::UniqueFd out_;
  unique_fd::UniqueFd err_;
  std::unique_ptr<StreamMasker> out_mask_;
  std::unique_ptr<StreamMasker> err_mask_;
  std::unique_ptr<CodexRewriter> codex_;
  secret::SecretBuffer pending_;
  std::uint64_t sequence_ = 0;
  std::uint64_t total_ = 0;
  bool input_ended_ = false;
  bool provider_shutdown_ = false;
  bool ready_sent_ = false;
  bool in_loop_ = false;
};

}  // namespace

std::expected<std::int32_t, SourceFault> run_stream(GitProcess& slot, Command command,
                                                    const StreamLaunch& launch,
                                                    async_runtime::Channel<StreamInput>& inputs,
                                                    const InspectionControl& control,
                                                    const StreamProtocol& protocol,
                                                    const StreamSink& sink) {
  StreamRun run(slot, launch, inputs, control, protocol, sink);
  return run.run(std::move(command));
}

}  // namespace caldermoss::source_stream_process
