#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/detail.hpp"

// The run's one decision of where its jobs are contained, as the application hands it to a
// helper and as the helper checks it on arrival.

namespace caldermoss::job_cgroup {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;
using namespace detail;

std::optional<Containment> Containment::of(const std::optional<fs::path>& base) {
  if (!base)
    return Containment{};
  auto boot = boot_identity::read();
  struct stat st {};
  if (!boot || ::stat(base->c_str(), &st) != 0)
    return std::nullopt;
  return Containment{Base{*base, static_cast<std::uint64_t>(st.st_ino), std::move(*boot)}};
}

std::string Containment::entry() const {
  std::string value = std::string(kHandedVariable) + "=";
  if (!base)
    return value + "mark";
  return value + "cgroup " + std::to_string(base->id) + " " + base->boot_id + " " +
         base->path.string();
}

std::expected<Containment, SourceFault> handed(std::string_view value) {
  if (value == "mark")
    return Containment{};
  // "cgroup <id> <boot> <path>": the path last, as it may hold blanks.
  const auto parts = split(value, ' ');
  if (parts.size() < 4 || parts[0] != "cgroup")
    return fault(Kind::EvidenceIncomplete);
  Containment::Base base;
  const auto [end, ec] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), base.id);
  const std::size_t path_at = parts[0].size() + parts[1].size() + parts[2].size() + 3;
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || parts[2].empty() ||
      path_at >= value.size())
    return fault(Kind::EvidenceIncomplete);
  base.boot_id = std::string(parts[2]);
  base.path = std::string(value.substr(path_at));
  if (!base.path.is_absolute() || base.path.lexically_normal() != base.path)
    return fault(Kind::EvidenceIncomplete);
  // The very directory the application chose, in this boot, and still one to make cgroups in.
  auto boot = boot_identity::read();
  const UniqueFd directory(::open(base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!boot || *boot != base.boot_id || !directory || ::fstat(directory.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_ino) != base.id || !writable(base.path))
    return fault(Kind::PolicyUnavailable);
  return Containment{std::move(base)};
}

}  // namespace caldermoss::job_cgroup
