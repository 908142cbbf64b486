#pragma once

// Finds the places where a process's readable memory still holds a value, whole or in part: the
// oracle of "no copy of a secret is left once the work that needed it has ended".
//
// The test must not find its own copy, so the value is kept hidden (each byte XOR-ed with a
// constant) and only revealed into a SecretString that the code under test is given and that
// wipes itself. Keep the value out of the program's own image and heap too: hide it from parts
// shorter than the window, each hidden on its own, so that no literal and no temporary string
// holds a run of it.
//
//   const auto hidden = memory_scan::hide({"Kq9xSEC", "RET-012", "3456789", "abcdefg", "hij\\q"});
//   { auto mask = StreamMask::make(memory_scan::reveal(hidden)); ... }
//   EXPECT_EQ(memory_scan::find(hidden).value(), std::vector<memory_scan::Finding>{});
//
// Reading goes through /proc/<pid>/mem, so freed heap blocks, sanitizer quarantine and stacks are
// all seen, and nothing is read through the program's own pointers (no sanitizer report).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret/secret_buffer.hpp"

namespace caldermoss::memory_scan {

// A value as the scan keeps it: never in the clear.
struct Hidden {
  std::string bytes;  // each byte XOR kHide
};
inline constexpr unsigned char kHide = 0xA5;

// The hidden form of the parts joined, each hidden on its own (keep each shorter than the
// window: a part is a literal of the program, and would be found).
Hidden hide(std::initializer_list<std::string_view> parts);
// The hidden form of `value`, for a value the program does not hold otherwise (a suffix, bytes
// made at run time and wiped by the caller).
Hidden hide(std::string_view value);
// A value of `length` letters and digits drawn from `seed`, hidden as it is made: a line can print
// it as it stands, and it is never in the program's memory in the clear.
Hidden hidden_letters(std::size_t length, std::uint64_t seed);
// The hidden form of bytes that are already hidden (for values written hidden in the source).
Hidden hidden(std::string bytes);
// The value, for the code under test.
secret::SecretString reveal(const Hidden& value);
// The hidden value with `suffix` (given in the clear: it must not be secret) appended.
Hidden with_suffix(const Hidden& value, std::string_view suffix);

struct Finding {
  std::uintptr_t address = 0;
  std::size_t length = 0;  // how many of the value's bytes stand there in a row
  std::string mapping;     // the mapping's name in /proc/<pid>/maps ("[heap]", "" when anonymous)

  friend bool operator==(const Finding&, const Finding&) = default;
};

// Every place in the readable private memory of `pid` (0: this process: heap, stacks, anonymous
// and privately mapped pages) that holds `window` or more
// consecutive bytes of the value (the whole value when it is shorter). Runs of overlapping
// matches are reported once, with their length. Only pages that hold something are read: those
// resident or swapped out, outside the address sanitizer's shadow; mappings of more than
// `largest_mapping` bytes and those the kernel will not read ([vvar]) are passed over.
// An error when the maps cannot be read.
std::expected<std::vector<Finding>, std::string> find(const Hidden& value, pid_t pid = 0,
                                                      std::size_t window = 8,
                                                      std::size_t largest_mapping = std::size_t{128}
                                                                                    << 20);

// One line per finding, for a failure message: address, length, mapping.
std::string describe(const std::vector<Finding>& findings);

// The runs of `window` or more of the value's bytes in `bytes`, which the test read itself (a
// thread's registers): each at its offset, with no mapping. `bytes` is hidden in place first.
std::vector<Finding> find_in(std::span<unsigned char> bytes, const Hidden& value,
                             std::size_t window = 8);

#if defined(__x86_64__)
// Every vector register the processor has, each whole: zmm0-31 where it has AVX-512, ymm0-15
// where it has AVX, xmm0-15 otherwise. Left unset as made: zeroing it would take a register.
struct VectorRegisters {
  static constexpr std::size_t kMostBytes = 32 * 64;
  std::size_t count;
  std::size_t width;  // bytes each
  unsigned char bytes[kMostBytes];

  std::span<unsigned char> at(std::size_t i) { return {bytes + i * width, width}; }
};
// This processor's shape of them, with every byte zero.
VectorRegisters no_vector_registers();
// `load_vector_registers` puts the value's first `width` bytes in the even ones and its last
// `width` bytes in the odd ones (the value is at least 64 bytes long); `store_vector_registers`
// writes them all out as they stand, and `holding` counts those that hold a run of `window` or
// more of the value's bytes (hiding them in place).
void load_vector_registers(const secret::SecretString& plain);
void store_vector_registers(VectorRegisters& out);
std::size_t holding(VectorRegisters& registers, const Hidden& value, std::size_t window = 8);
// Those of `thread`, stopped under this thread's tracing.
std::expected<VectorRegisters, std::string> vector_registers_of(pid_t thread);

// What a copy leaves in the sixteen xmm registers: `load_registers` puts the value's first 16
// bytes in the even ones and its last 16 in the odd ones (the value is at least 16 bytes), and
// `store_registers` writes them all out as they stand, 16 bytes each.
void load_registers(const secret::SecretString& plain);
void store_registers(unsigned char (&out)[256]);
#endif

}  // namespace caldermoss::memory_scan
