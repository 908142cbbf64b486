#pragma once

// What every program of ours does first in main, before it makes any descriptor or starts a
// thread: it takes what the session handed it and makes it safe to run in.
//
// - Descriptors 0, 1 and 2 that are closed (`app <&- >&- 2>&-`, a launcher that closes them)
//   are opened on /dev/null. Left closed, the first pipe or socket made would take one, and a
//   log line written to "stderr" would land in it.
// - SIGPIPE is ignored: a reader that goes away is an EPIPE for the write that meets it, never
//   the end of the process. SIGXFSZ likewise: a write past a file-size limit (`ulimit -f`) is an
//   EFBIG for that write. Every child gets the defaults back.
// - Whether SIGINT was ignored on entry is noted: a shell starts a background job so, and the
//   job keeps it so, as shells and interpreters do.

#include <expected>
#include <system_error>

namespace caldermoss::process_start {

// Returns the error when a closed standard descriptor could not be opened on /dev/null; the
// program should then end, as running on would write its output into its own descriptors.
std::expected<void, std::error_code> begin();

// Whether SIGINT was ignored when the process started. Known only to a program that ran begin();
// in any other (a test program) it is not: what an earlier test left held is no entry state.
bool interrupt_ignored_on_entry();

}  // namespace caldermoss::process_start
