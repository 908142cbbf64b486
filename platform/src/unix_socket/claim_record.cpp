#include "unix_socket/claim_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "process_table/process_table.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform::detail {
namespace {

namespace record = caldermoss::json::record;

constexpr auto kClaimRecord = record::fields<ClaimRecord>(
    record::Options{
        .unknown = caldermoss::json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<record::Text>("host", &ClaimRecord::host),
    record::elided<record::Text>("machine", &ClaimRecord::machine),
    record::elided<record::Text>("boot", &ClaimRecord::boot),
    record::elided<record::Int<std::uint32_t>>("pid", &ClaimRecord::pid),
    record::elided<record::Int<std::uint64_t>>("started", &ClaimRecord::started),
    record::elided<record::Int<std::uint64_t>>("pidNamespace", &ClaimRecord::pid_namespace),
    record::elided<record::Text>("socket", &ClaimRecord::socket));

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

// The first line of a small system file, or empty.
std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.size() <= 128 ? line : std::string();
}

// What stays the same while this machine runs: its id and the boot's. A container may have no
// machine id; every Linux system has a boot id, and no two boots share one.
struct Machine {
  std::string id;
  std::string boot;
};
const Machine& this_machine() {
  static const Machine machine = [] {
    Machine m;
    m.id = first_line_of("/etc/machine-id");
    if (m.id.empty())
      m.id = first_line_of("/var/lib/dbus/machine-id");
    m.boot = first_line_of("/proc/sys/kernel/random/boot_id");
    return m;
  }();
  return machine;
}

// The pid namespace this process counts ids in; 0 where it cannot be read.
std::uint64_t own_pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Whether the process that wrote `found` (of this boot) still runs. A record that names no process
// or one of another pid namespace cannot be checked here, and counts as running.
bool writer_runs(const ClaimRecord& found) {
  if (found.pid == 0 || found.pid_namespace == 0 || found.started == 0)
    return true;
  if (found.pid_namespace != own_pid_namespace())
    return true;
  const auto pid = process_table::recorded_id(found.pid);
  if (!pid)
    return false;
  // Another process that got the number since has another start.
  const auto now = process_table::read(*pid);
  // One whose /proc cannot be read is hidden from this process (a /proc mounted with hidepid
  // hides a copy, which keeps itself from tracing, from its own user): it cannot be told, and
  // counts while the number names a process.
  if (!now)
    return process_table::open_pidfd(*pid).has_value();
  return now->live() && process_table::same_start(*now, found.started);
}

}  // namespace

std::string claim_text(const std::string& socket) {
  const auto& machine = this_machine();
  const auto self = process_table::read(::getpid());
  const auto written = record::write(
      kClaimRecord,
      ClaimRecord{host_name(), machine.id, machine.boot, static_cast<std::uint32_t>(::getpid()),
                  self ? self->start_time : 0, own_pid_namespace(), socket});
  return written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<ClaimRecord> read_claim_record(int fd) {
  auto text = read_instance_claim(fd, kMaxClaimRecord);
  if (!text || text->empty())
    return std::nullopt;
  caldermoss::json::ReadOptions options;
  options.max_bytes = kMaxClaimRecord;
  auto value = caldermoss::json::parse(*text, options);
  if (!value)
    return std::nullopt;
  auto read = record::read(kClaimRecord, *value);
  if (!read || (!read->socket.empty() && read->socket.front() != '/'))
    return std::nullopt;
  return std::move(*read);
}

RecordPlace place_of(const ClaimRecord& found) {
  const auto& here = this_machine();
  // An earlier version's record, or a system without a boot id: only the host name tells.
  if (found.boot.empty() || here.boot.empty())
    return found.host == host_name() ? RecordPlace::this_boot : RecordPlace::elsewhere;
  if (!found.machine.empty() && !here.id.empty()) {
    if (found.machine != here.id)
      return RecordPlace::elsewhere;
    return found.boot == here.boot ? RecordPlace::this_boot : RecordPlace::earlier_boot;
  }
  // Without a machine id on one side, the boot alone: it is this machine's if it is this boot,
  // whatever the host is called now.
  return found.boot == here.boot ? RecordPlace::this_boot : RecordPlace::elsewhere;
}

Holder holder_of(int fd) {
  if (const auto pid = claim_holder(fd))
    return Holder{HolderKind::not_a_copy, std::nullopt, pid};
  auto found = read_claim_record(fd);
  if (!found)
    return Holder{};
  switch (place_of(*found)) {
    case RecordPlace::elsewhere:
      return Holder{HolderKind::elsewhere, std::move(found), std::nullopt};
    case RecordPlace::earlier_boot:
      return Holder{HolderKind::unwritten, std::move(found), std::nullopt};
    case RecordPlace::this_boot:
      break;
  }
  const bool runs = writer_runs(*found);
  return Holder{runs ? HolderKind::copy : HolderKind::unwritten, std::move(found), std::nullopt};
}

std::string folder_tag(const std::filesystem::path& real) {
  auto tag = caldermoss::digest::sha256_hex(real.native());
  return tag ? tag->substr(0, 16) : std::string();
}

bool listens_for(const std::string& socket, const std::filesystem::path& real) {
  const auto tag = folder_tag(real);
  const auto name = std::filesystem::path(socket).filename().string();
  return !tag.empty() && name.ends_with(fmt::format(".{}.instance", tag));
}

bool copy_takes_it_again(int fd, const std::filesystem::path& real) {
  const auto holder = holder_of(fd);
  if (holder.kind != HolderKind::copy || !holder.record || holder.record->pid == 0 ||
      holder.record->socket.empty() || !listens_for(holder.record->socket, real))
    return false;
  // Proven by the listener itself: the process the record names, and of this user. A socket
  // left by a copy that ended refuses; a copy stopped meanwhile still takes the connection.
  const auto conn = connect_unix_within(holder.record->socket, std::chrono::milliseconds(3000));
  if (!conn)
    return false;
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(conn->get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
         peer.uid == ::getuid() && peer.pid == static_cast<pid_t>(holder.record->pid);
}

std::string not_a_copy_text(const std::filesystem::path& file, std::optional<pid_t> holder) {
  const std::string who =
      holder ? fmt::format("another program (process {})", *holder) : "another program";
  return fmt::format(
      "Caldermoss can\u2019t start: {} holds {} and is not Caldermoss. Close that program (a "
      "backup or sync tool, say), then open Caldermoss again.",
      who, file.string());
}

std::expected<bool, Error> copy_holds_claim(const std::filesystem::path& data_dir,
                                            std::chrono::milliseconds grace) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  const auto path = data_dir / kInstanceClaimName;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (true) {
    auto held = instance_claim_held(data_dir);
    if (!held)
      return held;
    if (!*held) {
      const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      return fd && copy_takes_it_again(fd.get(), data_dir);
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      // Gone or replaced since: asked again, within the same bound.
      if (std::chrono::steady_clock::now() >= until)
        return true;
      std::this_thread::sleep_for(kStep);
      continue;
    }
    const auto holder = holder_of(fd.get());
    switch (holder.kind) {
      case HolderKind::copy:
      case HolderKind::elsewhere:
        return true;
      case HolderKind::not_a_copy:
        return std::unexpected(Error{not_a_copy_text(path, holder.pid)});
      case HolderKind::unwritten:
        break;
    }
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(Error{not_a_copy_text(path, std::nullopt)});
    std::this_thread::sleep_for(kStep);
  }
}

}  // namespace caldermoss::platform::detail
