#include "threads/threads.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "memory_scan/memory_scan.hpp"
#include "syscall_hold/syscall_hold.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::threads {
namespace {

void* nothing(void*) {
  return nullptr;
}

// The ways a thread is made, each run with the creator's vector registers full of the value.
struct Way {
  const char* what;
  std::function<void()> make;
  bool cleared;
};

// Every vector register of the creator holds a piece of the value as the thread is made; the
// thread is read as it starts, before its first instruction, so what it holds is what the kernel
// copied: none of it from the maker, some from a thread made the plain way (so the row can fail).
TEST(Threads, AThreadStartsWithNoneOfItsCreatorsVectorRegisters) {
#if defined(__x86_64__)
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const auto value = memory_scan::hidden_letters(96, 0x51ED270B27A4C3D9u);
  const auto plain = memory_scan::reveal(value);
  const std::vector<Way> ways = {
      {"std::thread, the plain way", [] { std::thread([] {}).join(); }, false},
      {"make", [] { make([] {}).value().join(); }, true},
      {"make, taking the stop token", [] { make([](std::stop_token) {}).value().join(); }, true},
      {"make, with arguments", [] { make([](int, std::string) {}, 1, std::string("x")).value(); },
       true},
      {"make_native",
       [] {
         const auto thread = make_native({}, &nothing, nullptr).value();
         ::pthread_join(thread, nullptr);
       },
       true},
      {"make_native, detached with a stack of its own",
       [] { (void)make_native({.stack_size = 1 << 20, .detached = true}, &nothing, nullptr); },
       true},
  };
  for (const auto& way : ways) {
    syscall_hold::ThreadBirths births(::getpid(), value);
    if (!births.following())
      GTEST_SKIP() << "needs to trace this process's own threads";
    memory_scan::load_vector_registers(plain);
    way.make();
    ASSERT_TRUE(test_support::eventually([&] { return !births.births().empty(); },
                                         std::chrono::seconds(30)))
        << way.what << ": no thread was seen starting";
    const auto& made = births.births();
    ASSERT_GE(made.front().holding, 0) << way.what << ": its registers were not read";
    if (way.cleared)
      EXPECT_EQ(made.front().holding, 0)
          << way.what << ": up to " << made.front().longest << " bytes";
    else
      EXPECT_GT(made.front().holding, 0) << way.what << ": the premise, a copy of the registers";
  }
#else
  GTEST_SKIP() << "reads the x86-64 vector registers";
#endif
}

// The thread runs what it was given, with its arguments, and a stop token where it takes one.
TEST(Threads, RunsTheFunctionWithItsArgumentsAndItsStopToken) {
  std::string seen;
  auto with_arguments =
      make([&seen](std::string a, int b) { seen = a + std::to_string(b); }, std::string("a"), 7);
  ASSERT_TRUE(with_arguments.has_value());
  with_arguments->join();
  EXPECT_EQ(seen, "a7");

  std::atomic<bool> stopped{false};
  auto stoppable = make([&stopped](std::stop_token stop) {
    while (!stop.stop_requested())
      std::this_thread::yield();
    stopped = true;
  });
  ASSERT_TRUE(stoppable.has_value());
  stoppable->request_stop();
  stoppable->join();
  EXPECT_TRUE(stopped);
}

// At the user's process limit no thread can be made: the maker says so as a value, EAGAIN, in
// both of its forms, and throws nothing.
TEST(Threads, AtTheProcessLimitTheMakerReturnsTheErrorInsteadOfThrowing) {
  const auto report =
      test_support::as_a_user_at_its_process_limit([](const std::function<void()>& limit) {
        limit();
        bool ran = false;
        const auto joined = make([&ran] { ran = true; });
        if (joined.has_value())
          return std::string("a thread was made at the limit");
        if (joined.error() != std::errc::resource_unavailable_try_again)
          return "make: " + joined.error().message();
        const auto native = make_native({.detached = true}, &nothing, nullptr);
        if (native.has_value())
          return std::string("a native thread was made at the limit");
        if (native.error() != std::errc::resource_unavailable_try_again)
          return "make_native: " + native.error().message();
        return std::string(ran ? "the function ran" : "");
      });
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failed, "");
}

}  // namespace
}  // namespace caldermoss::threads
