/*
 * Finds, removes and accounts for the containers and networks of one preview job, and reads and
 * writes the two JSON records about them. DockerOwner::cleanup drives the rest: remove_all runs
 * once for containers and once for networks, each time starting from resources, which refuses the
 * whole list if one entry fails its checks. assert_empty then lists again, and only an empty
 * answer leads to a settlement being written. settled compares that settlement with the owner
 * record, which is also how a repeated cleanup ends early.
 */
#include "previews/docker/ownership/docker_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_ownership {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
using Kind = SourceFault::Kind;

namespace {

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::string_view kind_word(ResourceKind kind) {
  return kind == ResourceKind::container ? "container" : "network";
}

// An id that passes can go into `inspect` and `rm` as it is: 64 hexadecimal digits cannot start
// with a dash and be taken for an option, nor be a shortened id that fits several resources.
bool full_id(std::string_view id) {
  if (id.size() != 64)
    return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// Blank lines are dropped and a last line without a newline still counts: "a\r\n\nb" gives a and
// b. The test for npos must come before remove_prefix, because npos + 1 wraps to 0 and the loop
// would never end.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!line.empty())
      out.emplace_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The printed labels carry exactly the job's three values (other labels may sit beside them).
bool labels_match(std::string_view printed, const DockerOwner& owner) {
  auto value = json::parse(printed);
  if (!value || !value->is_object())
    return false;
  // Every label must be a string, not just the three compared below, which is what lets
  // get<std::string>() run there without throwing.
  for (const auto& [name, label] : value->items()) {
    if (!label.is_string())
      return false;
  }
  // For owner abc the project label has to read cm-abc, the name DockerCli::compose passes as
  // --project-name.
  const std::pair<std::string_view, std::string> expected[] = {
      {kOwnerLabel, owner.owner},
      {kConfigurationLabel, owner.configuration_digest},
      {kProjectLabel, docker_platform::project_name(owner.owner)}};
  for (const auto& [name, wanted] : expected) {
    auto found = value->find(std::string(name));
    if (found == value->end() || found->get<std::string>() != wanted)
      return false;
  }
  return true;
}

namespace record = json::record;
using record::Text;

// A list of resource ids, no longer than a job may own.
struct Ids {
  using type = std::vector<std::string>;
  // The size is tested before any element is converted: 16 ids are read, 17 are refused. A value
  // that is not an array is left to Texts::read.
  static std::expected<type, json::ReadError> read(const json::Value& v,
                                                   std::string_view path = {}) {
    if (v.is_array() && v.size() > kMaxResources)
      return std::unexpected(json::ReadError::invalid(std::string(path), "too many ids"));
    return record::Texts::read(v, path);
  }
  static void write(const type& ids, json::Value& out) { record::Texts::write(ids, out); }
};

constexpr record::Options kClosed{.array_form = false, .located = true};

using O = DockerOwner;
constexpr auto kOwner = record::fields<O>(
    kClosed, record::required<Text>("owner", &O::owner),
    record::required<Text>("configurationDigest", &O::configuration_digest),
    record::required<Text>("daemonId", &O::daemon_id), record::required<Text>("host", &O::host),
    record::required<Text>("executable", &O::executable),
    record::required<Text>("composeFile", &O::compose_file));

using S = DockerSettlement;
constexpr auto kSettlement =
    record::fields<S>(kClosed, record::required<Text>("owner", &S::owner),
                      record::required<Text>("daemonId", &S::daemon_id),
                      record::required<Text>("configurationDigest", &S::configuration_digest),
                      record::required<Ids>("removedContainers", &S::removed_containers),
                      record::required<Ids>("removedNetworks", &S::removed_networks),
                      record::required<record::Bool>("confirmed", &S::confirmed));

template <const auto& Description>
auto read_text(std::string_view text) -> decltype(record::read(Description, json::Value())) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(Description, value);
}

// Keeps a failed look apart from absence. If an error came back as false, settled would report a
// job with an unreadable directory as settled.
std::expected<bool, SourceFault> exists_or_incomplete(const fs::path& directory,
                                                      std::string_view name) {
  auto exists = record_exists(directory, name);
  if (!exists)
    return fault(Kind::EvidenceIncomplete);
  return *exists;
}

// Removes the listed resources in order; the first failure stops it.
std::expected<std::vector<std::string>, SourceFault> remove_all(const DockerOwner& owner,
                                                                const DockerCli& cli,
                                                                GitProcess& slot, ResourceKind kind,
                                                                const InspectionControl& control) {
  // The list comes back only after the labels of all its entries have matched, so one foreign
  // resource of this kind stops the removal before the first `rm`.
  CALDERMOSS_TRY(ids, owner.resources(cli, slot, kind, control));
  for (const auto& id : ids) {
    std::vector<std::string> args = {std::string(kind_word(kind)), "rm"};
    if (kind == ResourceKind::container)
      args.emplace_back("--force");
    args.push_back(id);
    CALDERMOSS_CHECK(docker_platform::text(slot, cli.command(args), control));
  }
  // These ids have all been removed by now. After a failure the caller gets only the fault, so
  // resources removed before it appear in no settlement.
  return ids;
}

}  // namespace

