#pragma once

// A process that holds secrets keeps them out of core files and away from other processes of the
// same user: no core is written when it crashes (a system set to dump such processes anyway gives
// the core to root alone), and no ptrace attach, /proc/<pid>/mem, environ, fd or exe reads it,
// except by root. Its stat, status and cmdline stay readable, and a pidfd still names it. exec
// gives the next program back the user's own dumpability, so the commands it starts dump and can
// be traced as any of the user's programs.

namespace caldermoss::secret {

// Called first thing in main, before anything can hold a secret; children inherit it until they
// exec. The core-size limit is left as the user set it, so that started programs keep it.
void keep_out_of_core_dumps() noexcept;

}  // namespace caldermoss::secret
