/*
 * Small helpers shared by the route families: environment lookup, line output, timestamps, JSON
 * replies and percent-decoding. They keep no state apart from the lock around stdout.
 */
#include "support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "digest/digest.hpp"
#include "fmt/format.h"

namespace caldermoss::dev_sidecar {

// A variable that is set but empty gives an empty string; the fallback is only for an unset one.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// The lock spans text, newline and flush, so lines from different threads cannot mix and a reader
// on a pipe sees each one at once.
void write_stdout_line(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string now_iso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // The remainder keeps only the part below one second: 1700000000042 ms gives 42, printed as 042.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void set_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void set_error(httplib::Response& res, int status, std::string_view code, std::string_view msg) {
  set_json(res, status, ordered_json{{"error", code}, {"message", msg}});
}

// Turns "a%2Fb" into "a/b"; a plus sign stays as it is.
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" is refused here, while "%41" passes and becomes "A".
    if (i + 2 >= text.size())
      return std::nullopt;
    const auto byte = digest::from_hex(text.substr(i + 1, 2));
    if (!byte)
      return std::nullopt;
    out += static_cast<char>(byte->front());
    i += 2;
  }
  return out;
}

}  // namespace caldermoss::dev_sidecar
