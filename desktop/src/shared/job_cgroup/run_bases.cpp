#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/detail.hpp"

// The bases runs made job cgroups in, each recorded by its run for the later runs that recover
// its jobs: they act on a job's record only right below one of these.

namespace caldermoss::job_cgroup {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
using namespace detail;

namespace {

constexpr std::size_t kTokenDigits = 16;

CgroupRecord record_of(const Containment::Base& base) {
  return {base.path.string(), base.id, base.boot_id};
}

Containment::Base base_of(CgroupRecord record) {
  return {fs::path(std::move(record.path)), record.id, std::move(record.boot_id)};
}

bool base_file(std::string_view name) {
  return name.starts_with(kBaseRecordPrefix) && name.ends_with(".json");
}

}  // namespace

std::vector<Containment::Base> recorded_bases(const fs::path& folder) {
  std::vector<Containment::Base> bases;
  auto boot = boot_identity::read();
  if (!boot || !private_records::private_directory(folder))
    return bases;
  // Read and tidied in the data folder this process holds, wherever it is now.
  const auto held = data_folder::open_folder(folder);
  if (!held)
    return bases;
  for (const auto& name : owned_files::names_in(held->get())) {
    if (!base_file(name))
      continue;
    auto record = private_records::read_record<CgroupRecord>(folder, name);
    if (!record)
      continue;
    auto base = base_of(std::move(*record));
    struct stat st {};
    const bool there = base.boot_id == *boot && ::stat(base.path.c_str(), &st) == 0;
    // Housekeeping: a base of another boot, or one gone, has no job cgroup below it.
    if (base.boot_id != *boot || (!there && errno == ENOENT)) {
      (void)::unlinkat(held->get(), name.c_str(), 0);
      continue;
    }
    if (std::ranges::find(bases, base) == bases.end())
      bases.push_back(std::move(base));
  }
  return bases;
}

std::expected<void, SourceFault> record_base(const fs::path& folder,
                                             const Containment::Base& base) {
  CALDERMOSS_CHECK(private_records::create_private_directories(folder));
  CALDERMOSS_CHECK(private_records::private_directory(folder));
  // An earlier run of this boot on the same base recorded it already.
  const auto recorded = recorded_bases(folder);
  if (std::ranges::find(recorded, base) != recorded.end())
    return {};
  auto token = random::token(kTokenDigits, random::kLowerHex);
  if (!token)
    return fault(Kind::EvidenceIncomplete);
  const std::string name = std::string(kBaseRecordPrefix) + std::string(token->reveal()) + ".json";
  if (!private_records::write_record_new(folder, name, record_of(base)))
    return fault(Kind::EvidenceIncomplete);
  return {};
}

}  // namespace caldermoss::job_cgroup
