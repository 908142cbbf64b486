#include "sidecar/supervisor/supervisor_output.hpp"

#include <nlohmann/json.hpp>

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
  auto r = json::ObjectReader::over(*value, json::UnknownMembers::ignore);
  if (!r)
    return std::nullopt;
  auto type = r->string("type");
  if (!type)
    return std::nullopt;
  if (*type == "sidecar.ready") {
    auto host = r->string("host");
    auto port = r->integer<std::uint16_t>("port");
    if (!host || !port)
      return std::nullopt;
    if (*host != "127.0.0.1" || *port == 0)
      return std::nullopt;
    return StartupReady{std::move(*host), *port};
  }
  if (*type == "sidecar.startup_completed") {
    auto ready = r->boolean("executionReady");
    if (!ready)
      return std::nullopt;
    return StartupCompleted{*ready};
  }
  if (*type == "sidecar.startup_failed") {
    auto code = r->string("code");
    auto message = r->string("message");
    auto retryable = r->boolean("retryable");
    if (!code || !message || !retryable)
      return std::nullopt;
    const auto parsed = parse_failure_code(*code);
    if (!parsed)
      return std::nullopt;
    if (text::trim(*message).empty() || message->size() > 500)
      return std::nullopt;
    return StartupFailed{SidecarFailure{std::move(*message), *retryable, *parsed}};
  }
  return std::nullopt;
}

}  // namespace caldermoss::sidecar
