// An allocation that fails inside the mask's work leaves by an exception, past the wipe that ends
// the work: what the work and the throw below it left on the stack must be gone all the same. The
// program's allocation functions are replaced, so that a row can make any one allocation of a
// thread fail; each row makes one fail on a thread of its own, which then waits, as a reader
// does, while this one looks through the process's memory.
//
// Binding matters: without LD_BIND_NOW a first throw resolves the unwinder's functions, and the
// resolver saves every vector register, still holding the value, deep below the frame that threw.
// So each row runs in a copy of this program of its own, lazily bound and with LD_BIND_NOW.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guard_stream_mask/guard_stream_mask.hpp"
#include "memory_scan/memory_scan.hpp"
#include "process/process.hpp"
#include "secret/secret_buffer.hpp"

extern char** environ;

namespace {

// From the armed count down to the one that fails; -1: nothing fails. Counted per thread, so that
// the scanning thread and the test framework allocate as usual.
constinit thread_local long allocations_before_failing = -1;
constinit thread_local long allocations_made = 0;

void* allocate(std::size_t size) {
  ++allocations_made;
  if (allocations_before_failing >= 0 && allocations_before_failing-- == 0)
    throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace caldermoss::guard_stream_mask {
namespace {

constexpr auto kDeadline = std::chrono::seconds(120);
// In a copy of this program that this test starts: the one row it runs.
constexpr std::string_view kRow = "CALDERMOSS_THROW_ROW";

// Shaped like a key, with no run of eight that a table in the program's own image holds.
memory_scan::Hidden value() {
  return memory_scan::hide({"Zt4wQ8m", "LkP-593", "0624718", "vbnrhys"});
}

// The mask's work as a row runs it: made, then, for a push row, fed lines that print the value
// in data, in a name and in a string that holds JSON, the reader resting after each.
struct Work {
  const char* what;
  bool pushes;
};

// Runs the work with its n-th allocation failing (-1: none), and gives how many allocations the
// part of the work a row makes fail made.
long do_work(const Work& work, long fail_at) {
  ProjectEnvironment env;
  env.emplace("TOKEN", memory_scan::reveal(value()));
  long made = allocations_made;
  if (!work.pushes)
    allocations_before_failing = fail_at;
  StreamMask mask(env, OutputMode::json_lines, {});
  allocations_before_failing = -1;
  long counted = allocations_made - made;
  secret::SecretBuffer lines;
  {
    const auto plain = memory_scan::reveal(value());
    lines.append(R"({"type":"assistant","text":"a )");
    lines.append(plain.reveal());
    lines.append(R"( b","n":[1,2.5,{"k":true}]})"
                 "\n");
    lines.append(R"({"id":"7","params":{")");
    lines.append(plain.reveal());
    lines.append(R"(":{"inner":"{\"k\":\")");
    lines.append(plain.reveal());
    lines.append(R"(\"}"}}})"
                 "\n");
  }
  MaskedChunks out;
  const auto text = lines.reveal();
  const std::size_t half = text.size() / 2;
  if (work.pushes) {
    made = allocations_made;
    allocations_before_failing = fail_at;
  }
  for (const auto piece : {text.substr(0, half), text.substr(half)}) {
    const bool final = piece.data() + piece.size() == text.data() + text.size();
    if (mask.push_into(piece, final, out))
      out.wipe();
    mask.rest();
  }
  allocations_before_failing = -1;
  if (work.pushes)
    counted = allocations_made - made;
  return counted;
}

constexpr Work kWorks[] = {{"the constructor", false}, {"a push", true}};

// One row, in the copy that runs it: the n-th allocation of `work` fails on a thread that then
// waits while this one looks through the process's memory. Prints whether the failure left the
// work by an exception (one the work turns into a fault of its own is a row too).
void run_the_row(const Work& work, long n) {
  bool threw = false;
  std::binary_semaphore left(0);
  std::binary_semaphore scanned(0);
  std::thread worker([&] {
    try {
      do_work(work, n);
    } catch (const std::bad_alloc&) {
      allocations_before_failing = -1;
      threw = true;
    }
    left.release();
    (void)scanned.try_acquire_for(kDeadline);
  });
  const bool ended = left.try_acquire_for(kDeadline);
  auto found = ended ? memory_scan::find(value())
                     : std::expected<std::vector<memory_scan::Finding>, std::string>(
                           std::unexpected("the row did not end in time"));
  scanned.release();
  worker.join();
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty()) << "found:\n" << memory_scan::describe(*found);
  std::printf("%s\n", threw ? "threw" : "returned");
}

// This program again, running only this test, for one row: each row has a process of its own,
// so that its throw is the process's first (what a lazily bound one resolves then is resolved
// for good) and nothing an earlier row left is taken for its own. The tunable that picks glibc's
// string path is passed on as it is.
std::expected<process::RunResult, process::ProcessError> run_in_a_copy(std::size_t work, long n,
                                                                       bool bind_now) {
  process::LaunchOptions options;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  options.executable = self;
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  options.argv = {self.string(),
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LD_BIND_NOW="))
      options.environment.emplace_back(*e);
  }
  if (bind_now)
    options.environment.emplace_back("LD_BIND_NOW=1");
  options.environment.push_back(std::string(kRow) + "=" + std::to_string(work) + " " +
                                std::to_string(n));
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  process::RunLimits limits;
  limits.time_limit = std::chrono::seconds(120);
  return process::run(std::move(options), limits);
}

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows)
    text += row + "\n";
  return text;
}

TEST(StreamMaskThrow, NoRunOfTheValueIsLeftWhenAnAllocationOfTheMaskFails) {
  if (const char* row = std::getenv(std::string(kRow).c_str())) {
    std::size_t work = 0;
    long n = 0;
    ASSERT_EQ(std::sscanf(row, "%zu %ld", &work, &n), 2);
    ASSERT_LT(work, std::size(kWorks));
    run_the_row(kWorks[work], n);
    return;
  }
  for (std::size_t work = 0; work < std::size(kWorks); ++work) {
    long count = 0;
    std::thread([&] { count = do_work(kWorks[work], -1); }).join();
    for (const bool bind_now : {false, true}) {
      const std::string what =
          std::string(kWorks[work].what) + (bind_now ? ", with LD_BIND_NOW" : ", lazily bound");
      long thrown = 0;
      std::vector<std::string> failed;
      for (long n = 0; n < count; ++n) {
        auto ran = run_in_a_copy(work, n, bind_now);
        ASSERT_TRUE(ran) << ran.error().message;
        ASSERT_FALSE(ran->timed_out) << what << ", allocation " << n;
        if (ran->stdout_text.find("\nthrew\n") != std::string::npos)
          ++thrown;
        if (!ran->status.success()) {
          // What the copy found, or all it said when it found nothing.
          const auto from = ran->stdout_text.find("found:\n");
          const auto to = ran->stdout_text.find("\nthrew\n");
          failed.push_back(
              "allocation " + std::to_string(n) + ": " +
              (from == std::string::npos
                   ? ran->stdout_text + ran->stderr_text
                   : ran->stdout_text.substr(
                         from, to == std::string::npos ? std::string::npos : to - from)));
        }
      }
      EXPECT_GT(thrown, 0) << what << ": no allocation failure left the work by an exception";
      EXPECT_TRUE(failed.empty()) << failed.size() << " of " << count << " rows of " << what
                                  << " left the value (" << thrown << " left by an exception):\n"
                                  << joined(failed);
    }
  }
}

}  // namespace
}  // namespace caldermoss::guard_stream_mask
