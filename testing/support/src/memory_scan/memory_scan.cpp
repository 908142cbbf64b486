#include "memory_scan/memory_scan.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace caldermoss::memory_scan {
namespace {

constexpr std::size_t kChunk = std::size_t{4} << 20;
constexpr std::size_t kPage = 4096;
// Page-table entries read at a time: 64 MiB of address space.
constexpr std::size_t kEntries = 16384;

using Span = std::pair<std::uintptr_t, std::uintptr_t>;

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string name;
  std::uint64_t kept_kb = 0;  // resident and swapped out
};

bool mapping_header(const std::string& line) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  return dash != std::string::npos && space != std::string::npos && dash < space &&
         std::isxdigit(static_cast<unsigned char>(line[0]));
}

// Where ASan keeps its shadow on x86-64: it holds poison marks, never a program's bytes, and no
// other mapping of a 64-bit process lands there.
bool in_sanitizer_shadow(const Mapping& mapping) {
#if defined(__x86_64__)
  constexpr std::uintptr_t kShadowStart = 0x7fff8000;
  constexpr std::uintptr_t kShadowEnd = 0x10007fff8000;
  return mapping.name.empty() && mapping.start >= kShadowStart && mapping.end <= kShadowEnd;
#else
  (void)mapping;
  return false;
#endif
}

// The private readable mappings that hold anything: a mapping with no page resident or swapped
// out (a reservation, an untouched stack) reads as zeros or as its file, never as this
// process's bytes.
std::expected<std::vector<Mapping>, std::string> readable_mappings(const std::string& proc) {
  std::ifstream smaps(proc + "/smaps");
  if (!smaps)
    return std::unexpected("cannot open " + proc + "/smaps");
  std::vector<Mapping> found;
  bool keep = false;
  std::string line;
  const auto close = [&] {
    if (keep && found.back().kept_kb == 0)
      found.pop_back();
    keep = false;
  };
  while (std::getline(smaps, line)) {
    if (!mapping_header(line)) {
      if (!keep)
        continue;
      std::istringstream fields(line);
      std::string field;
      std::uint64_t kb = 0;
      fields >> field >> kb;
      if (field == "Rss:" || field == "Swap:")
        found.back().kept_kb += kb;
      continue;
    }
    close();
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    const auto dash = range.find('-');
    // Private pages only: a shared mapping is a file's or another process's, not this one's.
    if (perms.size() < 4 || perms[0] != 'r' || perms[3] != 'p' || name == "[vvar]" ||
        name == "[vsyscall]")
      continue;
    Mapping mapping;
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mapping.name = std::move(name);
    if (in_sanitizer_shadow(mapping))
      continue;
    found.push_back(std::move(mapping));
    keep = true;
  }
  close();
  return found;
}

// The runs of pages of [start, end) that are resident or swapped out; the whole span when the
// page table cannot be read. An unpopulated page holds nothing, and reading it would map one.
std::vector<Span> kept_pages(int pagemap, std::uintptr_t start, std::uintptr_t end) {
  if (pagemap < 0)
    return {{start, end}};
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
  constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
  std::vector<Span> runs;
  std::array<std::uint64_t, kEntries> entries{};
  for (std::uintptr_t at = start; at < end;) {
    const std::size_t pages = std::min<std::size_t>(kEntries, (end - at) / kPage);
    const ssize_t got = ::pread(pagemap, entries.data(), pages * sizeof entries[0],
                                static_cast<off_t>(at / kPage * sizeof entries[0]));
    if (got < static_cast<ssize_t>(pages * sizeof entries[0]))
      return {{start, end}};
    for (std::size_t i = 0; i < pages; ++i, at += kPage) {
      if ((entries[i] & (kPresent | kSwapped)) == 0)
        continue;
      if (!runs.empty() && runs.back().second == at)
        runs.back().second = at + kPage;
      else
        runs.emplace_back(at, at + kPage);
    }
  }
  return runs;
}

