#pragma once

// Fills the pipe behind descriptor `fd` of process `pid` to the last byte, through a
// description of its own (the process's stays blocking), as a reader that stopped reading
// leaves it: from then on every write of the process to it waits for room that never comes.
// The bytes put in, or nothing when `fd` is not a pipe that could be filled.
//
//   const auto filler = full_pipe::fill(app.pid(), STDERR_FILENO);
//   ASSERT_TRUE(filler);
//   ... read the pipe after the exit: it starts with *filler ...

#include <sys/types.h>

#include <optional>
#include <string>

namespace caldermoss::full_pipe {

std::optional<std::string> fill(pid_t pid, int fd);

// Whether what was read from such a pipe is the filler, then whole lines only (none cut short).
bool whole_lines_after(const std::string& filler, const std::string& read);

}  // namespace caldermoss::full_pipe
