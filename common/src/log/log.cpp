#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace caldermoss::log {
namespace {

Level from_environment() {
  const char* value = std::getenv(std::string(kLevelEnv).c_str());
  return parse_level(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::atomic<Level>& threshold() {
  static std::atomic<Level> current{from_environment()};
  return current;
}

// One write per line; the mutex keeps lines whole even when a write comes back short.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

void append_escaped(std::string& out, std::string_view message) {
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
}

void emit(std::string_view out) {
  std::lock_guard lock(write_mutex());
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // standard error is gone: nothing to report it on
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Level parse_level(std::optional<std::string_view> value) {
  if (!value)
    return kDefaultLevel;
  return named_enum::from_string<Level>(*value).value_or(kDefaultLevel);
}

Level level() {
  return threshold().load(std::memory_order_relaxed);
}

void set_level(Level at) {
  threshold().store(at, std::memory_order_relaxed);
}

bool enabled(Level at) {
  return at >= level();
}

void write(Level at, std::string_view message) {
  std::string out;
  out.reserve(message.size() + 10);
  out += '[';
  out += named_enum::to_string(at);
  out += "] ";
  append_escaped(out, message);
  out += '\n';
  emit(out);
}

void write_always(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 1);
  append_escaped(out, message);
  out += '\n';
  emit(out);
}

}  // namespace caldermoss::log