// The scan's own read buffer: outside the heap, excluded from what is read, wiped when done.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Buffer() {
    if (data_ != nullptr) {
      ::explicit_bzero(data_, size_);
      ::munmap(data_, size_);
    }
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uintptr_t start() const { return reinterpret_cast<std::uintptr_t>(data_); }
  std::uintptr_t end() const { return start() + size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// XORs what was read with the hiding constant, a word at a time. Unchecked by the sanitizers, as
// the match is: only the scan's own buffer is touched.
__attribute__((no_sanitize("address", "undefined"))) void hide_in_place(unsigned char* data,
                                                                        std::size_t size) {
  constexpr std::uint64_t kWord = 0x0101010101010101ULL * kHide;
  std::size_t i = 0;
  for (; i + sizeof kWord <= size; i += sizeof kWord) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    word ^= kWord;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i)
    data[i] ^= kHide;
}

// Compares hidden bytes with hidden bytes only: the buffer is hidden in place as soon as it is
// read, so no register or local ever holds the value in the clear.
class Matcher {
 public:
  Matcher(const std::string& hidden, std::size_t window)
      : value_(reinterpret_cast<const unsigned char*>(hidden.data())),
        size_(hidden.size()),
        window_(std::max<std::size_t>(1, std::min(window, hidden.size()))) {
    const std::size_t key = std::min<std::size_t>(window_, sizeof(std::uint64_t));
    key_size_ = key;
    for (std::size_t i = 0; i + key <= size_; ++i) {
      first_[value_[i]] = true;
      if (key == sizeof(std::uint64_t))
        keys_.push_back(word_at(value_ + i));
    }
    for (std::size_t i = 0; i < size_; ++i) {
      anywhere_[value_[i]] = 1;
      if (i + 1 < size_)
        pairs_[std::size_t{value_[i]} << 8 | value_[i + 1]] = 1;
    }
    std::sort(keys_.begin(), keys_.end());
  }

  // Calls `found(i, run)` for each start `i` below `stop` of a run of `window` or more of the
  // value's bytes in `data[0, filled)`, in order, from `from` on. Every run that long holds two
  // bytes in a row at a probe (every `window - 1` bytes) and the one after it, a pair the value
  // holds too, so only the starts before such a probe are tried. Unchecked by the sanitizers: it
  // reads only the scan's own buffer, and a check on each probe would be most of the scan's time.
  template <class Found>
  __attribute__((no_sanitize("address", "undefined"))) void each_run(const unsigned char* data,
                                                                     std::size_t filled,
                                                                     std::size_t stop,
                                                                     std::size_t from,
                                                                     Found&& found) const {
    const unsigned char* pairs = pairs_.data();
    const unsigned char* anywhere = anywhere_.data();
    const std::size_t step = window_ > 1 ? window_ - 1 : 1;
    for (std::size_t probe = step - 1; probe < filled && probe + 1 - step < stop; probe += step) {
      if (window_ > 1) {
        if (probe + 1 >= filled || pairs[std::size_t{data[probe]} << 8 | data[probe + 1]] == 0)
          continue;
      } else if (anywhere[data[probe]] == 0) {
        continue;
      }
      const std::size_t last = probe + 1 < stop ? probe + 1 : stop;
      for (std::size_t i = probe + 1 - step > from ? probe + 1 - step : from; i < last; ++i) {
        const std::size_t run = run_at(data + i, filled - i);
        if (run == 0)
          continue;
        found(i, run);
        from = i + run;
        i = from - 1;
      }
    }
  }

  // The longest run of the value's bytes that starts at `p` (at most `left` bytes available).
  std::size_t run_at(const unsigned char* p, std::size_t left) const {
    if (!first_[*p] || left < window_)
      return 0;
    if (key_size_ == sizeof(std::uint64_t) &&
        !std::binary_search(keys_.begin(), keys_.end(), word_at(p)))
      return 0;
    std::size_t best = 0;
    for (std::size_t i = 0; i < size_ && best < size_; ++i) {
      std::size_t k = 0;
      while (k < left && i + k < size_ && p[k] == value_[i + k])
        ++k;
      best = std::max(best, k);
    }
    return best >= window_ ? best : 0;
  }

  std::size_t size() const { return size_; }

 private:
  const unsigned char* value_;
  std::size_t size_;
  std::size_t window_;
  std::size_t key_size_ = 0;
  std::array<bool, 256> first_{};
  std::vector<unsigned char> anywhere_ = std::vector<unsigned char>(256);
  std::vector<unsigned char> pairs_ = std::vector<unsigned char>(65536);
  std::vector<std::uint64_t> keys_;
};

}  // namespace