std::expected<bool, std::error_code> record_exists(const fs::path& directory,
                                                   std::string_view name) {
  // In the data folder this copy holds: a folder at the path now is another copy's, whose
  // records say nothing of this copy's jobs.
  auto folder = data_folder::open_folder(directory);
  if (!folder) {
    if (folder.error() == ENOENT)
      return false;
    return std::unexpected(std::error_code(folder.error(), std::generic_category()));
  }
  struct stat st {};
  const std::string entry(name);
  // Looked up relative to the open folder, so a path replaced in the meantime cannot redirect the
  // test. A dangling link counts as existing.
  if (::fstatat(folder->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::expected<DockerOwner, json::ReadError> DockerOwner::read(std::string_view text) {
  return read_text<kOwner>(text);
}

std::expected<std::string, json::WriteError> DockerOwner::write() const {
  return json::write(record::write(kOwner, *this));
}

std::expected<DockerSettlement, json::ReadError> DockerSettlement::read(std::string_view text) {
  return read_text<kSettlement>(text);
}

std::expected<std::string, json::WriteError> DockerSettlement::write() const {
  return json::write(record::write(kSettlement, *this));
}

std::expected<std::vector<std::string>, SourceFault> DockerOwner::resources(
    const DockerCli& cli, GitProcess& slot, ResourceKind kind,
    const InspectionControl& control) const {
  const std::string word(kind_word(kind));
  // Without --no-trunc Docker prints shortened ids, which full_id would refuse.
  std::vector<std::string> args = {word,       "ls",
                                   "--quiet",  "--no-trunc",
                                   "--filter", "label=" + std::string(kOwnerLabel) + "=" + owner};
  // Stopped containers are the job's too.
  if (kind == ResourceKind::container)
    args.emplace_back("--all");
  CALDERMOSS_TRY(listed, docker_platform::text(slot, cli.command(args), control));
  auto ids = lines(listed);
  if (ids.size() > kMaxResources)
    return fault(Kind::EvidenceIncomplete);
  for (const auto& id : ids) {
    if (!full_id(id))
      return fault(Kind::EvidenceIncomplete);
  }
  // Docker keeps a container's labels under its Config and a network's at the top level, so one
  // template cannot serve both.
  const std::string format =
      kind == ResourceKind::container ? "{{json .Config.Labels}}" : "{{json .Labels}}";
  // A resource that vanishes after the listing makes its inspect fail, and the whole call with it.
  for (const auto& id : ids) {
    CALDERMOSS_TRY(
        printed, docker_platform::text(slot, cli.command({word, "inspect", "--format", format, id}),
                                       control));
    // A resource with our owner label but another job's configuration or project is never ours
    // to remove, nor to leave unmentioned.
    if (!labels_match(printed, *this))
      return fault(Kind::EvidenceIncomplete);
  }
  return ids;
}

std::expected<void, SourceFault> DockerOwner::assert_empty(const DockerCli& cli, GitProcess& slot,
                                                           const InspectionControl& control) const {
  // An empty list proves something only when it comes from the client's own daemon; a different
  // one behind the same socket would list nothing of the job's either.
  CALDERMOSS_CHECK(cli.assert_daemon(slot, control));
  for (auto kind : {ResourceKind::container, ResourceKind::network}) {
    CALDERMOSS_TRY(ids, resources(cli, slot, kind, control));
    if (!ids.empty())
      return fault(Kind::ShutdownUnconfirmed);
  }
  return {};
}

std::expected<void, SourceFault> DockerOwner::cleanup(const fs::path& job_directory,
                                                      const DockerCli& cli, GitProcess& slot,
                                                      const InspectionControl& control) const {
  // Looked at before the daemon is contacted, so cleaning up a settled job again works while
  // Docker is not running.
  CALDERMOSS_TRY(has_settlement, exists_or_incomplete(job_directory, kSettlementRecord));
  if (has_settlement) {
    CALDERMOSS_TRY(done, settled(job_directory));
    if (!done)
      return fault(Kind::EvidenceIncomplete);
    return {};
  }
  CALDERMOSS_CHECK(cli.assert_daemon(slot, control));
  // assert_daemon has tied the client to the running daemon; this ties the client to the record.
  // Without it, a client captured for another daemon would find nothing to remove there and settle
  // the job.
  if (cli.daemon_id() != daemon_id || cli.host() != host)
    return fault(Kind::EvidenceIncomplete);

  // Containers go first because Docker refuses to remove a network that still has active
  // containers attached.
  CALDERMOSS_TRY(containers, remove_all(*this, cli, slot, ResourceKind::container, control));
  CALDERMOSS_TRY(networks, remove_all(*this, cli, slot, ResourceKind::network, control));
  CALDERMOSS_CHECK(assert_empty(cli, slot, control));

  // Reached only after assert_empty succeeded, so confirmed can be set outright. A job that had
  // nothing to remove gets a settlement too, with two empty lists.
  const DockerSettlement settlement{
      owner, daemon_id, configuration_digest, std::move(containers), std::move(networks), true};
  return private_records::write_record_new(job_directory, kSettlementRecord, settlement);
}

std::expected<bool, SourceFault> settled(const fs::path& job_directory) {
  CALDERMOSS_TRY(owned, exists_or_incomplete(job_directory, kOwnerRecord));
  if (!owned)
    return true;
  CALDERMOSS_TRY(owner, private_records::read_record<DockerOwner>(job_directory, kOwnerRecord));
  CALDERMOSS_TRY(settlement,
                 private_records::read_record<DockerSettlement>(job_directory, kSettlementRecord));
  // The removed ids take no part in the comparison: they tell what the last cleanup found, which
  // can be less than the job once owned.
  return settlement.confirmed && settlement.owner == owner.owner &&
         settlement.daemon_id == owner.daemon_id &&
         settlement.configuration_digest == owner.configuration_digest;
}

}  // namespace caldermoss::previews::docker_ownership
