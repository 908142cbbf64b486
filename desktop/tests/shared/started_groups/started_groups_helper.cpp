// Started by a job's command in the started-groups tests, as programs users run behave:
//   started_groups_helper hide FILE    hides its memory (not dumpable, as key agents make
//                                      themselves) and goes into the background in a session of
//                                      its own
//   started_groups_helper nobody FILE  becomes uid 65534 (installed setuid root for the rows of an
//                                      ordinary user, as sudo -u nobody would)
// Either writes its id to FILE ("<pid>\n", published whole) and waits until it is killed.

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

bool tell(const std::string& file) {
  const std::string fresh = file + ".new";
  FILE* out = std::fopen(fresh.c_str(), "w");
  if (out == nullptr)
    return false;
  const bool written = std::fprintf(out, "%d\n", static_cast<int>(::getpid())) > 0;
  return std::fclose(out) == 0 && written && std::rename(fresh.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  const std::string_view mode = argv[1];
  const std::string file = argv[2];
  if (mode == "hide") {
    if (::prctl(PR_SET_DUMPABLE, 0) != 0)
      return 1;
    const pid_t child = ::fork();
    if (child < 0)
      return 1;
    if (child > 0)
      return 0;
    if (::setsid() < 0 || !tell(file))
      ::_exit(1);
  } else if (mode == "nobody") {
    // The file is written while it is still root: the ordinary user's folder is not nobody's.
    constexpr uid_t kNobody = 65534;
    if (!tell(file) || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      return 1;
  } else {
    return 2;
  }
  for (;;)
    ::pause();
}