Hidden hide(std::string_view value) {
  std::string bytes(value);
  for (char& c : bytes)
    c = static_cast<char>(static_cast<unsigned char>(c) ^ kHide);
  return Hidden{std::move(bytes)};
}

Hidden hidden_letters(std::size_t length, std::uint64_t seed) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  Hidden made;
  made.bytes.resize(length);
  for (char& c : made.bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>(static_cast<unsigned char>(kLetters[seed % kLetters.size()]) ^ kHide);
  }
  return made;
}

Hidden hide(std::initializer_list<std::string_view> parts) {
  Hidden joined;
  for (const auto part : parts)
    joined.bytes += hide(part).bytes;
  return joined;
}

Hidden hidden(std::string bytes) {
  return Hidden{std::move(bytes)};
}

secret::SecretString reveal(const Hidden& value) {
  secret::SecretBuffer plain(value.bytes.size());
  auto bytes = plain.bytes();
  for (std::size_t i = 0; i < value.bytes.size(); ++i)
    bytes[i] = static_cast<std::byte>(static_cast<unsigned char>(value.bytes[i]) ^ kHide);
  return secret::SecretString(std::move(plain));
}

Hidden with_suffix(const Hidden& value, std::string_view suffix) {
  Hidden joined = value;
  joined.bytes += hide(suffix).bytes;
  return joined;
}

std::expected<std::vector<Finding>, std::string> find(const Hidden& value, pid_t pid,
                                                      std::size_t window,
                                                      std::size_t largest_mapping) {
  if (value.bytes.empty())
    return std::unexpected("an empty value is everywhere");
  const std::string proc = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  const Matcher matcher(value.bytes, window);
  const std::size_t overlap = matcher.size() - 1;
  Buffer buffer(kChunk + overlap);
  if (buffer.data() == nullptr)
    return std::unexpected("no memory for the scan's buffer");
  auto mappings = readable_mappings(proc);
  if (!mappings)
    return std::unexpected(mappings.error());
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0)
    return std::unexpected("cannot open " + proc + "/mem: " + std::strerror(errno));

  // Without the page table every page of a kept mapping is read: slower, and as thorough.
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);

  std::vector<Finding> findings;
  for (const auto& mapping : *mappings) {
    if (mapping.end - mapping.start > largest_mapping)
      continue;
    // The buffer holds what it last read (hidden, but a run of it would match the hidden
    // needle's own bytes): its range is skipped where it falls inside a mapping.
    std::vector<Span> spans;
    for (const auto& [from, to] : kept_pages(pagemap, mapping.start, mapping.end)) {
      if (pid == 0 && buffer.start() < to && from < buffer.end()) {
        if (from < buffer.start())
          spans.emplace_back(from, buffer.start());
        if (buffer.end() < to)
          spans.emplace_back(buffer.end(), to);
      } else {
        spans.emplace_back(from, to);
      }
    }
    for (const auto& [start, end] : spans) {
      std::size_t carried = 0;  // bytes of the previous chunk kept at the front
      std::uintptr_t reported_to = 0;
      for (std::uintptr_t at = start; at < end;) {
        const std::size_t want = std::min<std::size_t>(kChunk, end - at);
        ssize_t got = ::pread(mem, buffer.data() + carried, want, static_cast<off_t>(at));
        if (got <= 0) {
          // A page that cannot be read (gone, a guard, a file past its end) ends the chunk: go on
          // after it.
          got =
              ::pread(mem, buffer.data() + carried, std::min(want, kPage), static_cast<off_t>(at));
          if (got <= 0) {
            carried = 0;
            at += std::min(want, kPage);
            continue;
          }
        }
        const std::size_t filled = carried + static_cast<std::size_t>(got);
        hide_in_place(buffer.data() + carried, filled - carried);
        const std::uintptr_t base = at - carried;
        // Runs that would need bytes past the chunk are looked at once more with the next one.
        const bool last = at + static_cast<std::size_t>(got) >= end;
        const std::size_t stop = last || filled <= overlap ? filled : filled - overlap;
        const std::size_t from = reported_to > base ? reported_to - base : 0;
        matcher.each_run(buffer.data(), filled, stop, from, [&](std::size_t i, std::size_t run) {
          findings.push_back({base + i, run, mapping.name});
          reported_to = base + i + run;
        });
        at += static_cast<std::size_t>(got);
        carried = std::min(overlap, filled);
        std::memmove(buffer.data(), buffer.data() + filled - carried, carried);
      }
    }
  }
  ::close(mem);
  if (pagemap >= 0)
    ::close(pagemap);
  return findings;
}

