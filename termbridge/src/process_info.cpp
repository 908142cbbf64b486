// Read-only questions answered from /proc: a terminal's foreground program and the resource use
// of a process tree.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "functions.hpp"

namespace caldermoss::termbridge {
namespace {

std::atomic<std::uint64_t> g_page_size{0};

constexpr std::uint64_t kMicrosecondsPerTick = 10'000;
constexpr std::size_t kNameMax = 16;

struct ProcPath {
  char text[64];
};

ProcPath proc_path(long id, const char* leaf) {
  ProcPath path{};
  std::snprintf(path.text, sizeof(path.text), "/proc/%ld/%s", id, leaf);
  return path;
}

// One read of at most `capacity` bytes; 0 when the file is missing, unreadable or empty.
std::size_t read_once(const char* path, char* buffer, std::size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const ssize_t got = read(fd, buffer, capacity);
  close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned(text);
  if (!magnitude || *magnitude > (negative ? std::uint64_t{INT32_MAX} + 1 : INT32_MAX)) {
    return std::nullopt;
  }
  const auto signed_value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -signed_value : signed_value);
}

std::uint64_t page_size() {
  std::uint64_t cached = g_page_size.load(std::memory_order_relaxed);
  if (cached != 0) {
    return cached;
  }
  std::uint64_t size = 4096;
  alignas(8) char buffer[1024];
  const std::size_t got = read_once("/proc/self/auxv", buffer, sizeof(buffer));
  for (std::size_t at = 0; at + 16 <= got; at += 16) {
    std::uint64_t type = 0;
    std::uint64_t value = 0;
    std::memcpy(&type, buffer + at, 8);
    std::memcpy(&value, buffer + at + 8, 8);
    if (type == 0) {
      break;
    }
    if (type == 6) {  // AT_PAGESZ
      size = value;
      break;
    }
  }
  // A zero page size is not kept, so the next call reads the vector again.
  g_page_size.store(size, std::memory_order_relaxed);
  return size;
}

struct ProcessSample {
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t rss_pages = 0;
  std::int32_t parent = 0;
  char name[kNameMax] = {};
  std::size_t name_length = 0;
  std::int32_t pid = 0;
};

// Parses one /proc/<pid>/stat text. The command name may itself hold ") ", so it ends at the
// last parenthesis.
std::optional<ProcessSample> parse_stat(std::int32_t pid, std::string_view text) {
  const std::size_t open_paren = text.find('(');
  const std::size_t close_paren = text.rfind(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos ||
      open_paren >= close_paren || close_paren + 2 >= text.size()) {
    return std::nullopt;
  }
  ProcessSample sample;
  sample.pid = pid;
  const std::string_view name = text.substr(open_paren + 1, close_paren - open_paren - 1);
  sample.name_length = name.size() < kNameMax ? name.size() : kNameMax;
  std::memcpy(sample.name, name.data(), sample.name_length);

  std::string_view rest = text.substr(close_paren + 2);
  int field = 0;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    switch (field) {
      case 1: {
        auto parent = parse_int32(token);
        if (!parent) {
          return std::nullopt;
        }
        sample.parent = *parent;
        break;
      }
      case 11:
        sample.user_ticks = parse_unsigned(token).value_or(0);
        break;
      case 12:
        sample.system_ticks = parse_unsigned(token).value_or(0);
        break;
      case 21: {
        auto rss = parse_unsigned(token);
        if (!rss) {
          return std::nullopt;
        }
        sample.rss_pages = *rss;
        return sample;
      }
      default:
        break;
    }
    ++field;
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// Every readable process in /proc listing order; stops early only when memory runs out.
bool scan_processes(std::vector<ProcessSample>& samples) {
  const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return false;
  }
  alignas(8) char buffer[4096];
  bool full = false;
  while (!full) {
    const long got = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (got <= 0) {
      break;
    }
    for (long at = 0; at < got && !full;) {
      std::uint16_t record = 0;
      std::memcpy(&record, buffer + at + 16, sizeof(record));
      if (record == 0) {
        break;
      }
      const char* name = buffer + at + 19;
      at += record;
      auto pid = parse_unsigned(std::string_view(name));
      if (!pid || *pid > INT32_MAX) {
        continue;
      }
      char stat[1024];
      const ProcPath path = proc_path(static_cast<long>(*pid), "stat");
      const std::size_t length = read_once(path.text, stat, sizeof(stat));
      if (length == 0) {
        continue;
      }
      auto sample = parse_stat(static_cast<std::int32_t>(*pid), std::string_view(stat, length));
      if (!sample) {
        continue;
      }
      try {
        samples.push_back(*sample);
      } catch (const std::bad_alloc&) {
        full = true;
      }
    }
  }
  close(dir);
  return true;
}

struct Sums {
  std::uint64_t rss_bytes = 0;
  std::uint64_t user_us = 0;
  std::uint64_t system_us = 0;
  std::uint64_t count = 0;
};

}  // namespace

