#pragma once

// Diagnostic lines on standard error, one whole line per call however many threads write.
//
//   log::debug("asset {} not found, trying {}", key, next);
//   log::error("the bridge client could not be served: {}", reason);
//
// The level comes from CALDERMOSS_LOG (debug, info, warn or error; anything else or unset is
// warn), read once on first use. Lines below the level are not formatted at all.
//
// Never pass a secret, a request body or a value a user typed: these lines go wherever the
// process's standard error goes.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "named_enum/named_enum.hpp"

namespace caldermoss::log {

enum class Level : std::uint8_t { debug, info, warn, error };

inline constexpr auto kLevelNames =
    named_enum::name_table<Level::error>({"debug", "info", "warn", "error"});
constexpr const auto& enum_names(Level) {
  return kLevelNames;
}

inline constexpr std::string_view kLevelEnv = "CALDERMOSS_LOG";
inline constexpr Level kDefaultLevel = Level::warn;

// The level a value of CALDERMOSS_LOG names; the default for nothing or an unknown name.
Level parse_level(std::optional<std::string_view> value);

// The current threshold: lines at this level and above are written.
Level level();
// Replaces the threshold taken from the environment (tests, a command-line switch).
void set_level(Level threshold);
bool enabled(Level at);

// Writes "[<level>] <message>\n" in one write. Control characters in `message` are escaped so
// that one call is always one line.
void write(Level at, std::string_view message);

// Writes `message` and a newline as it stands, whatever the level: the lines the system always
// prints and whose exact text a reader compares (a helper's failure line, a start-up refusal).
// Control characters are escaped as in `write`.
void write_always(std::string_view message);

template <class... Args>
void always(fmt::format_string<Args...> format, Args&&... args) {
  write_always(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void line(Level at, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(at))
    write(at, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::info, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  line(Level::error, format, std::forward<Args>(args)...);
}

}  // namespace caldermoss::log