std::vector<Finding> find_in(std::span<unsigned char> bytes, const Hidden& value,
                             std::size_t window) {
  std::vector<Finding> findings;
  if (value.bytes.empty() || bytes.empty())
    return findings;
  hide_in_place(bytes.data(), bytes.size());
  const Matcher matcher(value.bytes, window);
  matcher.each_run(bytes.data(), bytes.size(), bytes.size(), 0,
                   [&](std::size_t i, std::size_t run) {
                     findings.push_back({i, run, {}});
                   });
  return findings;
}

std::string describe(const std::vector<Finding>& findings) {
  std::ostringstream out;
  for (const auto& finding : findings)
    out << std::hex << "0x" << finding.address << std::dec << " " << finding.length << " bytes "
        << (finding.mapping.empty() ? "[anonymous]" : finding.mapping) << "\n";
  return out.str();
}

#if defined(__x86_64__)
namespace {

[[gnu::target("avx512f"), gnu::noinline]] void load_zmm(const char* p, const char* q) {
  asm volatile(
      "vmovdqu64 (%0), %%zmm0\n\tvmovdqu64 (%1), %%zmm1\n\tvmovdqu64 (%0), %%zmm2\n\t"
      "vmovdqu64 (%1), %%zmm3\n\tvmovdqu64 (%0), %%zmm4\n\tvmovdqu64 (%1), %%zmm5\n\t"
      "vmovdqu64 (%0), %%zmm6\n\tvmovdqu64 (%1), %%zmm7\n\tvmovdqu64 (%0), %%zmm8\n\t"
      "vmovdqu64 (%1), %%zmm9\n\tvmovdqu64 (%0), %%zmm10\n\tvmovdqu64 (%1), %%zmm11\n\t"
      "vmovdqu64 (%0), %%zmm12\n\tvmovdqu64 (%1), %%zmm13\n\tvmovdqu64 (%0), %%zmm14\n\t"
      "vmovdqu64 (%1), %%zmm15\n\tvmovdqu64 (%0), %%zmm16\n\tvmovdqu64 (%1), %%zmm17\n\t"
      "vmovdqu64 (%0), %%zmm18\n\tvmovdqu64 (%1), %%zmm19\n\tvmovdqu64 (%0), %%zmm20\n\t"
      "vmovdqu64 (%1), %%zmm21\n\tvmovdqu64 (%0), %%zmm22\n\tvmovdqu64 (%1), %%zmm23\n\t"
      "vmovdqu64 (%0), %%zmm24\n\tvmovdqu64 (%1), %%zmm25\n\tvmovdqu64 (%0), %%zmm26\n\t"
      "vmovdqu64 (%1), %%zmm27\n\tvmovdqu64 (%0), %%zmm28\n\tvmovdqu64 (%1), %%zmm29\n\t"
      "vmovdqu64 (%0), %%zmm30\n\tvmovdqu64 (%1), %%zmm31" ::"r"(p),
      "r"(q)
      : "memory");
}

[[gnu::target("avx512f"), gnu::noinline]] void store_zmm(unsigned char* out) {
  asm volatile(
      "vmovdqu64 %%zmm0, 0(%0)\n\tvmovdqu64 %%zmm1, 64(%0)\n\tvmovdqu64 %%zmm2, 128(%0)\n\t"
      "vmovdqu64 %%zmm3, 192(%0)\n\tvmovdqu64 %%zmm4, 256(%0)\n\tvmovdqu64 %%zmm5, 320(%0)\n\t"
      "vmovdqu64 %%zmm6, 384(%0)\n\tvmovdqu64 %%zmm7, 448(%0)\n\tvmovdqu64 %%zmm8, 512(%0)\n\t"
      "vmovdqu64 %%zmm9, 576(%0)\n\tvmovdqu64 %%zmm10, 640(%0)\n\tvmovdqu64 %%zmm11, 704(%0)\n\t"
      "vmovdqu64 %%zmm12, 768(%0)\n\tvmovdqu64 %%zmm13, 832(%0)\n\tvmovdqu64 %%zmm14, 896(%0)\n\t"
      "vmovdqu64 %%zmm15, 960(%0)\n\tvmovdqu64 %%zmm16, 1024(%0)\n\t"
      "vmovdqu64 %%zmm17, 1088(%0)\n\tvmovdqu64 %%zmm18, 1152(%0)\n\t"
      "vmovdqu64 %%zmm19, 1216(%0)\n\tvmovdqu64 %%zmm20, 1280(%0)\n\t"
      "vmovdqu64 %%zmm21, 1344(%0)\n\tvmovdqu64 %%zmm22, 1408(%0)\n\t"
      "vmovdqu64 %%zmm23, 1472(%0)\n\tvmovdqu64 %%zmm24, 1536(%0)\n\t"
      "vmovdqu64 %%zmm25, 1600(%0)\n\tvmovdqu64 %%zmm26, 1664(%0)\n\t"
      "vmovdqu64 %%zmm27, 1728(%0)\n\tvmovdqu64 %%zmm28, 1792(%0)\n\t"
      "vmovdqu64 %%zmm29, 1856(%0)\n\tvmovdqu64 %%zmm30, 1920(%0)\n\t"
      "vmovdqu64 %%zmm31, 1984(%0)" ::"r"(out)
      : "memory");
}

[[gnu::target("avx"), gnu::noinline]] void load_ymm(const char* p, const char* q) {
  asm volatile(
      "vmovdqu (%0), %%ymm0\n\tvmovdqu (%1), %%ymm1\n\tvmovdqu (%0), %%ymm2\n\t"
      "vmovdqu (%1), %%ymm3\n\tvmovdqu (%0), %%ymm4\n\tvmovdqu (%1), %%ymm5\n\t"
      "vmovdqu (%0), %%ymm6\n\tvmovdqu (%1), %%ymm7\n\tvmovdqu (%0), %%ymm8\n\t"
      "vmovdqu (%1), %%ymm9\n\tvmovdqu (%0), %%ymm10\n\tvmovdqu (%1), %%ymm11\n\t"
      "vmovdqu (%0), %%ymm12\n\tvmovdqu (%1), %%ymm13\n\tvmovdqu (%0), %%ymm14\n\t"
      "vmovdqu (%1), %%ymm15" ::"r"(p),
      "r"(q)
      : "memory");
}

[[gnu::target("avx"), gnu::noinline]] void store_ymm(unsigned char* out) {
  asm volatile(
      "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\t"
      "vmovdqu %%ymm3, 96(%0)\n\tvmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
      "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)\n\tvmovdqu %%ymm8, 256(%0)\n\t"
      "vmovdqu %%ymm9, 288(%0)\n\tvmovdqu %%ymm10, 320(%0)\n\tvmovdqu %%ymm11, 352(%0)\n\t"
      "vmovdqu %%ymm12, 384(%0)\n\tvmovdqu %%ymm13, 416(%0)\n\tvmovdqu %%ymm14, 448(%0)\n\t"
      "vmovdqu %%ymm15, 480(%0)" ::"r"(out)
      : "memory");
}

// Where the XSAVE area keeps a component's registers, and whether the processor has it.
std::size_t xsave_offset(unsigned component) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 0xD ||
      !__get_cpuid_count(0xD, component, &eax, &ebx, &ecx, &edx))
    return 0;
  return eax == 0 ? 0 : ebx;
}

}  // namespace

