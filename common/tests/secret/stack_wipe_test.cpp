// What a copy of a secret leaves outside any buffer, on a thread's stack below the frame that did
// the work (however deep it went) and in the vector registers, is gone after the wipe. Each row
// leaves the value on a thread of its own, which then waits while this one looks through the
// process's memory.

#include "secret/stack_wipe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "memory_scan/memory_scan.hpp"

namespace caldermoss::secret {
namespace {

memory_scan::Hidden value() {
  return memory_scan::hide({"4839205", "71836\n", "6172540", "93728"});
}

// Copies the value deep into this frame's stack and returns without wiping it, as a callee that
// saved registers there would. Deep enough that what the thread calls afterwards does not reach it.
[[gnu::noinline]] void leave_on_the_stack(const SecretString& plain) {
  auto* area = static_cast<volatile char*>(__builtin_alloca(32 * 1024));
  note_stack_depth();
  for (std::size_t i = 0; i < plain.size(); ++i)
    area[64 + i] = plain.reveal()[i];
}

// One push of a reader's: the value left deep below it, the reach kept for the wipe to come.
[[gnu::noinline]] void push_once(PendingWipe& pending, bool dirty) {
  const StackReach reach;
  {
    const auto plain = memory_scan::reveal(value());
    leave_on_the_stack(plain);
  }
  pending.keep(reach, dirty);
}

// Goes `levels` calls down, each noting how deep it is, and leaves the value in the deepest frame:
// further down than any fixed wipe would reach.
[[gnu::noinline]] void leave_deep(const SecretString& plain, int levels) {
  volatile char room[4096];
  note_stack_depth();
  if (levels > 0) {
    leave_deep(plain, levels - 1);
    asm volatile("" : : "r"(room) : "memory");
    return;
  }
  for (std::size_t i = 0; i < plain.size(); ++i)
    room[64 + i] = plain.reveal()[i];
}

// Leaves the value in a frame further below the deepest noted point than a wipe that ends the work
// reaches, and throws from there, as a failed allocation throws from inside the allocator: the
// unwinder's frames go further down still.
[[gnu::noinline]] void leave_unnoted(const SecretString& plain) {
  auto* area = static_cast<volatile char*>(__builtin_alloca(12 * 1024));
  for (std::size_t i = 0; i < plain.size(); ++i)
    area[64 + i] = plain.reveal()[i];
}
[[gnu::noinline]] void throw_from_below(const SecretString& plain) {
  note_stack_depth();
  leave_unnoted(plain);
  throw std::runtime_error("out of memory");
}

#if defined(__x86_64__)
// The same for AVX-512's zmm16-31, which glibc's string functions use there and vzeroall does not
// clear: 16 bytes of the value in each quarter of each.
[[gnu::target("avx512f")]] void load_upper_registers(const SecretString& plain) {
  const char* p = plain.reveal().data();
  const char* q = p + plain.size() - 16;
  asm volatile(
      "vbroadcasti32x4 (%0), %%zmm16\n\tvbroadcasti32x4 (%1), %%zmm17\n\t"
      "vbroadcasti32x4 (%0), %%zmm18\n\tvbroadcasti32x4 (%1), %%zmm19\n\t"
      "vbroadcasti32x4 (%0), %%zmm20\n\tvbroadcasti32x4 (%1), %%zmm21\n\t"
      "vbroadcasti32x4 (%0), %%zmm22\n\tvbroadcasti32x4 (%1), %%zmm23\n\t"
      "vbroadcasti32x4 (%0), %%zmm24\n\tvbroadcasti32x4 (%1), %%zmm25\n\t"
      "vbroadcasti32x4 (%0), %%zmm26\n\tvbroadcasti32x4 (%1), %%zmm27\n\t"
      "vbroadcasti32x4 (%0), %%zmm28\n\tvbroadcasti32x4 (%1), %%zmm29\n\t"
      "vbroadcasti32x4 (%0), %%zmm30\n\tvbroadcasti32x4 (%1), %%zmm31" ::"r"(p),
      "r"(q)
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
        "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "memory");
}
[[gnu::target("avx512f")]] void store_upper_registers(unsigned char (&out)[1024]) {
  asm volatile(
      "vmovdqu64 %%zmm16, 0(%0)\n\tvmovdqu64 %%zmm17, 64(%0)\n\tvmovdqu64 %%zmm18, 128(%0)\n\t"
      "vmovdqu64 %%zmm19, 192(%0)\n\tvmovdqu64 %%zmm20, 256(%0)\n\tvmovdqu64 %%zmm21, 320(%0)\n\t"
      "vmovdqu64 %%zmm22, 384(%0)\n\tvmovdqu64 %%zmm23, 448(%0)\n\tvmovdqu64 %%zmm24, 512(%0)\n\t"
      "vmovdqu64 %%zmm25, 576(%0)\n\tvmovdqu64 %%zmm26, 640(%0)\n\tvmovdqu64 %%zmm27, 704(%0)\n\t"
      "vmovdqu64 %%zmm28, 768(%0)\n\tvmovdqu64 %%zmm29, 832(%0)\n\tvmovdqu64 %%zmm30, 896(%0)\n\t"
      "vmovdqu64 %%zmm31, 960(%0)" ::"r"(out)
      : "memory");
}

// A row that puts the value in a set of registers (`load`), clears them with `clear`, and writes
// them out (`store`) where the scan will see them.
template <std::size_t kBytes, void (*load)(const SecretString&),
          void (*store)(unsigned char (&)[kBytes])>
std::function<void(bool wipe)> in_registers(void (*clear)()) {
  return [clear](bool wipe) {
    alignas(64) unsigned char registers[kBytes] = {};
    {
      const auto plain = memory_scan::reveal(value());
      load(plain);
    }
    if (wipe)
      clear();
    store(registers);
    asm volatile("" : : "r"(registers) : "memory");
  };
}
// The xmm registers.
std::function<void(bool wipe)> in_the_registers(void (*clear)()) {
  return in_registers<256, memory_scan::load_registers, memory_scan::store_registers>(clear);
}
#endif

// Runs `leave` on a thread of its own and gives what the scan finds while that thread waits.
std::vector<memory_scan::Finding> left_behind(const std::function<void()>& leave) {
  std::latch left(1);
  std::latch scanned(1);
  std::thread worker([&] {
    leave();
    left.count_down();
    scanned.wait();
  });
  left.wait();
  auto found = memory_scan::find(value());
  scanned.count_down();
  worker.join();
  EXPECT_TRUE(found) << found.error();
  return found.value_or(std::vector<memory_scan::Finding>{});
}

// Without the wipe `leave` leaves the value where the scan finds it (so the check can fail), and
// with it nothing.
void expect_only_the_wipe_clears(const std::function<void(bool wipe)>& leave) {
  // The first secret released loads the zeroing library, and the symbols bound then save every
  // register on the stack: that happens here, before a row's registers hold the value, as the
  // application has it done at its start.
  (void)SecretString::copy_of("warm-up");
  EXPECT_FALSE(left_behind([&] { leave(false); }).empty());
  const auto found = left_behind([&] { leave(true); });
  EXPECT_TRUE(found.empty()) << memory_scan::describe(found);
}

TEST(StackWipe, LeavesNothingOfAValueBelowTheFrameOrInTheRegisters) {
  struct Row {
    const char* what;
    std::function<void(bool wipe)> leave;
  };
  std::vector<Row> rows = {
    {"the stack below the frame",
     [](bool wipe) {
       const StackReach reach;
       {
         const auto plain = memory_scan::reveal(value());
         leave_on_the_stack(plain);
       }
       if (wipe)
         reach.wipe();
     }},
    {"calls whose wipe waits for the last of them",
     [](bool wipe) {
       PendingWipe pending;
       push_once(pending, true);
       push_once(pending, false);
       if (wipe)
         pending.wipe();
     }},
    {"a frame many calls down, noted as it went",
     [](bool wipe) {
       const StackReach reach;
       {
         const auto plain = memory_scan::reveal(value());
         leave_deep(plain, 40);
       }
       if (wipe)
         reach.wipe();
     }},
    {"work left by an exception from below its deepest point",
     [](bool wipe) {
       try {
         // Without the wipe, the work has no reach at all.
         std::optional<StackReach> reach;
         if (wipe)
           reach.emplace();
         const auto plain = memory_scan::reveal(value());
         throw_from_below(plain);
       } catch (const std::runtime_error&) {
       }
     }},
#if defined(__x86_64__)
    {"the vector registers", in_the_registers([] { StackReach().wipe(); })},
    {"the vector registers, cleared alone", in_the_registers([] { clear_registers(); })},
    {"the vector registers, by a wipe put off", in_the_registers([] { PendingWipe().wipe(); })},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    expect_only_the_wipe_clears(row.leave);
  }
}

TEST(StackWipe, LeavesNothingOfAValueInAvx512sUpperVectorRegisters) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx512f"))
    GTEST_SKIP() << "this processor has no AVX-512, so it has no zmm16-31 to clear";
  expect_only_the_wipe_clears(
      in_registers<1024, load_upper_registers, store_upper_registers>([] { clear_registers(); }));
#else
  GTEST_SKIP() << "AVX-512 is an x86-64 extension";
#endif
}

TEST(StackWipe, StaysWithinAStackWithLittleRoom) {
  // A thread whose stack is smaller than the wipe asks for: the wipe takes only what is there.
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void*) -> void* {
                  const StackReach reach(16 * 1024 * 1024);
                  reach.wipe();
                  return nullptr;
                },
                nullptr),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace caldermoss::secret
