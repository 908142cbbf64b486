#include "process_table/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::process_table {
namespace {

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<Stat> parse(std::string_view line) {
  // "pid (comm) state ppid pgrp ...": comm may hold anything, ")" and spaces included, so the
  // fields are counted from its last ')'.
  const auto open = line.find(" (");
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  const auto pid = number<pid_t>(line.substr(0, open));
  std::string_view rest = line.substr(close + 1);
  // From field 3 (state) to field 22 (start time).
  constexpr std::size_t kFields = 20;
  std::array<std::string_view, kFields> fields;
  for (auto& field : fields) {
    if (!rest.starts_with(' '))
      return std::nullopt;
    rest.remove_prefix(1);
    const auto space = rest.find_first_of(" \n");
    field = rest.substr(0, space);
    rest.remove_prefix(field.size());
  }
  if (fields[0].size() != 1)
    return std::nullopt;
  const auto parent = number<pid_t>(fields[1]);
  const auto group = number<pid_t>(fields[2]);
  const auto start = number<std::uint64_t>(fields[19]);
  if (!pid || !parent || !group || !start)
    return std::nullopt;
  return Stat{*pid, fields[0][0], *parent, *group, *start};
}

std::optional<Stat> read(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  // The kernel gives the whole line in one read; it is far shorter than this.
  std::array<char, 4096> buffer{};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    return std::nullopt;
  return parse(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

std::expected<std::vector<Stat>, std::error_code> live_members(pid_t group) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc)
    return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<Stat> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
      return found;
    }
    const auto pid = number<pid_t>(entry->d_name);
    if (!pid)
      continue;
    // One that went since the listing is not a member any more.
    if (auto process = read(*pid); process && process->group == group && process->live())
      found.push_back(*process);
  }
}

}  // namespace caldermoss::process_table
