#include "memory_scan/memory_scan.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "secret/stack_wipe.hpp"

namespace caldermoss::memory_scan {
namespace {

// The value as it stands in this program: hidden, so the scan never meets the test's own copy.
Hidden value() {
  return hide({"Zt4wPLA", "NTED-73", "910482q", "wertyui", "op"});
}

std::size_t longest(const std::vector<Finding>& findings) {
  std::size_t best = 0;
  for (const auto& finding : findings)
    best = std::max(best, finding.length);
  return best;
}

TEST(MemoryScan, FindsNothingWhileTheValueIsOnlyHidden) {
  const auto hidden = value();
  auto found = find(hidden);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<Finding>{}) << describe(*found);
}

TEST(MemoryScan, FindsLiveFreedAndPartialCopies) {
  const auto hidden = value();
  const std::size_t size = hidden.bytes.size();
  struct Row {
    const char* what;
    std::size_t from;  // the piece of the value that is planted
    std::size_t length;
    bool freed;
    std::size_t expected;  // the longest run found; 0 for none
  };
  const Row rows[] = {
      {"the whole value, live", 0, size, false, size},
      {"nine bytes from the middle", 5, 9, false, 9},
      {"eight bytes at the end", size - 8, 8, false, 8},
      {"seven bytes: below the window", 3, 7, false, 0},
      // Last: a freed block keeps its bytes until it is reused, so the rows after it would see it.
      // An allocator keeps its links in the first bytes of a freed block (16 at most).
      {"the whole value, freed unwiped", 0, size, true, size - 15},
  };
  for (const auto& row : rows) {
    const secret::StackReach reach;
    SCOPED_TRACE(row.what);
    auto plain = reveal(hidden);
    // Between bytes that match nothing, so a run cannot grow past the piece.
    char* block = static_cast<char*>(std::malloc(row.length + 2));
    block[0] = '\x01';
    std::memcpy(block + 1, plain.reveal().data() + row.from, row.length);
    block[row.length + 1] = '\x01';
    plain = {};
    if (row.freed)
      std::free(block);
    // Planting passes the bytes through the registers, which the first call of a function
    // through the PLT saves on the stack: that copy is the test's own, not the row's.
    reach.wipe();
    auto found = find(hidden);
    if (!row.freed) {
      ::explicit_bzero(block, row.length + 2);
      std::free(block);
    }
    ASSERT_TRUE(found) << found.error();
    if (row.freed)
      EXPECT_GE(longest(*found), row.expected) << describe(*found);
    else
      EXPECT_EQ(longest(*found), row.expected) << describe(*found);
  }
}

// The scan reads only the resident runs of pages, a chunk at a time, and tries only the starts
// next to a pair of the value's bytes at a probe: a piece must be found at every offset from a
// probe, across a chunk's end and after pages that were never touched.
TEST(MemoryScan, FindsAPieceWhereverItLies) {
  const auto hidden = value();
  constexpr std::size_t kPageSize = 4096;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 12 * kMiB;
  void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::unique_ptr<void, void (*)(void*)> unmap(mapped, [](void* at) {
    ::explicit_bzero(at, 12 * (std::size_t{1} << 20));
    ::munmap(at, 12 * (std::size_t{1} << 20));
  });
  auto* region = static_cast<unsigned char*>(mapped);
  // The first 8 MiB resident (more than one chunk of the scan's), then untouched pages but one.
  std::memset(region, 1, 8 * kMiB);
  region[10 * kMiB] = 1;
  struct Row {
    std::string what;
    std::size_t at;
  };
  std::vector<Row> rows;
  for (std::size_t offset = 0; offset < 9; ++offset)
    rows.push_back({"at " + std::to_string(offset) + " in a page", kPageSize + offset});
  rows.push_back({"across the end of the scan's first chunk", 4 * kMiB - 4});
  rows.push_back({"at the end of the resident run", 8 * kMiB - 8});
  rows.push_back({"in a page after untouched ones", 10 * kMiB + 100});
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(region);
  for (const auto& row : rows) {
    const secret::StackReach reach;
    SCOPED_TRACE(row.what);
    {
      auto plain = reveal(hidden);
      std::memcpy(region + row.at, plain.reveal().data() + 3, 8);
    }
    reach.wipe();
    auto found = find(hidden);
    ::explicit_bzero(region + row.at, 8);
    std::memset(region + row.at, 1, 8);
    ASSERT_TRUE(found) << found.error();
    std::size_t here = 0;
    for (const auto& finding : *found) {
      if (finding.address == base + row.at)
        here = finding.length;
    }
    EXPECT_EQ(here, 8u) << describe(*found);
  }
}

TEST(MemoryScan, ReadsAChildProcessesMemory) {
  const auto hidden = value();
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto plain = reveal(hidden);
    std::string copy(plain.reveal());
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(copy.empty() ? 1 : 0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto found = find(hidden, child);
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(longest(*found), hidden.bytes.size()) << describe(*found);
}

}  // namespace
}  // namespace caldermoss::memory_scan
