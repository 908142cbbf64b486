/*
 * Checks that the functions declared in fixture.hpp load their library on first use, receive their
 * arguments unchanged, and end the process with a known message when loading fails. Test bodies
 * that need an unloaded library go through in_fresh_process and return an empty string for success
 * or the fault as text. The child turns that into its exit code and standard error, the only way
 * back to the parent. The load hook leaves known arguments in the fixture's record for a later
 * test to find.
 */
#include "lazy_library/lazy_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "lazy_library/test_absent.hpp"
#include "lazy_library/test_fixture.hpp"

// The fixture's load hook: it calls into the library by the handle, as a set-up that must come
// before every other call would.
extern "C" void lazy_fixture_loaded(void* handle) noexcept {
  using Ints = long (*)(long, long, long, long, long, long);
  // Looked up through the handle, this reaches the library's own function, and its record then
  // holds 10 to 60 until another recording call.
  if (auto ints = reinterpret_cast<Ints>(::dlsym(handle, "fixture_ints")))
    (void)ints(10, 20, 30, 40, 50, 60);
}

namespace caldermoss::lazy_library {
namespace {

bool fixture_loaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // A match needs the loader's name for the object to equal LAZY_FIXTURE_PATH character for
        // character.
        if (std::string(info->dlpi_name) == LAZY_FIXTURE_PATH)
          *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// Only the first call into the library goes through the loader, so each case runs in a process
// of its own (a death test's child): `body` returns what went wrong, or nothing.
void in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test binary again for the child, so libraries the parent has
  // loaded are not inherited. The pattern accepts only empty output, so stray text fails the case
  // even with exit code 0.
  EXPECT_EXIT(
      {
        std::string fault = fixture_loaded() ? "loaded before the first call" : body();
        if (fault.empty() && !fixture_loaded())
          fault = "not loaded after the first call";
        std::fputs(fault.c_str(), stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

std::string format_text(const char* format, auto... args) {
  std::array<char, 256> out{};
  const int n = fixture_format(out.data(), out.size(), format, args...);
  return n < 0 ? "" : std::string(out.data(), static_cast<std::size_t>(n));
}

// Under the x86-64 System V convention, 'z' is the seventh integer or pointer argument and 8.0 the
// ninth double, so both travel on the stack while the others fill the registers.
constexpr const char* kFormat = "%d %s %ld %.2f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %c";
constexpr const char* kFormatted = "-7 text 1099511627776 2.50 1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 z";

std::string call_format() {
  const std::string text =
      format_text(kFormat, -7, "text", 1L << 40, 2.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 'z');
  return text == kFormatted ? "" : "formatted \"" + text + "\"";
}

TEST(LazyLibrary, AFirstCallOfEachKindLoadsTheLibraryAndKeepsEveryArgument) {
  const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
      {"six integers",
       [] {
         const std::array<long, 6> sent = {1, -2, 3L << 40, -4, 1L << 50, -(1L << 33)};
         const long sum = fixture_ints(sent[0], sent[1], sent[2], sent[3], sent[4], sent[5]);
         const FixtureCall* got = fixture_last_call();
         for (std::size_t i = 0; i < sent.size(); ++i)
           if (got->ints[i] != sent[i])
             return "integer " + std::to_string(i) + " arrived as " + std::to_string(got->ints[i]);
         const long want =
             sent[0] + 2 * sent[1] + 3 * sent[2] + 4 * sent[3] + 5 * sent[4] + 6 * sent[5];
         return sum == want ? std::string() : "returned " + std::to_string(sum);
       }},
      {"eight floating-point numbers",
       [] {
         const std::array<double, 8> sent = {0.5, -1.25, 3e300, -4e-300, 5.0, 6.125, -7.0, 8.75};
         const double sum =
             fixture_floats(sent[0], sent[1], sent[2], sent[3], sent[4], sent[5], sent[6], sent[7]);
         // The term 3 * 3e300 swamps the rest of the sum, so a wrong small argument shows only in
         // this element-by-element check.
         const FixtureCall* got = fixture_last_call();
         for (std::size_t i = 0; i < sent.size(); ++i)
           if (got->floats[i] != sent[i])
             return "number " + std::to_string(i) + " arrived as " + std::to_string(got->floats[i]);
         double want = 0;
         for (std::size_t i = 0; i < sent.size(); ++i)
           want += static_cast<double>(i + 1) * sent[i];
         return sum == want ? std::string() : "returned " + std::to_string(sum);
       }},
      {"variadic", call_format},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    in_fresh_process(call);
  }
}

TEST(LazyLibrary, ConcurrentFirstCallsAllReachTheFunction) {
  in_fresh_process([] {
    constexpr int kThreads = 8;
    // Holds the threads until all eight have arrived, so that their first calls compete.
    std::latch start(kThreads);
    std::array<std::string, kThreads> faults;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (t % 3 == 0) {
          faults[static_cast<std::size_t>(t)] = call_format();
        } else if (t % 3 == 1) {
          const long n = t;
          // Equal arguments give n * (1 + 2 + ... + 6), so thread 4 expects 84. Only the return
          // value is checked, because the record is shared between the threads.
          if (fixture_ints(n, n, n, n, n, n) != 21 * n)
            faults[static_cast<std::size_t>(t)] = "integers of thread " + std::to_string(t);
        } else {
          const double x = t;
          if (fixture_floats(x, x, x, x, x, x, x, x) != 36 * x)
            faults[static_cast<std::size_t>(t)] = "numbers of thread " + std::to_string(t);
        }
      });
    }
    // Destroying the jthreads joins them, so the faults are complete before they are read.
    threads.clear();
    std::string all;
    for (const auto& fault : faults)
      all += fault;
    return all;
  });
}

// The whole of standard error, as a pattern.
std::string exactly(const std::string& line) {
  // The anchors rule out extra output, and escaping keeps a dot literal: "so.1" becomes "so\.1".
  std::string pattern = "^";
  for (char c : line) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
      pattern += '\\';
    pattern += c;
  }
  return pattern + "\n$";
}

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string absent = "libcaldermoss-absent.so.1";
  const std::string no_file =
      absent + ": cannot open shared object file: No such file or directory";
  EXPECT_EXIT(
      absent_call(), testing::ExitedWithCode(127),
      exactly("lazy_library_tests: cannot load " + absent + " for absent_call: " + no_file));
  EXPECT_EXIT(preload(test_absent), testing::ExitedWithCode(127),
              exactly("lazy_library_tests: cannot load " + absent + ": " + no_file));
  // This library does load; it is the function lookup that fails.
  EXPECT_EXIT(fixture_gone(), testing::ExitedWithCode(127),
              exactly(std::string("lazy_library_tests: ") + LAZY_FIXTURE_PATH +
                      " has no function fixture_gone"));
}

TEST(LazyLibrary, TheLoadHookRunsBeforeTheFirstCallReachesTheLibrary) {
  in_fresh_process([] {
    // The first call is the one that loads: it must already see what the hook did.
    const FixtureCall* seen = fixture_last_call();
    // fixture_last_call records nothing itself, so 10 and 60 can only come from the hook.
    return seen != nullptr && seen->ints[0] == 10 && seen->ints[5] == 60
               ? std::string()
               : std::string("the first call came before the hook");
  });
}

TEST(LazyLibrary, APreloadLoadsAheadOfTheFirstCall) {
  in_fresh_process([] {
    preload(test_fixture);
    // Checked before any fixture call, since such a call would load the library too and hide a
    // preload that did nothing.
    if (!fixture_loaded())
      return std::string("not loaded by the preload");
    return call_format();
  });
}

}  // namespace
}  // namespace caldermoss::lazy_library
