#pragma once

// What a job's process can write in place of its job's cgroup record, for the tests of a later
// run that reads it back: a cgroup named for the job that was never made, the job's own path and
// id under another boot, or a record that cannot be read. Shared by the rows below the app and
// through it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "file_access/private_records.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"

namespace caldermoss::rewritten_record {

enum class Shape { never_made, another_boot, unfinished, through_parent, negative_id, linked };
inline constexpr Shape kShapes[] = {Shape::never_made,     Shape::another_boot, Shape::unfinished,
                                    Shape::through_parent, Shape::negative_id,  Shape::linked};

// A later run can read it (and it says nothing it may take as proof), or it cannot.
inline bool readable(Shape shape) {
  return shape == Shape::never_made || shape == Shape::another_boot;
}

// In words, for test names.
inline std::string name(Shape shape) {
  switch (shape) {
    case Shape::never_made:
      return "NamingACgroupOfTheJobNeverMade";
    case Shape::another_boot:
      return "OfAnotherBoot";
    case Shape::unfinished:
      return "Unfinished";
    case Shape::through_parent:
      return "WithAPathThroughTheParent";
    case Shape::negative_id:
      return "WithAnIdOfMinusOne";
    case Shape::linked:
      return "AsASymbolicLink";
  }
  return "";
}

// A run of a test through the app: each shape with a cgroup, and those a later run cannot read
// also with the mark only.
struct Run {
  Shape shape;
  bool mark_only = false;
};
inline std::vector<Run> runs() {
  std::vector<Run> all;
  for (const auto shape : kShapes) {
    all.push_back({shape, false});
    if (!readable(shape))
      all.push_back({shape, true});
  }
  return all;
}
inline std::string name(const Run& run) {
  return name(run.shape) + (run.mark_only ? "WithTheMarkOnly" : "WithACgroup");
}
inline void PrintTo(const Run& run, std::ostream* out) {
  *out << name(run);
}

// Where the job's cgroup would have been below `base`, for a job with the mark only: named for
// the job of `records` as a job's cgroup is.
inline job_cgroup::CgroupRecord stand_in(const std::filesystem::path& records,
                                         const std::filesystem::path& base) {
  struct stat folder {};
  struct stat space {};
  (void)::stat(records.c_str(), &folder);
  (void)::stat("/proc/self/ns/pid", &space);
  const std::string name = std::string(job_cgroup::kNamePrefix) + std::to_string(space.st_ino) +
                           "-1-" + std::to_string(folder.st_dev) + "." +
                           std::to_string(folder.st_ino) + "-x";
  return {(base / name).string(), 7, boot_identity::read().value_or("")};
}

// Replaces the cgroup record in `records` with `shape` made from the job's own record `own`;
// the link points at `linked`, a file written with `own`.
inline bool write(const std::filesystem::path& records, Shape shape,
                  const job_cgroup::CgroupRecord& own, const std::filesystem::path& linked) {
  namespace private_records = file_access::private_records;
  const std::string boot = boot_identity::read().value_or("");
  const std::filesystem::path path(own.path);
  const std::string name = path.filename().string();
  std::string text;
  switch (shape) {
    case Shape::never_made:
      text =
          job_cgroup::CgroupRecord{
              (path.parent_path() / (name.substr(0, name.rfind('-')) + "-gone")).string(), 7, boot}
              .write()
              .value_or("");
      break;
    case Shape::another_boot:
      text = job_cgroup::CgroupRecord{own.path, own.id, "00000000-0000-4000-8000-000000000000"}
                 .write()
                 .value_or("");
      break;
    case Shape::unfinished:
      text = "{";
      break;
    case Shape::through_parent:
      text = job_cgroup::CgroupRecord{own.path + "/../x", own.id, boot}.write().value_or("");
      break;
    case Shape::negative_id:
      text = R"({"path":")" + own.path + R"(","id":-1,"bootId":")" + boot + "\"}";
      break;
    case Shape::linked:
      break;
  }
  std::error_code ec;
  std::filesystem::remove(records / job_cgroup::kRecordFile, ec);
  if (shape != Shape::linked)
    return private_records::write_record_bytes(records, job_cgroup::kRecordFile, text).has_value();
  std::filesystem::remove(linked, ec);
  return private_records::write_record_new(linked.parent_path(), linked.filename().string(), own)
             .has_value() &&
         ::symlink(linked.c_str(), (records / job_cgroup::kRecordFile).c_str()) == 0;
}

}  // namespace caldermoss::rewritten_record