VectorRegisters no_vector_registers() {
  VectorRegisters none;
  const bool zmm = __builtin_cpu_supports("avx512f");
  none.count = zmm ? 32 : 16;
  none.width = zmm ? 64 : __builtin_cpu_supports("avx") ? 32 : 16;
  std::memset(none.bytes, 0, sizeof none.bytes);
  return none;
}

void load_vector_registers(const secret::SecretString& plain) {
  const char* p = plain.reveal().data();
  if (__builtin_cpu_supports("avx512f"))
    load_zmm(p, p + plain.size() - 64);
  else if (__builtin_cpu_supports("avx"))
    load_ymm(p, p + plain.size() - 32);
  else
    load_registers(plain);
}

void store_vector_registers(VectorRegisters& out) {
  if (__builtin_cpu_supports("avx512f")) {
    store_zmm(out.bytes);
    out.count = 32;
    out.width = 64;
  } else if (__builtin_cpu_supports("avx")) {
    store_ymm(out.bytes);
    out.count = 16;
    out.width = 32;
  } else {
    store_registers(reinterpret_cast<unsigned char(&)[256]>(out.bytes));
    out.count = 16;
    out.width = 16;
  }
}

std::size_t holding(VectorRegisters& registers, const Hidden& value, std::size_t window) {
  std::size_t held = 0;
  for (std::size_t i = 0; i < registers.count; ++i)
    held += find_in(registers.at(i), value, window).empty() ? 0u : 1u;
  return held;
}

