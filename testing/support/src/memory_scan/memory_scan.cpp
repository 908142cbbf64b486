#include "memory_scan/memory_scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace caldermoss::memory_scan {
namespace {

constexpr std::size_t kChunk = std::size_t{4} << 20;
constexpr std::size_t kPage = 4096;

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string name;
};

std::expected<std::vector<Mapping>, std::string> readable_mappings(const std::string& proc) {
  std::ifstream maps(proc + "/maps");
  if (!maps)
    return std::unexpected("cannot open " + proc + "/maps");
  std::vector<Mapping> found;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    const auto dash = range.find('-');
    // Private pages only: a shared mapping is a file's or another process's, not this one's.
    if (dash == std::string::npos || perms.size() < 4 || perms[0] != 'r' || perms[3] != 'p' ||
        name == "[vvar]" || name == "[vsyscall]")
      continue;
    Mapping mapping;
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mapping.name = std::move(name);
    found.push_back(std::move(mapping));
  }
  return found;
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
    std::sort(keys_.begin(), keys_.end());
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
  std::vector<std::uint64_t> keys_;
};

}  // namespace

Hidden hide(std::string_view value) {
  std::string bytes(value);
  for (char& c : bytes)
    c = static_cast<char>(static_cast<unsigned char>(c) ^ kHide);
  return Hidden{std::move(bytes)};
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

  std::vector<Finding> findings;
  for (const auto& mapping : *mappings) {
    if (mapping.end - mapping.start > largest_mapping)
      continue;
    // The buffer holds what it last read (hidden, but a run of it would match the hidden
    // needle's own bytes): its range is skipped where it falls inside a mapping.
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
    if (pid == 0 && buffer.start() < mapping.end && mapping.start < buffer.end()) {
      if (mapping.start < buffer.start())
        spans.emplace_back(mapping.start, buffer.start());
      if (buffer.end() < mapping.end)
        spans.emplace_back(buffer.end(), mapping.end);
    } else {
      spans.emplace_back(mapping.start, mapping.end);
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
        for (std::size_t i = carried; i < filled; ++i)
          buffer.data()[i] ^= kHide;
        const std::uintptr_t base = at - carried;
        // Runs that would need bytes past the chunk are looked at once more with the next one.
        const bool last = at + static_cast<std::size_t>(got) >= end;
        const std::size_t stop = last || filled <= overlap ? filled : filled - overlap;
        for (std::size_t i = 0; i < stop; ++i) {
          if (base + i < reported_to)
            continue;
          const std::size_t run = matcher.run_at(buffer.data() + i, filled - i);
          if (run == 0)
            continue;
          findings.push_back({base + i, run, mapping.name});
          reported_to = base + i + run;
        }
        at += static_cast<std::size_t>(got);
        carried = std::min(overlap, filled);
        std::memmove(buffer.data(), buffer.data() + filled - carried, carried);
      }
    }
  }
  ::close(mem);
  return findings;
}

std::string describe(const std::vector<Finding>& findings) {
  std::ostringstream out;
  for (const auto& finding : findings)
    out << std::hex << "0x" << finding.address << std::dec << " " << finding.length << " bytes "
        << (finding.mapping.empty() ? "[anonymous]" : finding.mapping) << "\n";
  return out.str();
}

}  // namespace caldermoss::memory_scan
