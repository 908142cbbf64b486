#pragma once

// A pid namespace a row holds, with a first process that sleeps in it, as a sandbox another
// program starts holds one: the shape of a namespace beside the app's. Its first process is
// killed when the value goes, and with it the namespace; also when the row's process ends
// however it ends (the first process and the one between are tied to it by their parent-death
// signal).
//
//   auto taken = test_support::HeldNamespace::take_number(gone_number, std::chrono::seconds(10));
//   ASSERT_TRUE(taken) << taken.error();  // *taken empty: another program holds the number

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::test_support {

class HeldNamespace {
 public:
  // A new one, its first process run as `as` (root's own where not given): another user's
  // sandbox, which that user's processes may not look into. Made by root only.
  static std::expected<HeldNamespace, std::string> start(std::optional<uid_t> as = std::nullopt);
  // One that got `number`, the inode of a namespace gone since: the kernel hands out the lowest
  // free number, so the row takes numbers (holding each) until it gets that one, and starts again
  // while another program holds it, until `limit`. Empty where another program still held it
  // then: namespaces of every kind draw from the same numbers, and the number is taken all the
  // same.
  static std::expected<std::optional<HeldNamespace>, std::string> take_number(
      std::uint64_t number, std::chrono::seconds limit);

  HeldNamespace(HeldNamespace&& other) noexcept;
  HeldNamespace& operator=(HeldNamespace&& other) noexcept;
  ~HeldNamespace();

  // Its first process, by its id on the machine.
  pid_t first() const { return first_; }
  // The namespace's inode, as /proc/<pid>/ns/pid shows it.
  std::uint64_t number() const { return number_; }
  // Whether its first process still runs.
  bool runs() const;

 private:
  HeldNamespace() = default;
  // The process that made the namespace, and its first process.
  unique_fd::UniqueFd maker_;
  unique_fd::UniqueFd first_fd_;
  pid_t maker_pid_ = 0;
  pid_t first_ = 0;
  std::uint64_t number_ = 0;
};

// Whether any process this one can see runs in the pid namespace of that inode and device.
bool anyone_in_pid_namespace(std::uint64_t number, dev_t device);

}  // namespace caldermoss::test_support
