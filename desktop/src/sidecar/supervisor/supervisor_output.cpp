#include "sidecar/supervisor/supervisor_output.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::sidecar {

namespace {

constexpr std::string_view kDiagnosticsPrefix = "{\"type\":\"product_diagnostics.";
static_assert(kDiagnosticsPrefix.size() == 29);

std::optional<std::string> to_line(std::string_view raw) {
  const std::string decoded = text::lossy_utf8(raw);
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty())
    return std::nullopt;
  return std::string(trimmed);
}

namespace record = json::record;

// Start-up lines pass over members they do not name; the caller has read the type.
constexpr record::Options kStartupLine{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .tag = "type"};

constexpr auto kReady = record::fields<StartupReady>(
    kStartupLine, record::required<record::Text>("host", &StartupReady::host),
    record::required<record::Int<std::uint16_t>>("port", &StartupReady::port));

constexpr auto kCompleted = record::fields<StartupCompleted>(
    kStartupLine,
    record::required<record::Bool>("executionReady", &StartupCompleted::execution_ready));

// The failure as the line spells it; the code is checked after reading.
struct FailedLine {
  std::string code;
  std::string message;
  bool retryable = false;
};
constexpr auto kFailed = record::fields<FailedLine>(
    kStartupLine, record::required<record::Text>("code", &FailedLine::code),
    record::required<record::Text>("message", &FailedLine::message),
    record::required<record::Bool>("retryable", &FailedLine::retryable));

}  // namespace

std::vector<std::string> drain_complete_stdout_lines(std::string& buffer, std::string_view chunk) {
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t last_end = std::string::npos;
  for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
    if (auto line = to_line(std::string_view(buffer).substr(start, nl - start))) {
      lines.push_back(std::move(*line));
    }
    start = nl + 1;
    last_end = nl;
  }
  if (last_end != std::string::npos)
    buffer.erase(0, last_end + 1);
  return lines;
}

std::optional<std::string> take_final_stdout_line(std::string& buffer) {
  auto line = to_line(buffer);
  buffer.clear();
  return line;
}

std::vector<std::string> DiagnosticOutput::push(std::string_view chunk) {
  std::vector<std::string> lines;
  for (const char b : chunk) {
    if (discarding_) {
      if (b == '\n')
        discarding_ = false;
      continue;
    }
    buffer_.push_back(b);
    const bool diagnostics = buffer_.size() >= kDiagnosticsPrefix.size() &&
                             std::string_view(buffer_).starts_with(kDiagnosticsPrefix);
    if ((diagnostics && buffer_.size() > kDiagnosticsLimit) ||
        (buffer_.size() > max_line_bytes_ && b != '\n')) {
      buffer_.clear();
      discarding_ = b != '\n';
      continue;
    }
    if (b == '\n') {
      for (auto& line : drain_complete_stdout_lines(buffer_, {}))
        lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::optional<std::string> DiagnosticOutput::finish() {
  if (discarding_) {
    buffer_.clear();
    discarding_ = false;
    return std::nullopt;
  }
  return take_final_stdout_line(buffer_);
}

std::optional<SidecarStartupEvent> parse_sidecar_startup_event(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = line.size() + 1;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(line, options);
  if (!value || !value->is_object())
    return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string())
    return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "sidecar.ready") {
    auto ready = record::read(kReady, *value);
    if (!ready || ready->host != "127.0.0.1" || ready->port == 0)
      return std::nullopt;
    return std::move(*ready);
  }
  if (name == "sidecar.startup_completed") {
    auto completed = record::read(kCompleted, *value);
    if (!completed)
      return std::nullopt;
    return *completed;
  }
  if (name == "sidecar.startup_failed") {
    auto failed = record::read(kFailed, *value);
    if (!failed)
      return std::nullopt;
    const auto code = parse_failure_code(failed->code);
    if (!code)
      return std::nullopt;
    if (text::trim(failed->message).empty() || failed->message.size() > 500)
      return std::nullopt;
    return StartupFailed{SidecarFailure{std::move(failed->message), failed->retryable, *code}};
  }
  return std::nullopt;
}

}  // namespace caldermoss::sidecar
