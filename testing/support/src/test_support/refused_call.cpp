/*
 * Builds a small BPF program and installs it as a seccomp filter on the calling thread. The
 * program is a run of load-and-compare pairs, for the architecture, the call's number and then the
 * wanted arguments, followed by one instruction that refuses and one that allows.
 */
#include "test_support/refused_call.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace caldermoss::test_support {

bool refuse_system_call(long number, std::initializer_list<CallArgument> match, int error) {
  // Each test that fails jumps to the last instruction, which lets the call go on.
  std::vector<sock_filter> program;
  const auto test = [&](std::uint32_t offset, std::uint32_t value) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  // Call numbers differ between architectures, so the number compared next means something only
  // once this has matched.
  test(offsetof(seccomp_data, arch), AUDIT_ARCH_X86_64);
  test(offsetof(seccomp_data, nr), static_cast<std::uint32_t>(number));
  for (const auto& argument : match) {
    test(static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    argument.index * sizeof(std::uint64_t)),
         argument.value);
  }
  const std::size_t refuse = program.size();
  program.push_back(BPF_STMT(
      BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Jumps sit at the odd places and count from the instruction after them: without arguments
  // refuse is 4, so the jump at 1 gets 3 and lands on 5, the allow.
  for (std::size_t at = 1; at < refuse; at += 2)
    program[at].jf = static_cast<std::uint8_t>(refuse - at);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without TSYNC the filter stays on this thread.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace caldermoss::test_support