std::expected<VectorRegisters, std::string> vector_registers_of(pid_t thread) {
  // Past the largest area of any feature set this kernel may save.
  std::vector<unsigned char> area(std::size_t{64} << 10);
  iovec io{area.data(), area.size()};
  if (::ptrace(PTRACE_GETREGSET, thread, NT_X86_XSTATE, &io) != 0)
    return std::unexpected("cannot read the registers of thread " + std::to_string(thread) + ": " +
                           std::strerror(errno));
  VectorRegisters out = no_vector_registers();
  std::uint64_t present = 0;
  if (io.iov_len >= 520)
    std::memcpy(&present, area.data() + 512, sizeof present);
  // A component whose bit is clear is in its first state: all zeros.
  const auto part = [&](unsigned component, std::size_t at, std::size_t size, unsigned char* to) {
    const std::size_t base = component < 2 ? 160 : xsave_offset(component);
    if ((present & (std::uint64_t{1} << component)) == 0 || base == 0 ||
        base + at + size > io.iov_len)
      return;
    std::memcpy(to, area.data() + base + at, size);
  };
  for (std::size_t i = 0; i < out.count; ++i) {
    unsigned char* reg = out.at(i).data();
    if (i >= 16) {
      part(7, 64 * (i - 16), 64, reg);  // zmm16-31 whole
      continue;
    }
    part(1, 16 * i, 16, reg);  // xmm
    if (out.width >= 32)
      part(2, 16 * i, 16, reg + 16);  // the upper half of ymm
    if (out.width == 64)
      part(6, 32 * i, 32, reg + 32);  // the upper half of zmm
  }
  ::explicit_bzero(area.data(), area.size());
  return out;
}

void load_registers(const secret::SecretString& plain) {
  const char* p = plain.reveal().data();
  const char* q = p + plain.size() - 16;
  asm volatile(
      "movdqu (%0), %%xmm0\n\tmovdqu (%1), %%xmm1\n\tmovdqu (%0), %%xmm2\n\t"
      "movdqu (%1), %%xmm3\n\tmovdqu (%0), %%xmm4\n\tmovdqu (%1), %%xmm5\n\t"
      "movdqu (%0), %%xmm6\n\tmovdqu (%1), %%xmm7\n\tmovdqu (%0), %%xmm8\n\t"
      "movdqu (%1), %%xmm9\n\tmovdqu (%0), %%xmm10\n\tmovdqu (%1), %%xmm11\n\t"
      "movdqu (%0), %%xmm12\n\tmovdqu (%1), %%xmm13\n\tmovdqu (%0), %%xmm14\n\t"
      "movdqu (%1), %%xmm15" ::"r"(p),
      "r"(q)
      : "memory");
}

void store_registers(unsigned char (&out)[256]) {
  asm volatile(
      "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\t"
      "movdqu %%xmm3, 48(%0)\n\tmovdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\t"
      "movdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)\n\tmovdqu %%xmm8, 128(%0)\n\t"
      "movdqu %%xmm9, 144(%0)\n\tmovdqu %%xmm10, 160(%0)\n\tmovdqu %%xmm11, 176(%0)\n\t"
      "movdqu %%xmm12, 192(%0)\n\tmovdqu %%xmm13, 208(%0)\n\tmovdqu %%xmm14, 224(%0)\n\t"
      "movdqu %%xmm15, 240(%0)" ::"r"(out)
      : "memory");
}
#endif

}  // namespace caldermoss::memory_scan