napi_value js_process(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {};
  if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
    return throw_status(env, s);
  }
  std::int32_t fd = -1;
  if (napi_status s = napi_get_value_int32(env, argv[0], &fd); s != napi_ok) {
    return throw_status(env, s);
  }
  if (fd < 0) {
    return undefined_value(env);
  }
  const pid_t group = tcgetpgrp(fd);
  if (group < 0) {
    return undefined_value(env);
  }
  // The group's id names its leader.
  char cmdline[4096];
  const ProcPath path = proc_path(group, "cmdline");
  const std::size_t length = read_once(path.text, cmdline, sizeof(cmdline));
  if (length == 0) {
    return undefined_value(env);
  }
  const std::string_view all(cmdline, length);
  std::string_view first = all.substr(0, all.find('\0'));
  if (const std::size_t slash = first.rfind('/'); slash != std::string_view::npos) {
    first.remove_prefix(slash + 1);
  }
  napi_value result = nullptr;
  if (napi_status s = napi_create_string_utf8(env, first.data(), first.size(), &result);
      s != napi_ok) {
    return throw_status(env, s);
  }
  return result;
}

napi_value js_stats(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {};
  if (napi_status s = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr); s != napi_ok) {
    return throw_status(env, s);
  }
  std::int32_t pid = 0;
  if (napi_status s = napi_get_value_int32(env, argv[0], &pid); s != napi_ok) {
    return throw_status(env, s);
  }
  if (pid <= 0) {
    return undefined_value(env);
  }
  const std::uint64_t page = page_size();

  char cwd[4096];
  const ProcPath cwd_path = proc_path(pid, "cwd");
  const long cwd_length = syscall(SYS_readlink, cwd_path.text, cwd, sizeof(cwd));

  std::vector<ProcessSample> samples;
  if (!scan_processes(samples)) {
    return undefined_value(env);
  }
  std::size_t root = samples.size();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].pid == pid) {
      root = i;
      break;
    }
  }
  if (root == samples.size()) {
    return undefined_value(env);
  }

  // Breadth-first from the root; descendants are found however deep they are.
  std::vector<unsigned char> marked;
  std::vector<std::size_t> queue;
  try {
    marked.assign(samples.size(), 0);
    queue.reserve(samples.size());
  } catch (const std::bad_alloc&) {
    return undefined_value(env);
  }
  marked[root] = 1;
  queue.push_back(root);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int32_t parent = samples[queue[head]].pid;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (marked[i] == 0 && samples[i].parent == parent) {
        marked[i] = 1;
        queue.push_back(i);  // capacity reserved above, so this cannot allocate
      }
    }
  }

  napi_status s = napi_ok;
  napi_value children = nullptr;
  if ((s = napi_create_array(env, &children)) != napi_ok) {
    return throw_status(env, s);
  }
  Sums sums;
  std::uint32_t child_index = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (marked[i] == 0) {
      continue;
    }
    const ProcessSample& sample = samples[i];
    const std::uint64_t rss = sample.rss_pages * page;
    const std::uint64_t user = sample.user_ticks * kMicrosecondsPerTick;
    const std::uint64_t system = sample.system_ticks * kMicrosecondsPerTick;
    sums.rss_bytes += rss;
    sums.user_us += user;
    sums.system_us += system;
    sums.count += 1;
    if (sample.pid == pid) {
      continue;
    }
    ResultObject member(env);
    member.int64("pid", sample.pid)
        .string("name", sample.name, sample.name_length)
        .uint64("rssBytes", rss)
        .uint64("cpuUser", user)
        .uint64("cpuSys", system);
    if ((s = member.status()) != napi_ok ||
        (s = napi_set_element(env, children, child_index, member.object())) != napi_ok) {
      return throw_status(env, s);
    }
    ++child_index;
  }

  ResultObject result(env);
  result.int64("pid", pid);
  if (cwd_length > 0) {
    result.string("cwd", cwd, static_cast<std::size_t>(cwd_length));
  } else {
    result.null("cwd");
  }
  result.uint64("rssBytes", sums.rss_bytes)
      .uint64("cpuUser", sums.user_us)
      .uint64("cpuSys", sums.system_us)
      .uint64("count", sums.count)
      .value("children", children);
  if (result.status() != napi_ok) {
    return throw_status(env, result.status());
  }
  return result.object();
}

}  // namespace caldermoss::termbridge
