#pragma once

// What a row needs of the runner, found by trying it here rather than guessed from the user id:
// a container's root may lack what root has elsewhere, and an ordinary user may have some of it.
// Each gives "" where the runner has it, or the message a row that lacks it skips with, which
// names the need and what refused it.
//
//   if (const auto lacking = test_support::lacks_own_network(); !lacking.empty())
//     GTEST_SKIP() << lacking;

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::test_support {

// Tracing `pid`: reading its /proc/<pid>/`entry` ("mem", "smaps", "environ", "exe", "fd",
// "task/<tid>/syscall", ...) as a row reads it: a link where it leads, a folder of links ("fd")
// through one of them. A process that keeps itself from being traced, as the app does, leaves
// these to whoever may trace any process (root with CAP_SYS_PTRACE). A process that is gone is
// no missing premise: the row's own read then fails as it should.
std::string lacks_tracing(pid_t pid, std::string_view entry);

// Reading where the calls of a process that keeps itself from being traced lead, as a tracer
// that holds the app's calls on a path reads them: root with CAP_SYS_PTRACE may.
std::string lacks_tracing_what_keeps_itself_from_it();

// Tracing a process of its own with ptrace (a child, or a program it started), which a system
// call filter or Yama's ptrace_scope 2 or 3 refuses outright, whoever runs.
std::string lacks_ptrace();

// Refuses ptrace (EPERM) to this process and to everything it starts from now on, as such a
// filter does: for a forked child about to start a program in that shape. It makes system calls
// only. False where the filter cannot be set.
bool refuse_ptrace_from_here();

// A pid and mount namespace of its own with its own /proc, as `unshare --pid --fork --mount-proc`
// makes one (refused without CAP_SYS_ADMIN, and by a container's system call filter).
std::string lacks_own_pid_namespace();

// The machine's first pid namespace, which every process is in and every /proc shows whole: a
// runner in a pid namespace of its own (a container's, `unshare --pid`) runs in another.
std::string lacks_machines_first_pid_namespace();

// Mounting a file system (a small tmpfs) in a mount namespace of its own.
std::string lacks_mounting();

// A /proc of its own, in a mount namespace of its own, that shows a user only the processes it may
// trace (`hidepid=invisible`).
std::string lacks_hiding_proc();

// A network namespace of its own.
std::string lacks_own_network();

// A time namespace whose boot clock is set apart from the machine's, as `unshare --time
// --boottime` makes one: by this process, or by `user` in a user namespace of its own (`unshare
// --user --map-root-user --time`), as an ordinary user makes one.
std::string lacks_time_namespace(std::optional<uid_t> user = std::nullopt);

// Becoming `user` (its user and group ids) to start or act as another user.
std::string lacks_another_user(uid_t user);

// The kernel's answer to who holds a file in `dir`, which the sweep of abandoned temporaries asks
// first: a file system whose leases are this kernel's own and that grants one. Where it lacks
// them the sweep reads /proc instead, and a row of the kernel's answer has nothing to show.
std::string lacks_local_leases(const std::filesystem::path& dir);

// Leases on the files of `dir` at all, whatever the sweep makes of its file system: for a row that
// shows what the kernel's answer there is taken for.
std::string lacks_leases(const std::filesystem::path& dir);

}  // namespace caldermoss::test_support
