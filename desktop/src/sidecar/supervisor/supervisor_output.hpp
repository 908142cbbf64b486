#pragma once

// Turns the agent service's stdout bytes into lines and reads its start-up lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sidecar/supervisor/health.hpp"

namespace caldermoss::sidecar {

// Complete lines are lossily decoded (invalid UTF-8 becomes U+FFFD), trimmed of Unicode white
// space and dropped when empty. The unterminated remainder stays in `buffer`.
std::vector<std::string> drain_complete_stdout_lines(std::string& buffer, std::string_view chunk);
// At the end of the stream: the remainder as a line, if it holds anything; empties the buffer.
std::optional<std::string> take_final_stdout_line(std::string& buffer);

// The framing of one launch's stdout. Product-diagnostics lines longer than 65,535 bytes are
// dropped whole; any other line longer than `max_line_bytes` is dropped too, so a runaway line
// cannot grow the buffer without bound. Reading goes on at the next line either way.
class DiagnosticOutput {
 public:
  static constexpr std::size_t kDiagnosticsLimit = 65'536;  // with the newline
  static constexpr std::size_t kDefaultMaxLineBytes = 8u * 1024u * 1024u;

  explicit DiagnosticOutput(std::size_t max_line_bytes = kDefaultMaxLineBytes)
      : max_line_bytes_(max_line_bytes) {}

  std::vector<std::string> push(std::string_view chunk);
  // At termination: the final unterminated line, unless an oversized line was being skipped.
  std::optional<std::string> finish();

 private:
  std::string buffer_;
  bool discarding_ = false;
  std::size_t max_line_bytes_;
};

struct StartupReady {
  std::string host;  // always "127.0.0.1"
  std::uint16_t port = 0;
};
struct StartupCompleted {
  bool execution_ready = false;
};
struct StartupFailed {
  SidecarFailure failure;
};
using SidecarStartupEvent = std::variant<StartupReady, StartupCompleted, StartupFailed>;

// std::nullopt when the line is no valid start-up line (it then goes to the event router).
std::optional<SidecarStartupEvent> parse_sidecar_startup_event(std::string_view line);

}  // namespace caldermoss::sidecar
