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

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// No caller waits more than kWriteBound for room on standard error, whatever it names (a regular
// file waits for no reader; its write is not bounded, see write_always_within): a line that finds
// no room in that time (a pipe nobody reads, a stopped terminal, another user's terminal that only
// a blocking write reaches) is dropped, and once one was, the next waits for no room at all until
// a line goes through again. One longer than the kernel takes in one piece (kLineCap) is cut to
// fit, with "..." at the cut. No two lines run together: a pipe takes a line whole or not at all,
// and where a terminal, a stream socket or a file that fills takes part of one, the rest of it is
// written before the next.
inline constexpr std::chrono::milliseconds kWriteBound{1000};
inline constexpr std::size_t kLineCap = 4096;

// Writes "[<level>] <message>\n" in one write. Control characters in `message` are escaped so
// that one call is always one line.
void write(Level at, std::string_view message);

// Writes `message` and a newline as it stands, whatever the level: the lines the system always
// prints and whose exact text a reader compares (a helper's failure line, a start-up refusal).
// Control characters are escaped as in `write`.
void write_always(std::string_view message);

// As write_always, for a caller that must go on by a set time whatever standard error does (the
// last line of a process that is about to end): the line is written by a thread of its own, which
// the caller waits for at most `bound`. A write that never returns (a file on a server that is
// gone) keeps only that thread. True when the line went out in time.
bool write_always_within(std::string_view message, std::chrono::milliseconds bound);

// Tells the log that descriptor 2 was made to name another file after the first line went out. A
// regular file is written on the descriptor as it stands and not looked at again, so code that
// points descriptor 2 from a file to a pipe, a terminal or a socket calls this; every other
// change is found at the next line.
void standard_error_changed();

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

namespace detail {

// Lines to one descriptor, none waiting past its bound, none run into another. The descriptor
// stays the caller's, and so do its flags, which every process holding it shares:
//   - a regular file is written with one write, and looked at again only after a failed write or
//     `changed`; what a file that filled did not take of a line goes before the next line;
//   - a socket and a pipe are written on the descriptor without waiting (`MSG_DONTWAIT`,
//     `RWF_NOWAIT`), one call a line; a write refused as not of its kind means the descriptor
//     names another file;
//   - a terminal (or a pipe that refuses such writes) is written through a non-blocking
//     description of the sink's own, after a look at each line that the descriptor still names
//     it;
//   - one that cannot be reopened so (another user's terminal) is written by a thread of the
//     sink's own, which the caller waits for at most its bound. A write that never returns holds
//     only that thread, which is never joined.
class Sink {
 public:
  explicit Sink(int fd);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // False when the line did not go out within `bound` (no room, or the descriptor is gone). A line
  // the descriptor took part of, or that the thread holds, still goes out whole before the next.
  bool write(std::string_view line, std::chrono::milliseconds bound);
  // The descriptor may name another file now: the next line looks at it again.
  void changed();

 private:
  struct State;
  int fd_;
  std::unique_ptr<State> state_;
};

// `line` (ending in a newline) as the sink takes it: cut to kLineCap bytes, at a character's
// start, ending in "...\n".
std::string_view capped(std::string_view line, std::string& scratch);

}  // namespace detail

}  // namespace caldermoss::log
