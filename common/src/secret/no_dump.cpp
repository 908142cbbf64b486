#include "secret/no_dump.hpp"

#include <sys/prctl.h>

namespace caldermoss::secret {

void keep_out_of_core_dumps() noexcept {
  // Cannot fail for 0: the kernel refuses only values other than 0 and 1.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace caldermoss::secret
