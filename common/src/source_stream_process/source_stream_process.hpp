#pragma once

// The streamed run of a long-lived supervised program (a coding agent, a guarded tool, Docker
// Compose): its stdout and stderr are masked for the project's secret values and handed out piece
// by piece as events while it runs, and numbered input messages are written to its stdin. For the
// two coding agents it also keeps their input protocol: Codex gets its thread requests rewritten
// to carry the project environment, Claude gets an interrupt when the run fails, and both must
// end cleanly after their input has ended.
//
// Every drain is bounded: a pass reads only what is ready and goes back to the loop, which alone
// decides about cancellation and the time limit, so a program that writes without end can still
// be stopped.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/channel.hpp"
#include "secret/secret_buffer.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::source_stream_process {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::Command;
using source_git_process::GitProcess;

enum class OutputMode { text, json_lines };
enum class StreamProvider { codex_cli, claude_code_cli };

using ProjectEnvironment = std::map<std::string, secret::SecretString>;

// What the run reads of a guarded launch; the program itself comes ready as the command.
struct StreamLaunch {
  std::optional<std::uint64_t> timeout_ms;            // none: no time limit
  std::optional<std::uint64_t> maximum_output_bytes;  // stdout and stderr together
  OutputMode output_mode = OutputMode::text;
  std::optional<StreamProvider> provider;
  ProjectEnvironment project_environment;
};

// One message for the program's stdin. Sequences run 1, 2, 3, ... over every kind.
struct StreamInput {
  enum class Kind { input, end, cancel };
  Kind kind = Kind::input;
  std::uint64_t sequence = 0;
  secret::SecretBuffer data;       // input only
  bool provider_shutdown = false;  // end only: the Claude interrupt was acknowledged and drained
};

struct StreamEvent {
  enum class Kind { started, delivery_ready, stdout_data, stderr_data };
  Kind kind = Kind::started;
  std::string data;  // the output kinds only, already masked
};

using StreamSink = std::function<std::expected<void, SourceFault>(StreamEvent)>;

// Hides secret values in one output stream, holding back a tail that could begin one until more
// output comes or the stream is final.
class StreamMasker {
 public:
  virtual ~StreamMasker() = default;
  virtual std::expected<std::vector<std::string>, SourceFault> push(std::string_view bytes,
                                                                    bool final) = 0;
  // The request id of the Claude interrupt whose answer the stdout masker looks for.
  virtual void expect_interrupt(std::string request_id) = 0;
  // Called before the reader waits for more output: what the pushes left of a value on the
  // stack and in the registers goes.
  virtual void rest() {}
};

// Rewrites the Codex thread start and resume requests so that they carry the project environment.
class CodexRewriter {
 public:
  virtual ~CodexRewriter() = default;
  virtual std::expected<secret::SecretBuffer, SourceFault> push(std::string_view bytes,
                                                                bool end) = 0;
  // Set once a thread start or resume request has been rewritten.
  virtual bool ready() const = 0;
};

// The output masking and the agents' input protocol, which the guarded streams supply.
struct StreamProtocol {
  std::function<std::unique_ptr<StreamMasker>(const ProjectEnvironment&, OutputMode,
                                              std::optional<StreamProvider>)>
      masker;
  std::function<std::expected<std::unique_ptr<CodexRewriter>, SourceFault>(
      const ProjectEnvironment&)>
      codex;
  // The request id of a Claude interrupt control request in a piece of input, if it is one.
  std::function<std::optional<std::string>(std::string_view)> claude_interrupt_id;
};

// What is written to Claude's stdin when the run fails while it streams.
inline constexpr std::string_view kClaudeInterrupt =
    "{\"type\":\"control_request\",\"request_id\":\"native-stop\",\"request\":{\"subtype\":"
    "\"interrupt\"}}\n";

// Runs `command` in the empty `slot` until it ends: its raw wait status when it ended as its
// protocol requires. After ShutdownUnconfirmed or Cancelled the slot may still hold the child.
std::expected<std::int32_t, SourceFault> run_stream(GitProcess& slot, Command command,
                                                    const StreamLaunch& launch,
                                                    async_runtime::Channel<StreamInput>& inputs,
                                                    const InspectionControl& control,
                                                    const StreamProtocol& protocol,
                                                    const StreamSink& sink);

}  // namespace caldermoss::source_stream_process
