#pragma once

// A change of user (or of the capabilities) clears the calling thread's parent-death signal, and a
// process that was to end with its parent would then outlive it. Made before the change, a
// ParentDeath reads the signal and the parent; again(), after the change, sets that signal once
// more and ends the process at once when the parent ended in between, which the signal then
// missed. Nothing is done for a thread that had no such signal.
//
//   const parent_death::ParentDeath ending;
//   if (::setresuid(user, user, user) != 0) ...
//   ending.again();

#include <sys/types.h>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::parent_death {

class ParentDeath {
 public:
  ParentDeath();
  void again() const;

 private:
  int signal_ = 0;
  pid_t parent_ = 0;
};

// The first process of a pid namespace reads its parent as none, and so cannot see it end. Its
// parent may hand it the read end of a pipe whose write end only the parent holds: that hangs up
// once the parent is gone, and again() looks there too.
void tie_to_parent(unique_fd::UniqueFd read_end);

}  // namespace caldermoss::parent_death
